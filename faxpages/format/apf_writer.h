#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "faxpages/format/apf_format.h"
#include "faxpages/format/byte_io.h"
#include "faxpages/format/mh_encoder.h"
#include "platform/status.h"

namespace apf {

// One page in the chunked layout, built in memory: each row becomes one chunk, the
// end-of-page mark one more, and the page header carries the final data length.
class PageBuilder {
 public:
  PageBuilder(bool fine, bool wide);

  int width() const { return width_; }
  int rowBytes() const { return width_ / 8; }
  int rowCount() const { return rows_; }

  // A row of rowBytes() bytes, leftmost pixel in bit 7 of byte 0, set bits black.
  platform::Status addRow(const std::uint8_t* row);
  // A row given by its MH codes, as mh::copyRowChunk takes them; the caller has checked
  // that they code exactly one row of width() pixels.
  platform::Status addCodedRow(const std::uint8_t* codes, std::size_t firstBit,
                               std::size_t bitCount);
  // The page, header included; adds the end-of-page mark on the first call.
  platform::Status finish(std::string_view& page);

 private:
  platform::Status roomForRow() const;

  std::string bytes_;
  std::array<std::uint8_t, mh::kRowChunkCapacity> scratch_;
  int width_;
  int rows_ = 0;
  bool finished_ = false;
};

// Writes a fax file: the header, the pages, then the header again with the stamp, the
// station ID and the final page count. The file replaces its target only when
// finish() succeeds.
class ApfFileWriter {
 public:
  platform::Status create(const std::string& path);
  // A whole page, header included, as PageBuilder::finish gives it.
  platform::Status addPage(std::string_view page);
  platform::Status finish(std::uint32_t stamp, std::string_view stationId);
  int pageCount() const { return pages_; }

 private:
  OutputFile out_;
  int pages_ = 0;
  bool open_ = false;
};

}  // namespace apf
