// Any page at any scale gives a picture of consistent size, or none.
#include <cstddef>
#include <cstdint>

#include "fuzz/pictures_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return picturesfuzz::scaleOne(data, size);
}
