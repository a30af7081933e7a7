// Fax files come from the printer driver and from other sites: reading and walking any
// bytes must end in a clear error, never a read past the end.
#include <cstddef>
#include <cstdint>

#include "fuzz/apf_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return apffuzz::readerOne(data, size);
}
