#include "faxpages/decoder/mh_row_walk.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "faxpages/decoder/mh_decode_table.h"

namespace ostrel::mh {
namespace {

// EOL: eleven 0 bits and a 1.
constexpr std::size_t kEolZeros = 11;

std::uint64_t load(const std::uint8_t* bytes, std::size_t bit) {
  std::uint64_t word;
  std::memcpy(&word, bytes + bit / 8, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word >> (bit & 7);
}

}  // namespace

std::uint64_t BitCursor::peek() const {
  return load(bytes_, at_);
}

std::size_t BitCursor::zeros() const {
  constexpr std::uint64_t kLow56 = (std::uint64_t{1} << 56) - 1;
  std::size_t count = 0;
  for (std::size_t at = at_; at < bits_; at += 56, count += 56) {
    const std::uint64_t word = load(bytes_, at) & kLow56;
    if (word != 0) {
      return std::min(count + static_cast<std::size_t>(std::countr_zero(word)), bits_ - at_);
    }
  }
  return at_ < bits_ ? bits_ - at_ : 0;
}

bool BitCursor::skipEol() {
  const std::size_t fill = zeros();
  if (fill < kEolZeros || at_ + fill >= bits_) {
    return false;
  }
  at_ += fill + 1;
  return true;
}

bool walkRow(BitCursor& bits, int width, std::uint16_t* changes, int* count) {
  const auto& tables = decodeTables();
  int colour = 0;
  int column = 0;
  int found = 0;
  std::size_t at = bits.position();
  const std::uint8_t* bytes = bits.bytes();
  for (;;) {
    const Entry entry = tables[colour][load(bytes, at) & kIndexMask];
    const int length = entryLength(entry);
    if (length == 0) {
      return false;
    }
    at += static_cast<std::size_t>(length);
    const int run = entryRun(entry);
    column += run;
    if (column > width || at > bits.size()) {
      return false;
    }
    if (run < 64) {
      if (column == width) {
        break;
      }
      // A run of 0 changes nothing: the change it would end is taken back.
      if (changes != nullptr) {
        if (found > 0 && changes[found - 1] == column) {
          --found;
        } else {
          changes[found++] = static_cast<std::uint16_t>(column);
        }
      }
      colour ^= 1;
    }
  }
  bits.seek(at);
  if (count != nullptr) {
    *count = found;
  }
  return true;
}

}  // namespace ostrel::mh
