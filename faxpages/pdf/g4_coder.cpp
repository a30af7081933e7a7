#include "faxpages/pdf/g4_coder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "faxpages/format/mh_encoder.h"

namespace apf::pdf {
namespace {

// Sentinels after a row's changes: b1 may step one past the first of them, and b2 lies
// one past b1.
constexpr int kSentinels = 4;

struct MsbCode {
  std::uint32_t bits = 0;
  std::uint8_t length = 0;
};

// T.4 Table 4, MSB first: pass, horizontal, and vertical for b1 - a1 from -3 (a1 three
// to the right: VR3) to 3 (VL3).
constexpr MsbCode kPass{0b0001, 4};
constexpr MsbCode kHorizontal{0b001, 3};
constexpr std::array<MsbCode, 7> kVertical = {{{0b0000011, 7},
                                               {0b000011, 6},
                                               {0b011, 3},
                                               {0b1, 1},
                                               {0b010, 3},
                                               {0b000010, 6},
                                               {0b0000010, 7}}};

// Every run's whole MH code, make-up and terminating code joined, MSB first; and the same
// behind the horizontal mode's code, as a horizontal mode's first run is always put.
struct RunTable {
  MsbCode runs[2][mh::kMaxRowWidth + 1];
  MsbCode horizontal[2][mh::kMaxRowWidth + 1];

  RunTable() {
    for (const mh::Colour colour : {mh::Colour::White, mh::Colour::Black}) {
      for (int run = 0; run <= mh::kMaxRowWidth; ++run) {
        MsbCode& entry = runs[static_cast<int>(colour)][run];
        for (const mh::Code& code : mh::runCodes(colour, run)) {
          // The fax file's codes are LSB first: turned, bit by bit.
          for (unsigned bit = 0; bit < code.length; ++bit) {
            entry.bits = entry.bits << 1 | ((code.bits >> bit) & 1u);
          }
          entry.length = static_cast<std::uint8_t>(entry.length + code.length);
        }
        MsbCode& joined = horizontal[static_cast<int>(colour)][run];
        joined.bits = kHorizontal.bits << entry.length | entry.bits;
        joined.length = static_cast<std::uint8_t>(kHorizontal.length + entry.length);
      }
    }
  }
};

const RunTable& runTable() {
  static const RunTable table;
  return table;
}

// Bits MSB first into 32-bit words with room checked by the caller, each word stored as it
// fills, its bytes in file order. Words, not bytes: a store through a char pointer could
// alias the rows' changes and make the coder read them again after every code.
class BitPutter {
 public:
  BitPutter(std::uint32_t* out, std::uint64_t pending, unsigned filled)
      : out_(out), pending_(pending), filled_(filled) {}

  void put(std::uint32_t bits, unsigned length) {
    pending_ |= static_cast<std::uint64_t>(bits) << (64 - filled_ - length);
    filled_ += length;
    if (filled_ >= 32) {
      auto word = static_cast<std::uint32_t>(pending_ >> 32);
      if constexpr (std::endian::native == std::endian::little) {
        word = __builtin_bswap32(word);
      }
      *out_++ = word;
      pending_ <<= 32;
      filled_ -= 32;
    }
  }
  void put(const MsbCode& code) { put(code.bits, code.length); }

  std::uint32_t* out() const { return out_; }
  std::uint64_t pending() const { return pending_; }
  unsigned filled() const { return filled_; }

 private:
  std::uint32_t* out_;
  std::uint64_t pending_;
  unsigned filled_;
};

}  // namespace

G4Coder::G4Coder(int width) : width_(width) {
  // Each row: a 0 in front (below any a0 it is compared with), the changes, the sentinels.
  const std::size_t size = static_cast<std::size_t>(width) + 2 + kSentinels;
  reference_.assign(size, static_cast<std::uint16_t>(width));
  reference_[0] = 0;
  current_.assign(size, 0);
  words_.resize(static_cast<std::size_t>(width) * 16);
}

void G4Coder::addRow(int count) {
  // The most one change costs: a horizontal mode with two of the longest run codes.
  const std::size_t most = static_cast<std::size_t>(count + 2) * 2 + 4;
  if (words_.size() - used_ < most) {
    words_.resize(std::max(words_.size() * 2, used_ + most));
  }
  std::fill_n(current_.begin() + 1 + count, kSentinels, static_cast<std::uint16_t>(width_));
  const RunTable& runs = runTable();
  BitPutter bits(words_.data() + used_, pending_, filled_);
  const int width = width_;  // a local: the stores of codes cannot then touch it
  // a0 begins on an imaginary white pixel left of the row. a1 needs no search: after a
  // vertical code it is the next change, after a horizontal one the one after that, and a
  // pass leaves it where it was. b1 is kept on the reference row's changes to the colour
  // opposite a0's (to black at odd places of the array, to white at even ones), so that it
  // moves two places at a time, or one to either side when a0's colour turns.
  int a0 = -1;
  int colour = 0;
  const std::uint16_t* a1 = current_.data() + 1;
  const std::uint16_t* b1 = reference_.data() + 1;
  for (;;) {
    while (*b1 <= a0) {
      b1 += 2;
    }
    const int d = *b1 - *a1;
    if (b1[1] < *a1) {
      bits.put(kPass);
      a0 = b1[1];
      b1 += 2;
    } else if (d >= -3 && d <= 3) {
      bits.put(kVertical[static_cast<std::size_t>(d + 3)]);
      a0 = *a1++;
      if (a0 >= width) {
        break;
      }
      colour ^= 1;
      b1 = b1[-1] > a0 ? b1 - 1 : b1 + 1;
    } else {
      bits.put(runs.horizontal[colour][*a1 - std::max(a0, 0)]);
      bits.put(runs.runs[colour ^ 1][a1[1] - *a1]);
      a0 = a1[1];
      a1 += 2;
      if (a0 >= width) {
        break;
      }
    }
  }
  used_ = static_cast<std::size_t>(bits.out() - words_.data());
  pending_ = bits.pending();
  filled_ = bits.filled();
  // This row's changes are the next one's reference.
  reference_.swap(current_);
}

std::string G4Coder::finish() {
  std::string out(used_ * 4, '\0');
  std::memcpy(out.data(), words_.data(), out.size());
  // End of block: two EOLs.
  std::uint64_t pending = pending_;
  unsigned filled = filled_;
  for (int eol = 0; eol < 2; ++eol) {
    pending |= std::uint64_t{1} << (64 - filled - 12);
    filled += 12;
  }
  while (filled > 0) {
    out.push_back(static_cast<char>(pending >> 56));
    pending <<= 8;
    filled = filled > 8 ? filled - 8 : 0;
  }
  return out;
}

}  // namespace apf::pdf
