/*
 * Builds, once each, the white and black Modified Huffman look-up tables and the white-black pair
 * table from the code lists of mh_codes. Each code is written into every 13-bit index whose low
 * bits equal its bits, so any bits that follow it select the same entry. Indexes with eight low 0
 * bits start as kZeros and all others as kNoCode before any code is written. The pair table is
 * derived from the two finished tables, so whiteBlackPairs builds decodeTables first through its
 * own call.
 */
#include "faxpages/decoder/mh_decode_table.h"

#include "faxpages/format/mh_codes.h"

namespace ostrel::mh {
namespace {

void addCode(Table& table, apf::mh::Code code, int run) {
  // Example: a 4-bit code with bits 0b0111 is written at indexes 7, 23, 39 and on, every 16th
  // index, 512 entries in all. The largest make-up run, 2560, shifted left by 4 is 40960, which
  // still fits an Entry.
  const std::uint32_t step = 1u << code.length;
  for (std::uint32_t index = code.bits; index < table.size(); index += step) {
    table[index] = static_cast<Entry>(run << 4 | code.length);
  }
}

Table buildTable(apf::mh::Colour colour) {
  Table table{};
  for (std::uint32_t index = 0; index < table.size(); ++index) {
    table[index] = (index & 0xFF) == 0 ? kZeros : kNoCode;
  }
  const auto& terminating = apf::mh::terminatingCodes(colour);
  for (int run = 0; run < 64; ++run) {
    addCode(table, terminating[static_cast<std::size_t>(run)], run);
  }
  const auto& makeUp = apf::mh::makeUpCodes(colour);
  for (int i = 0; i < 40; ++i) {
    addCode(table, makeUp[static_cast<std::size_t>(i)], 64 * (i + 1));
  }
  return table;
}

PairTable buildPairs(const Table& white, const Table& black) {
  PairTable pairs{};
  for (std::uint32_t index = 0; index < pairs.size(); ++index) {
    const Entry first = white[index];
    const int length = entryLength(first);
    if (length == 0) {
      continue;  // no run: decoded one code at a time
    }
    PairEntry pair = static_cast<PairEntry>(length) | static_cast<PairEntry>(entryRun(first)) << 5;
    // The black code must lie wholly in the bits left, so that any bits after them give
    // the same code.
    const int left = kIndexBits - length;
    // Shifting out the white code's bits and masking to the bits left makes the black look-up see
    // only bits this index really holds.
    const Entry second = black[(index >> length) & ((1u << left) - 1)];
    const int secondLength = entryLength(second);
    // Only terminating runs are paired, because a make-up code must be followed by its own
    // terminating code. Where no black code fits, the entry keeps the white code alone and the
    // flag stays clear.
    if (entryRun(first) < 64 && secondLength > 0 && secondLength <= left && entryRun(second) < 64) {
      pair = static_cast<PairEntry>(length + secondLength) | 0x10 |
             static_cast<PairEntry>(entryRun(first)) << 5 |
             static_cast<PairEntry>(entryRun(second)) << 17;
    }
    pairs[index] = pair;
  }
  return pairs;
}

}  // namespace

const PairTable& whiteBlackPairs() {
  static const PairTable pairs = buildPairs(decodeTables()[0], decodeTables()[1]);
  return pairs;
}

const std::array<Table, 2>& decodeTables() {
  static const std::array<Table, 2> tables = {buildTable(apf::mh::Colour::White),
                                              buildTable(apf::mh::Colour::Black)};
  return tables;
}

}  // namespace ostrel::mh
