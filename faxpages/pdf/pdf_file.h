#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "faxpages/format/byte_io.h"
#include "platform/status.h"

// A PDF written front to back into a sink: objects are numbered by the caller, each
// object's offset is noted as it is written, and the cross-reference table is made from
// those offsets, so it is exact by construction.
namespace apf::pdf {

class PdfFile {
 public:
  // objectCount: the objects 1..objectCount the file will hold; object 1 is the catalogue.
  PdfFile(ByteSink& sink, int objectCount);

  platform::Status begin();
  platform::Status object(int number, std::string_view body);
  // A stream object: dictionary entries (without << >> and /Length), then the data.
  platform::Status stream(int number, std::string_view dictionary, std::string_view data);
  // The cross-reference table and the trailer; fails when an object was left out. What is
  // put is buffered: the file is whole only once this succeeds.
  platform::Status finish();

 private:
  platform::Status put(std::string_view bytes);
  platform::Status flush();
  platform::Status mark(int number);

  ByteSink& sink_;
  std::vector<std::uint64_t> offsets_;  // by object number; 0 for one not written yet
  std::uint64_t written_ = 0;           // bytes put, buffered ones included
  std::string buffer_;
};

// A length in points to a millionth, rounded down, so that a page drawn at the fax's own
// resolution comes out the fax's size in pixels.
std::string points(double value);

}  // namespace apf::pdf
