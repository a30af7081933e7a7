/*
 * Builds fax pages in memory and writes them to a file. PageBuilder starts each page with a
 * chunked page header whose data length is 0, appends one chunk per row, and on finish adds the
 * end-of-page chunk and patches in the length. ApfFileWriter writes each finished page after a
 * placeholder file header, and its finish rewrites that header before committing.
 */
#include "faxpages/format/apf_writer.h"

#include <limits>

#include "faxpages/format/mh_encoder.h"

namespace apf {
namespace {

using platform::Status;

// Rows of a typical page code to a few dozen bytes; reserving this much spares most
// regrowth on a full page.
constexpr std::size_t kTypicalPageBytes = 64 * 1024;

}  // namespace

PageBuilder::PageBuilder(bool fine, bool wide) : width_(wide ? kWideWidth : kStandardWidth) {
  bytes_.reserve(kTypicalPageBytes);
  PageHeader header;
  // The chunked flag is always set, because every row is added as its own chunk.
  header.flags =
      static_cast<std::uint16_t>(kFlagChunked | (fine ? kFlagFine : 0) | (wide ? kFlagWide : 0));
  const PageHeaderBytes headerBytes = makePageHeader(header);
  bytes_.append(reinterpret_cast<const char*>(headerBytes.data()), headerBytes.size());
}

// Before each row, the check reserves room for a full row chunk plus the end-of-page chunk, so the
// length that finish writes always fits the signed 32-bit field.
Status PageBuilder::roomForRow() const {
  if (finished_) {
    return Status::failure("the page is already finished");
  }
  // The data length is a signed 32-bit number: a page may not outgrow it.
  if (bytes_.size() + mh::kRowChunkCapacity + mh::kEndOfPageChunkSize >
      static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return Status::failure("the page is too large for a fax file");
  }
  return Status::success();
}

Status PageBuilder::addRow(const std::uint8_t* row) {
  if (Status room = roomForRow(); !room) {
    return room;
  }
  // Coded in a scratch buffer and appended: growing the page by the worst case would
  // clear kilobytes for the few dozen bytes a row takes.
  const std::size_t used = mh::encodeRowChunk(row, width_, scratch_.data());
  bytes_.append(reinterpret_cast<const char*>(scratch_.data()), used);
  ++rows_;
  return Status::success();
}

Status PageBuilder::addCodedRow(const std::uint8_t* codes, std::size_t firstBit,
                                std::size_t bitCount) {
  if (Status room = roomForRow(); !room) {
    return room;
  }
  if (bitCount > mh::kMaxRowCodeBits) {
    return Status::failure("the row's codes are too long for a fax file");
  }
  const std::size_t used = mh::copyRowChunk(codes, firstBit, bitCount, scratch_.data());
  bytes_.append(reinterpret_cast<const char*>(scratch_.data()), used);
  ++rows_;
  return Status::success();
}

Status PageBuilder::finish(std::string_view& page) {
  if (!finished_) {
    const auto endOfPage = mh::endOfPageChunk();
    bytes_.append(reinterpret_cast<const char*>(endOfPage.data()), endOfPage.size());
    // The length goes into the page header's first four bytes and counts everything after the
    // 16-byte header, the end-of-page chunk included.
    writeU32(reinterpret_cast<std::uint8_t*>(bytes_.data()),
             static_cast<std::uint32_t>(bytes_.size() - kPageHeaderSize));
    finished_ = true;
  }
  // Later calls return the same bytes; the view stays valid while the builder lives, since
  // roomForRow refuses new rows once the page is finished.
  page = bytes_;
  return Status::success();
}

Status ApfFileWriter::create(const std::string& path) {
  pages_ = 0;
  open_ = false;
  if (Status created = out_.create(path); !created) {
    return created;
  }
  // A placeholder with no stamp, no station ID and no pages; finish writes the real header over
  // it.
  const FileHeaderBytes header = makeFileHeader(0, {}, 0, kFirstPageOffset);
  if (Status written = out_.write(header.data(), header.size()); !written) {
    return written;
  }
  open_ = true;
  return Status::success();
}

Status ApfFileWriter::addPage(std::string_view page) {
  if (!open_) {
    return Status::failure("the fax file is not open");
  }
  // Reaching the limit discards the output, so no file with more pages than the 16-bit count can
  // hold is committed; a failed write only closes the writer.
  if (static_cast<std::uint32_t>(pages_) >= kMaxPages) {
    out_.discard();
    open_ = false;
    return Status::failure("a fax file holds at most " + std::to_string(kMaxPages) + " pages");
  }
  if (Status written = out_.write(page.data(), page.size()); !written) {
    open_ = false;
    return written;
  }
  ++pages_;
  return Status::success();
}

Status ApfFileWriter::finish(std::uint32_t stamp, std::string_view stationId) {
  if (!open_) {
    return Status::failure("the fax file is not open");
  }
  // Closed before the header is written, so a second finish is refused; the 16-bit cast holds
  // because addPage stops at 65535 pages.
  open_ = false;
  const FileHeaderBytes header =
      makeFileHeader(stamp, stationId, static_cast<std::uint16_t>(pages_), kFirstPageOffset);
  if (Status written = out_.writeAt(0, header.data(), header.size()); !written) {
    return written;
  }
  return out_.commit();
}

}  // namespace apf
