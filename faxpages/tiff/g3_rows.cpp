#include "faxpages/tiff/g3_rows.h"

#include <array>
#include <cstring>

#include "faxpages/decoder/mh_row_walk.h"

namespace apf::g3 {
namespace {

// Room past the strip's last byte for the walk's look-ahead.
constexpr std::size_t kPadding = 8;

std::array<std::uint8_t, 256> mirrorTable() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    unsigned mirrored = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      mirrored |= ((value >> bit) & 1u) << (7 - bit);
    }
    table[value] = static_cast<std::uint8_t>(mirrored);
  }
  return table;
}

}  // namespace

bool copyStripRows(std::string_view strip, bool msbFirst, std::uint32_t rows, PageBuilder& page,
                   std::string& scratch, ostrel::mh::RowChangeSink* runs) {
  // LSB first, as the fax file stores codes, with the padding the walk looks into.
  scratch.resize(strip.size() + kPadding);
  auto* bytes = reinterpret_cast<std::uint8_t*>(scratch.data());
  if (msbFirst) {
    static const std::array<std::uint8_t, 256> mirror = mirrorTable();
    for (std::size_t i = 0; i < strip.size(); ++i) {
      bytes[i] = mirror[static_cast<std::uint8_t>(strip[i])];
    }
  } else {
    std::memcpy(bytes, strip.data(), strip.size());
  }
  std::memset(bytes + strip.size(), 0, kPadding);

  ostrel::mh::BitCursor bits(bytes, strip.size() * 8);
  for (std::uint32_t row = 0; row < rows; ++row) {
    if (!bits.skipEol()) {
      return false;
    }
    const std::size_t first = bits.position();
    int found = 0;
    if (!ostrel::mh::walkRow(bits, page.width(), runs != nullptr ? runs->nextRow() : nullptr,
                             &found)) {
      return false;
    }
    if (runs != nullptr) {
      runs->addRow(found);
    }
    const std::size_t count = bits.position() - first;
    if (count > mh::kMaxRowCodeBits || !page.addCodedRow(bytes, first, count)) {
      return false;
    }
  }
  // After the last row only fill and EOLs, such as the page's end mark.
  while (!bits.atEnd()) {
    if (bits.position() + bits.zeros() == bits.size()) {
      return true;
    }
    if (!bits.skipEol()) {
      return false;
    }
  }
  return true;
}

}  // namespace apf::g3
