#pragma once

#include <cstddef>
#include <cstdint>

// The bodies of the fax file fuzz targets, shared with the replay test in ctest. Each
// aborts when an invariant breaks.
namespace apffuzz {

// Any bytes as a fax file: check it, walk it, locate pages, read their coded data.
int readerOne(const std::uint8_t* data, std::size_t size);
// Any bytes as two fax files and an insert position: a join either is refused or gives a
// well-formed file holding exactly the expected pages.
int combineOne(const std::uint8_t* data, std::size_t size);

}  // namespace apffuzz
