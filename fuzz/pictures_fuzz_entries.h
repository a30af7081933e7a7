#pragma once

#include <cstddef>
#include <cstdint>

// The bodies of the page decoder's fuzz targets, shared with the replay test in ctest.
// Each aborts when an invariant breaks.
namespace picturesfuzz {

// Byte 0: page flags (fine, wide); the rest: the coded data of a continuous page.
int decodeContinuousOne(const std::uint8_t* data, std::size_t size);
// Byte 0: page flags; the rest: the chunks of a chunked page, length words included.
int decodeChunkedOne(const std::uint8_t* data, std::size_t size);
// Byte 0: scale in percent, byte 1: page flags (bit 2 chunked), the rest: the page's data.
int scaleOne(const std::uint8_t* data, std::size_t size);

}  // namespace picturesfuzz
