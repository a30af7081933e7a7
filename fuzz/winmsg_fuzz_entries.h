#pragma once

#include <cstddef>
#include <cstdint>

// The body of the window-message frame fuzz target, shared with the replay test in ctest.
// It aborts when an invariant breaks.
namespace winmsgfuzz {

// Any bytes as a frame from a peer: decoding is safe, asks for no more than a frame may
// hold, a decoded frame encodes back to exactly the bytes it was read from, a cut frame asks
// for more (never past its end), and a refused frame is refused on its header alone.
int frameOne(const std::uint8_t* data, std::size_t size);

}  // namespace winmsgfuzz
