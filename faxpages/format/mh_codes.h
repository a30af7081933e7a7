#pragma once

#include <array>
#include <cstdint>

// The one-dimensional (Modified Huffman) run-length codes of ITU-T T.4, as the fax file
// stores them: least significant bit first, so bit 0 of `bits` is the code's first bit.
namespace apf::mh {

struct Code {
  std::uint32_t bits = 0;
  std::uint8_t length = 0;

  friend bool operator==(const Code&, const Code&) = default;
};

enum class Colour : int { White = 0, Black = 1 };

inline constexpr int kMaxMakeUpRun = 2560;

// Terminating codes for runs 0 to 63.
const std::array<Code, 64>& terminatingCodes(Colour colour);
// Make-up codes for runs 64, 128, ... 2560 (index = run / 64 - 1); from 1792 on the
// extended codes that both colours share.
const std::array<Code, 40>& makeUpCodes(Colour colour);

// EOL with four fill bits in front: fifteen 0 bits and a 1.
inline constexpr Code kEol16{0x8000, 16};
// EOL as T.4 writes it: eleven 0 bits and a 1.
inline constexpr Code kEol{0x800, 12};

}  // namespace apf::mh
