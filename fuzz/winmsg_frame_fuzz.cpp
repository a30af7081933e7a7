// Frames come from other processes: any bytes must decode safely, and a frame that decodes
// must encode back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>

#include "fuzz/winmsg_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return winmsgfuzz::frameOne(data, size);
}
