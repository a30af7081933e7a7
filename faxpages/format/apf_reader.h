#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faxpages/format/apf_format.h"
#include "faxpages/format/byte_io.h"
#include "platform/status.h"

namespace apf {

// One page as the walk found it: where its header stands and what it says. Every page
// handed out lies wholly inside the file.
struct PageInfo {
  int number = 0;
  std::uint64_t offset = 0;
  PageHeader header;

  std::uint64_t dataOffset() const { return offset + kPageHeaderSize; }
  std::uint64_t dataLength() const { return static_cast<std::uint64_t>(header.dataLength); }
  std::uint64_t end() const { return dataOffset() + dataLength(); }
};

// True when 64 bytes could be read from the source's start and begin with the signature.
bool ReadApfHeader(const ByteSource& source, FileHeader& header);

// The page count the header of the fax file at path declares; -1 when the file cannot be
// opened or is not a fax file.
int DeclaredPageCount(const std::string& path);

// Reads a fax file. Every offset and length taken from the file is checked against its
// size before use, so a damaged file gives an error naming the fault, never a read past
// its end or an allocation it asks for.
class ApfReader {
 public:
  explicit ApfReader(const ByteSource& source) : source_(source) {}

  // Checks the file: at least 64 bytes, and the signature.
  platform::Status readHeader();
  const FileHeader& header() const { return header_; }
  int pageCount() const { return header_.pageCount; }

  // The page header at offset, checked: it and its data lie inside the file.
  platform::Status readPageAt(std::uint64_t offset, int number, PageInfo& page) const;
  // Page k (1-based), reached by walking the page headers from the first page offset.
  platform::Status locatePage(int number, PageInfo& page) const;
  // All pages in order.
  platform::Status pages(std::vector<PageInfo>& pages) const;

  // The page's data as stored, chunk words included.
  platform::Status readPageData(const PageInfo& page, std::string& data) const;
  // The page's coded bit stream: for the chunked layout the chunks' count words are
  // taken out. A chunk that reaches past the page's data is an error.
  platform::Status readCodedData(const PageInfo& page, std::string& coded) const;

 private:
  platform::Status firstPageOffset(std::uint64_t& offset) const;

  const ByteSource& source_;
  FileHeader header_;
  bool headerRead_ = false;
};

// Takes the chunk count words out of a chunked page's data.
platform::Status unchunk(const std::string& data, std::string& coded);

}  // namespace apf
