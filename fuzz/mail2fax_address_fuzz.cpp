// Recipient addresses and senders come from anybody who can mail the gateway: a number taken
// from one is always one the fax server may dial.
#include <cstddef>
#include <cstdint>

#include "fuzz/mail2fax_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return mail2faxfuzz::addressOne(data, size);
}
