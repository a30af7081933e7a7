/*
 * Holds the body of the TIFF reader fuzz target. readTiffPages splits any bytes into fax pages
 * through a callback that collects them. A failed read must give a message. A successful one must
 * give at least one page and match document.pages. The collected pages are then placed behind a
 * fresh file header, and each page is decoded with TKwFaxUnpacker while countRow counts its rows.
 */
#include "fuzz/tiff_fuzz_entries.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/format/apf_format.h"
#include "faxpages/format/byte_io.h"
#include "faxpages/tiff/tiff_f.h"

namespace tifffuzz {

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

int countRow(TKwFaxUnpacker&, void* rows) {
  ++*static_cast<std::uint32_t*>(rows);
  return kDecodeOk;
}

}  // namespace

int readerOne(const std::uint8_t* data, std::size_t size) {
  std::string pages;
  int count = 0;
  TiffDocument document;
  const platform::Status read = readTiffPages(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [&](std::string_view page) {
        // Each page must carry data beyond its page header.
        require(page.size() > apf::kPageHeaderSize);
        pages.append(page);
        ++count;
        return platform::Status::success();
      },
      document);
  require(read || !read.message().empty());
  require(!read || (count > 0 && count == document.pages));
  // The station id stays within 20 bytes, whether the read succeeds or fails.
  require(document.stationId.size() <= 20);
  if (!read || count == 0) {
    return 0;
  }
  // The pages as a fax file of their own: every page decodes whole.
  const apf::FileHeaderBytes header = apf::makeFileHeader(
      document.stamp, document.stationId, static_cast<std::uint16_t>(count), apf::kFirstPageOffset);
  const std::string file = std::string(header.begin(), header.end()) + pages;
  apf::MemorySource source(file);
  TKwFaxUnpacker decoder;
  // Standard rows are not doubled, so countRow sees each row once.
  decoder.DoubleStandardRows = false;
  decoder.OnPumpMessages = [] { return true; };
  for (int number = 1; number <= count; ++number) {
    std::uint32_t rows = 0;
    decoder.PrepareDecoder(&countRow, &rows);
    const int status = decoder.DecodeSourcePage(source, number, number > 1);
    require(status == kDecodeOk);
    // Pages from the reader must decode with no damaged rows, and with between 1 and kMaxPageRows
    // rows at a fax width.
    require(decoder.DamagedRows() == 0);
    require(rows >= 1 && rows <= TKwFaxUnpacker::kMaxPageRows);
    require(decoder.RowWidth() == apf::kStandardWidth || decoder.RowWidth() == apf::kWideWidth);
    decoder.ReleaseDecoder();
  }
  return 0;
}

}  // namespace tifffuzz
