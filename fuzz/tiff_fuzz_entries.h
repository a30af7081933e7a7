#pragma once

#include <cstddef>
#include <cstdint>

// The body of the TIFF reader fuzz target, shared with the replay test in ctest. Aborts
// when an invariant breaks.
namespace tifffuzz {

// Any bytes as a TIFF for apftool fromtiff: refused with a reason, or read into fax pages
// that each decode whole, at a fax width and with at least one row.
int readerOne(const std::uint8_t* data, std::size_t size);

}  // namespace tifffuzz
