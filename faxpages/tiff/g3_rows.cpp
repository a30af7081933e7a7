#include "faxpages/tiff/g3_rows.h"

#include <array>
#include <bit>
#include <cstring>

#include "faxpages/decoder/mh_decode_table.h"

namespace apf::g3 {
namespace {

// Room past the strip's last byte, so that a look-ahead of 64 bits never checks its bounds.
constexpr std::size_t kPadding = 8;

// EOL: eleven 0 bits and a 1, any number of fill bits before it.
constexpr std::size_t kEolZeros = 11;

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

// Bits LSB first with the strip's length known; reads past it see 0 bits.
class BitStream {
 public:
  BitStream(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), bits_(size * 8) {}

  std::size_t position() const { return at_; }
  std::size_t size() const { return bits_; }
  void skip(std::size_t count) { at_ += count; }

  // At least 57 bits from the position on.
  std::uint64_t peek() const {
    std::uint64_t word;
    std::memcpy(&word, bytes_ + at_ / 8, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
      word = __builtin_bswap64(word);
    }
    return word >> (at_ & 7);
  }

  // The 0 bits from the position on, counted up to the strip's end.
  std::size_t zeros() const {
    std::size_t count = 0;
    for (std::size_t at = at_; at < bits_; at += 56, count += 56) {
      std::uint64_t word;
      std::memcpy(&word, bytes_ + at / 8, sizeof word);
      if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
      }
      word = (word >> (at & 7)) & ((std::uint64_t{1} << 56) - 1);
      if (word != 0) {
        return std::min(count + static_cast<std::size_t>(std::countr_zero(word)), bits_ - at_);
      }
    }
    return bits_ - at_;
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t bits_;
  std::size_t at_ = 0;
};

// Moves past fill and one EOL; false when the bits there are no EOL.
bool skipEol(BitStream& bits) {
  const std::size_t zeros = bits.zeros();
  if (zeros < kEolZeros || bits.position() + zeros >= bits.size()) {
    return false;
  }
  bits.skip(zeros + 1);
  return true;
}

// Walks one row's codes, white run first: true when they end, on a terminating code,
// exactly at width. A code that is none, an EOL inside the row, a run past the width or
// codes past the strip's end make it false.
bool walkRow(BitStream& bits, int width) {
  const auto& tables = ostrel::mh::decodeTables();
  int colour = 0;
  int column = 0;
  for (;;) {
    const auto entry = tables[colour][bits.peek() & ostrel::mh::kIndexMask];
    const int length = ostrel::mh::entryLength(entry);
    if (length == 0) {
      return false;
    }
    bits.skip(static_cast<std::size_t>(length));
    column += ostrel::mh::entryRun(entry);
    if (column > width || bits.position() > bits.size()) {
      return false;
    }
    if (ostrel::mh::entryRun(entry) < 64) {
      if (column == width) {
        return true;
      }
      colour ^= 1;
    }
  }
}

}  // namespace

bool copyStripRows(std::string_view strip, bool msbFirst, std::uint32_t rows, PageBuilder& page,
                   std::string& scratch) {
  // LSB first, as the fax file stores codes, with the padding the readers look into.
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

  BitStream bits(bytes, strip.size());
  for (std::uint32_t row = 0; row < rows; ++row) {
    if (!skipEol(bits)) {
      return false;
    }
    const std::size_t first = bits.position();
    if (!walkRow(bits, page.width())) {
      return false;
    }
    const std::size_t count = bits.position() - first;
    if (count > mh::kMaxRowCodeBits || !page.addCodedRow(bytes, first, count)) {
      return false;
    }
  }
  // After the last row only fill and EOLs, such as the page's end mark.
  while (bits.position() < bits.size()) {
    if (bits.position() + bits.zeros() == bits.size()) {
      return true;
    }
    if (!skipEol(bits)) {
      return false;
    }
  }
  return true;
}

}  // namespace apf::g3
