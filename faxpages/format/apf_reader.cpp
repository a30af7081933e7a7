/*
 * Reads a fax file through a ByteSource. readHeader must succeed before locatePage or pages will
 * work; both walk the page headers from the first page offset, and each page's end gives the next
 * header's offset. readPageAt checks each header and its data against the file's size.
 * readPageData and readCodedData then load a page's bytes, and the latter takes the chunk count
 * words out through unchunk.
 */
#include "faxpages/format/apf_reader.h"

#include <algorithm>

namespace apf {
namespace {

using platform::Status;

}  // namespace

bool ReadApfHeader(const ByteSource& source, FileHeader& header) {
  FileHeaderBytes bytes{};
  if (!source.readAt(0, bytes.data(), bytes.size()) || !hasSignature(bytes)) {
    return false;
  }
  header = parseFileHeader(bytes);
  return true;
}

Status ApfReader::readHeader() {
  // Cleared first, so after a failed call locatePage and pages refuse to work.
  headerRead_ = false;
  if (source_.size() < kFileHeaderSize) {
    return Status::failure("not an APF file: shorter than " + std::to_string(kFileHeaderSize) +
                           " bytes");
  }
  // On failure the start is read again to tell a read error, whose status is passed on, from a
  // missing signature.
  if (!ReadApfHeader(source_, header_)) {
    FileHeaderBytes bytes{};
    if (Status read = source_.readAt(0, bytes.data(), bytes.size()); !read) {
      return read;
    }
    return Status::failure("not an APF file: the signature is missing");
  }
  headerRead_ = true;
  return Status::success();
}

Status ApfReader::firstPageOffset(std::uint64_t& offset) const {
  const std::int32_t first = header_.firstPageOffset;
  // The test against 64 also catches negative offsets, since the header stores the field as
  // signed.
  if (first < static_cast<std::int32_t>(kFileHeaderSize)) {
    return Status::failure("damaged APF file: the first page offset " + std::to_string(first) +
                           " lies inside the file header");
  }
  offset = static_cast<std::uint64_t>(first);
  return Status::success();
}

Status ApfReader::readPageAt(std::uint64_t offset, int number, PageInfo& page) const {
  const std::uint64_t size = source_.size();
  const std::string which = "page " + std::to_string(number);
  // offset is tested against size first so that size - offset cannot wrap; in a 100-byte file,
  // offset 90 leaves 10 bytes and fails.
  if (offset > size || size - offset < kPageHeaderSize) {
    return Status::failure("damaged APF file: the header of " + which + " (offset " +
                           std::to_string(offset) + ") lies past the end of the file (" +
                           std::to_string(size) + " bytes)");
  }
  PageHeaderBytes bytes{};
  if (Status read = source_.readAt(offset, bytes.data(), bytes.size()); !read) {
    return read;
  }
  page.number = number;
  page.offset = offset;
  page.header = parsePageHeader(bytes);
  // Refused before dataLength() casts the length to unsigned, where -1 would become a huge count.
  if (page.header.dataLength < 0) {
    return Status::failure("damaged APF file: " + which + " has a negative data length (" +
                           std::to_string(page.header.dataLength) + ")");
  }
  // size - dataOffset() cannot wrap here, because the check above put the whole page header inside
  // the file.
  if (page.dataLength() > size - page.dataOffset()) {
    return Status::failure("damaged APF file: the data of " + which + " (" +
                           std::to_string(page.dataLength()) + " bytes at offset " +
                           std::to_string(page.dataOffset()) +
                           ") reach past the end of the file (" + std::to_string(size) + " bytes)");
  }
  return Status::success();
}

Status ApfReader::locatePage(int number, PageInfo& page) const {
  if (!headerRead_) {
    return Status::failure("the APF file header was not read");
  }
  if (number < 1 || number > header_.pageCount) {
    return Status::failure("page " + std::to_string(number) + " does not exist (the file has " +
                           std::to_string(header_.pageCount) + " pages)");
  }
  std::uint64_t offset = 0;
  if (Status first = firstPageOffset(offset); !first) {
    return first;
  }
  // The loop ends at k == number, which is at most the page count; every header before the target
  // is checked too, so a damaged earlier page fails the lookup.
  for (int k = 1;; ++k) {
    if (Status read = readPageAt(offset, k, page); !read) {
      return read;
    }
    if (k == number) {
      return Status::success();
    }
    offset = page.end();
  }
}

Status ApfReader::pages(std::vector<PageInfo>& pages) const {
  pages.clear();
  if (!headerRead_) {
    return Status::failure("the APF file header was not read");
  }
  if (header_.pageCount == 0) {
    return Status::success();
  }
  std::uint64_t offset = 0;
  if (Status first = firstPageOffset(offset); !first) {
    return first;
  }
  // A page takes at least its header, so the file's size bounds what a count can claim.
  pages.reserve(std::min<std::uint64_t>(header_.pageCount, source_.size() / kPageHeaderSize));
  for (int k = 1; k <= header_.pageCount; ++k) {
    PageInfo page;
    if (Status read = readPageAt(offset, k, page); !read) {
      return read;
    }
    pages.push_back(page);
    offset = page.end();
  }
  return Status::success();
}

Status ApfReader::readPageData(const PageInfo& page, std::string& data) const {
  // Checked here as well as in readPageAt, so the resize below only takes a length that fits
  // within the file's size.
  if (page.end() > source_.size() || page.header.dataLength < 0) {
    return Status::failure("damaged APF file: page " + std::to_string(page.number) +
                           " reaches past the end of the file");
  }
  data.resize(static_cast<std::size_t>(page.dataLength()));
  return source_.readAt(page.dataOffset(), data.data(), data.size());
}

Status ApfReader::readCodedData(const PageInfo& page, std::string& coded) const {
  std::string data;
  if (Status read = readPageData(page, data); !read) {
    return read;
  }
  if (!page.header.chunked()) {
    coded = std::move(data);
    return Status::success();
  }
  if (Status taken = unchunk(data, coded); !taken) {
    return Status::failure("damaged APF file: page " + std::to_string(page.number) + ": " +
                           taken.message());
  }
  return Status::success();
}

Status unchunk(const std::string& data, std::string& coded) {
  coded.clear();
  // The result is never longer than the input, so one reservation covers it.
  coded.reserve(data.size());
  std::size_t at = 0;
  // Each chunk is a 2-byte little-endian count followed by that many bytes: 03 00 A B C 01 00 D
  // yields ABCD. Empty data yields an empty result, and zero-length chunks are allowed.
  while (at < data.size()) {
    if (data.size() - at < 2) {
      return Status::failure("a chunk count word is cut off at offset " + std::to_string(at));
    }
    const std::size_t count = readU16(reinterpret_cast<const std::uint8_t*>(data.data() + at));
    at += 2;
    if (count > data.size() - at) {
      return Status::failure("a chunk of " + std::to_string(count) + " bytes at offset " +
                             std::to_string(at - 2) + " reaches past the page's data");
    }
    coded.append(data, at, count);
    at += count;
  }
  return Status::success();
}

int DeclaredPageCount(const std::string& path) {
  FileSource source;
  if (!source.open(path)) {
    return -1;
  }
  ApfReader reader(source);
  // A readHeader failure, such as a short file or a missing signature, also gives -1.
  return reader.readHeader() ? reader.pageCount() : -1;
}

}  // namespace apf
