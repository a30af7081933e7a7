#include "faxpages/pdf/g4_coder.h"

#include <algorithm>
#include <array>

#include "faxpages/format/mh_encoder.h"

namespace apf::pdf {
namespace {

// Sentinels after a row's changes: b2 lies at most two past the first change beyond a0.
constexpr int kSentinels = 3;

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

// Every run's whole MH code, make-up and terminating code joined, MSB first.
struct RunTable {
  MsbCode runs[2][mh::kMaxRowWidth + 1];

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
      }
    }
  }
};

const RunTable& runTable() {
  static const RunTable table;
  return table;
}

}  // namespace

G4Coder::G4Coder(int width) : width_(width) {
  reference_.assign(kSentinels, static_cast<std::uint16_t>(width));
  current_.reserve(static_cast<std::size_t>(width) + 1 + kSentinels);
  // A page of text codes to about a tenth of its pixels.
  out_.reserve(static_cast<std::size_t>(width) * 64);
}

void G4Coder::put(std::uint32_t bits, unsigned length) {
  pending_ = pending_ << length | bits;
  filled_ += length;
  if (filled_ >= 32) {
    filled_ -= 32;
    const auto word = static_cast<std::uint32_t>(pending_ >> filled_);
    const char bytes[4] = {static_cast<char>(word >> 24), static_cast<char>(word >> 16),
                           static_cast<char>(word >> 8), static_cast<char>(word)};
    out_.append(bytes, 4);
  }
}

void G4Coder::putRun(int colour, int length) {
  const MsbCode& code = runTable().runs[colour][length];
  put(code.bits, code.length);
}

void G4Coder::addRow(const std::uint16_t* changes, int count) {
  current_.assign(changes, changes + count);
  current_.insert(current_.end(), kSentinels, static_cast<std::uint16_t>(width_));
  const std::uint16_t* a = current_.data();
  const std::uint16_t* b = reference_.data();
  // a0 begins on an imaginary white pixel left of the row.
  int a0 = -1;
  int colour = 0;
  std::size_t ia = 0;
  std::size_t ib = 0;
  while (a0 < width_) {
    while (a[ia] <= a0) {
      ++ia;
    }
    while (b[ib] <= a0) {
      ++ib;
    }
    // b1 changes to the colour opposite a0's: to black at even places, to white at odd.
    const std::size_t k = ib + ((ib & 1u) != static_cast<unsigned>(colour) ? 1 : 0);
    const int a1 = a[ia];
    const int b1 = b[k];
    const int b2 = b[k + 1];
    if (b2 < a1) {
      put(kPass.bits, kPass.length);
      a0 = b2;
    } else if (b1 - a1 >= -3 && b1 - a1 <= 3) {
      const MsbCode& code = kVertical[static_cast<std::size_t>(b1 - a1 + 3)];
      put(code.bits, code.length);
      a0 = a1;
      colour ^= 1;
    } else {
      const int a2 = a[ia + 1];
      put(kHorizontal.bits, kHorizontal.length);
      putRun(colour, a1 - std::max(a0, 0));
      putRun(colour ^ 1, a2 - a1);
      a0 = a2;
    }
  }
  reference_.swap(current_);
}

std::string G4Coder::finish() {
  // End of block: two EOLs.
  put(0b000000000001, 12);
  put(0b000000000001, 12);
  while (filled_ >= 8) {
    filled_ -= 8;
    out_.push_back(static_cast<char>(pending_ >> filled_));
  }
  if (filled_ > 0) {
    out_.push_back(static_cast<char>(pending_ << (8 - filled_)));
    filled_ = 0;
  }
  return std::move(out_);
}

}  // namespace apf::pdf
