// Page data come from the printer driver and from other sites: decoding any bytes of a
// continuous page must stay inside the row and the page and end.
#include <cstddef>
#include <cstdint>

#include "fuzz/pictures_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return picturesfuzz::decodeContinuousOne(data, size);
}
