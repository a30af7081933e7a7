#include "faxpages/decoder/mh_row_walk.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "faxpages/decoder/mh_decode_table.h"

namespace ostrel::mh {
namespace {

// EOL: eleven 0 bits and a 1.
constexpr std::size_t kEolZeros = 11;
// The widest row a fax page has.
constexpr int kMaxWidth = 2048;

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

namespace {

// The walk, with or without keeping the changes: a walk that only proves a row whole is
// spared their bookkeeping.
template <bool kKeep>
bool walk(BitCursor& bits, int width, std::uint16_t* list, int* count) {
  const auto& tables = decodeTables();
  const PairTable& pairs = whiteBlackPairs();
  const std::uint8_t* bytes = bits.bytes();
  const std::size_t end = bits.size();
  // The bits from base on, kept in a register and loaded again when fewer than two codes'
  // worth are left; left of them are still to be taken.
  std::size_t base = bits.position();
  std::uint64_t word = load(bytes, base);
  unsigned left = 56;
  int column = 0;
  int found = 0;
  int last = -1;  // the last change kept, in a register rather than read back
  // A run of 0 changes nothing: the change it would end is taken back.
  const auto change = [&](int where) {
    if constexpr (!kKeep) {
      return;
    }
    if (where == last) {
      --found;
      last = found > 0 ? list[found - 1] : -1;
    } else {
      list[found++] = static_cast<std::uint16_t>(where);
      last = where;
    }
  };
  const auto take = [&](int length) {
    word >>= length;
    left -= static_cast<unsigned>(length);
  };
  const auto refill = [&] {
    if (left < 2 * kIndexBits) {
      base += 56 - left;
      word = load(bytes, base);
      left = 56;
    }
  };
  for (;;) {
    refill();
    // Most rows of text are short white and black runs in turn: one look-up for both.
    const PairEntry pair = pairs[word & kIndexMask];
    const int length = pairLength(pair);
    if (length == 0) {
      return false;  // no white code: damage, or an EOL inside the row
    }
    column += pairWhiteRun(pair);
    if (pairHasBlack(pair)) {
      if (column >= width) {
        if (column > width) {
          return false;
        }
        // The row ends on the white code; the bits after it belong to no run of this row.
        take(entryLength(tables[0][word & kIndexMask]));
        break;
      }
      change(column);
      take(length);
      column += pairBlackRun(pair);
    } else {
      take(length);
      if (column > width) {
        return false;
      }
      if (pairWhiteRun(pair) >= 64) {
        continue;  // a make-up code: its terminating code follows
      }
      if (column == width) {
        break;
      }
      change(column);
      // The black run, make-up codes and its terminating code.
      int run = 0;
      do {
        refill();
        const Entry entry = tables[1][word & kIndexMask];
        if (entryLength(entry) == 0) {
          return false;
        }
        take(entryLength(entry));
        run = entryRun(entry);
        column += run;
      } while (run >= 64 && column <= width);
    }
    // Codes that run on past the end are refused below; each pass takes bits, so a walk
    // into the padding meets no code and stops.
    if (column >= width) {
      if (column != width) {
        return false;
      }
      break;
    }
    change(column);
  }
  const std::size_t at = base + 56 - left;
  if (at > end) {
    return false;
  }
  bits.seek(at);
  if (count != nullptr) {
    *count = found;
  }
  return true;
}

}  // namespace

bool walkRow(BitCursor& bits, int width, std::uint16_t* changes, int* count) {
  if (width > kMaxWidth) {
    return false;
  }
  return changes != nullptr ? walk<true>(bits, width, changes, count)
                            : walk<false>(bits, width, nullptr, count);
}

bool walkChunkedRows(const std::uint8_t* data, std::size_t size, int width, RowChangeSink* sink) {
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t count = static_cast<std::size_t>(data[at] | data[at + 1] << 8);
    if (at + 2 + count == size) {
      return true;  // the end-of-page mark
    }
    BitCursor bits(data + at + 2, count * 8);
    int found = 0;
    if (!bits.skipEol() ||
        !walkRow(bits, width, sink != nullptr ? sink->nextRow() : nullptr, &found) ||
        bits.position() + bits.zeros() != bits.size()) {
      return false;
    }
    if (sink != nullptr) {
      sink->addRow(found);
    }
    at += 2 + count;
  }
  return false;
}

}  // namespace ostrel::mh
