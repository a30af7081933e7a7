#pragma once

#include <cstddef>
#include <cstdint>

// The bodies of the mail2fax fuzz targets, shared with the replay test in ctest. Abort when
// an invariant breaks.
namespace mail2faxfuzz {

// Any bytes as a message for a fixed recipient: read or refused with a reason, and what it
// gives the ticket (title, receiver, the parts named in a refusal) is clean, short UTF-8.
int messageOne(const std::uint8_t* data, std::size_t size);

// Any bytes as lines "recipient", "sender", "allowed senders": a number found is one the fax
// server dials and no longer than it takes; a refusal says why.
int addressOne(const std::uint8_t* data, std::size_t size);

}  // namespace mail2faxfuzz
