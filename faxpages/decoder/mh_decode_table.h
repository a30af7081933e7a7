#pragma once

#include <array>
#include <cstdint>

// Look-up tables that decode one Modified Huffman code word at a time: the next 13 bits
// of the stream (first bit in bit 0, as the fax files store them) index a table entry that
// gives the code's length and run. 13 bits hold the longest run code.
namespace ostrel::mh {

inline constexpr int kIndexBits = 13;
inline constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;

// An entry: run << 4 | length. Entries of length 0 are no run: kNoCode, the bits begin
// no code; kZeros, the bits begin with at least eight 0 bits, which no run code does: an
// EOL, fill before one, or damage.
using Entry = std::uint16_t;
inline constexpr Entry kNoCode = 0;
inline constexpr Entry kZeros = 1 << 4;

constexpr int entryLength(Entry entry) {
  return entry & 0xF;
}
constexpr int entryRun(Entry entry) {
  return entry >> 4;
}

using Table = std::array<Entry, 1u << kIndexBits>;

// The tables of white (index 0) and black (index 1) codes, built once.
const std::array<Table, 2>& decodeTables();

// A white code and, where the same 13 bits also hold the whole black terminating code after
// it, that code too: halftone rows are mostly such short pairs, and one look-up then
// decodes two runs. An entry: the bits used (both codes; 0 as in Table), whether a black
// code is included, the white run and the black run.
using PairEntry = std::uint32_t;
using PairTable = std::array<PairEntry, 1u << kIndexBits>;

constexpr int pairLength(PairEntry entry) {
  return static_cast<int>(entry & 0xF);
}
constexpr bool pairHasBlack(PairEntry entry) {
  return (entry & 0x10) != 0;
}
constexpr int pairWhiteRun(PairEntry entry) {
  return static_cast<int>(entry >> 5 & 0xFFF);
}
constexpr int pairBlackRun(PairEntry entry) {
  return static_cast<int>(entry >> 17);
}

// The pairs that begin with a white code, built once.
const PairTable& whiteBlackPairs();

}  // namespace ostrel::mh
