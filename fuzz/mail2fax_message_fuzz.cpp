// Messages come from anybody who can mail the gateway: reading any bytes as one must end in
// a clear refusal or in clean texts for the ticket.
#include <cstddef>
#include <cstdint>

#include "fuzz/mail2fax_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return mail2faxfuzz::messageOne(data, size);
}
