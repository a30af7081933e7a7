// A join of any two inputs is refused or holds exactly the pages it should.
#include <cstddef>
#include <cstdint>

#include "fuzz/apf_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return apffuzz::combineOne(data, size);
}
