/*
 * Builds the white and the black lookup table once, on first use; each entry packs a run length
 * and a code length as run << 4 | length.
 */
#include "ostrel/apf/mh_decode_table.h"

#include "common/apf/mh_codes.h"

namespace ostrel::mh {
namespace {

void addCode(Table& table, apf::mh::Code code, int run) {
  // A code fills every index whose low length bits equal its bits, whatever lies above them: a
  // 4-bit code 0b0111 fills 7, 23, 39 and on.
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

}  // namespace

const std::array<Table, 2>& decodeTables() {
  static const std::array<Table, 2> tables = {buildTable(apf::mh::Colour::White),
                                              buildTable(apf::mh::Colour::Black)};
  return tables;
}

}  // namespace ostrel::mh
