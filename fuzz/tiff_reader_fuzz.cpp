// TIFF files come from users and from the far end of a fax line: reading any bytes as one
// must end in a clear refusal or in fax pages that decode whole.
#include <cstddef>
#include <cstdint>

#include "fuzz/tiff_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tifffuzz::readerOne(data, size);
}
