#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/status.h"

// Raw PBM (P4) images read one after another from a stream, row by row, so that a long
// document never has to sit in memory whole.
namespace apf {

class PbmReader {
 public:
  // The stream stays the caller's.
  explicit PbmReader(std::FILE* in) : in_(in) {}

  // Reads the next image's header; more is false at the end of the stream.
  platform::Status nextImage(bool& more);
  int width() const { return width_; }
  int height() const { return height_; }
  int rowBytes() const { return (width_ + 7) / 8; }
  // One row of the current image, rowBytes() bytes; the pad bits of the last byte are
  // cleared.
  platform::Status readRow(std::uint8_t* row);

 private:
  platform::Status readNumber(int& value);
  int skipSpaceAndComments();

  std::FILE* in_;
  int width_ = 0;
  int height_ = 0;
  int rowsLeft_ = 0;
  int images_ = 0;
};

}  // namespace apf
