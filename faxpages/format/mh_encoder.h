#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "faxpages/format/mh_codes.h"

// Coding rows of a page one-dimensionally, one row per chunk, as the fax files hold them.
namespace apf::mh {

inline constexpr int kMaxRowWidth = 2048;
// Room for the largest chunk encodeRowChunk can write: every pixel its own run with the
// longest codes (real rows stay far below the 4096 bytes a chunk may hold), and eight
// bytes the coder may store past the chunk's end.
inline constexpr std::size_t kRowChunkCapacity = 4 + (16 + 25 * (kMaxRowWidth + 1)) / 8 + 2 + 8;

// Codes one row as a chunk: 16-bit byte count, then EOL with four fill bits, the row's
// runs (white first), the last byte completed with 0 bits and one or two more 0 bytes, so
// that the count is the number of whole bytes filled plus 2. The row holds width pixels,
// leftmost in bit 7 of byte 0, a set bit is black; bits past width are ignored.
// width lies in 1..kMaxRowWidth; out has room for kRowChunkCapacity bytes, of which those
// past the returned size may be overwritten. Returns the chunk's size including its count
// word.
std::size_t encodeRowChunk(const std::uint8_t* row, int width, std::uint8_t* out);

// The most code bits of one row copyRowChunk takes: what fits a chunk of
// kRowChunkCapacity. Rows of valid codes may be longer only by padding with runs of 0.
inline constexpr std::size_t kMaxRowCodeBits = (kRowChunkCapacity - 4 - 2 - 8) * 8 - 16;

// A row already coded elsewhere as a chunk of the same layout as encodeRowChunk's: the
// bitCount bits from bit firstBit of codes (LSB first, as the fax file stores them) go
// after the EOL unchanged. The caller has checked that they code exactly one row.
// codes has eight readable bytes past the last byte the bits reach; bitCount is at most
// kMaxRowCodeBits; out as for encodeRowChunk.
std::size_t copyRowChunk(const std::uint8_t* codes, std::size_t firstBit, std::size_t bitCount,
                         std::uint8_t* out);

// The chunk that ends a page: 16-bit EOL, six EOLs and eight 0 bits, 12 bytes, after
// its count word.
inline constexpr std::size_t kEndOfPageChunkSize = 14;
std::array<std::uint8_t, kEndOfPageChunkSize> endOfPageChunk();

// The codes of one run: make-up codes for the whole multiples of 64, then the
// terminating code for the rest.
std::vector<Code> runCodes(Colour colour, int length);

}  // namespace apf::mh
