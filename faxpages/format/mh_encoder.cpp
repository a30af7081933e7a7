#include "faxpages/format/mh_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace apf::mh {
namespace {

void storeLittleEndian64(std::uint8_t* out, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) {
    value = __builtin_bswap64(value);
  }
  std::memcpy(out, &value, sizeof value);
}

// Collects LSB-first codes. Every put stores eight bytes and moves on by the whole bytes
// filled, so there is no branch on the fill level; the output needs eight bytes of room
// past the last byte that counts. Bytes after the partly filled one come out 0.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : start_(out), out_(out) {}

  // At most 25 bits at a time: with fewer than 8 pending, the 64-bit buffer never fills.
  void put(std::uint32_t bits, unsigned length) {
    buffer_ |= static_cast<std::uint64_t>(bits) << filled_;
    filled_ += length;
    storeLittleEndian64(out_, buffer_);
    const unsigned whole = filled_ >> 3;
    out_ += whole;
    buffer_ >>= whole * 8;
    filled_ &= 7;
  }
  void put(Code code) { put(code.bits, code.length); }
  // At most 48 bits: with fewer than 8 pending, the eight bytes stored end with at least
  // one whole 0 byte, as every put leaves.
  void putWide(std::uint64_t bits, unsigned length) {
    buffer_ |= bits << filled_;
    filled_ += length;
    storeLittleEndian64(out_, buffer_);
    const unsigned whole = filled_ >> 3;
    out_ += whole;
    buffer_ >>= whole * 8;
    filled_ &= 7;
  }

  std::size_t wholeBytes() const { return static_cast<std::size_t>(out_ - start_); }

 private:
  std::uint8_t* start_;
  std::uint8_t* out_;
  std::uint64_t buffer_ = 0;
  unsigned filled_ = 0;
};

// 64 pixels of a row with the leftmost in bit 0: bytes in memory order, each byte's bits
// mirrored (a row keeps its leftmost pixel in bit 7).
std::uint64_t loadPixels(const std::uint8_t* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    value = __builtin_bswap64(value);
  }
  value = ((value >> 1) & 0x5555555555555555) | ((value & 0x5555555555555555) << 1);
  value = ((value >> 2) & 0x3333333333333333) | ((value & 0x3333333333333333) << 2);
  value = ((value >> 4) & 0x0F0F0F0F0F0F0F0F) | ((value & 0x0F0F0F0F0F0F0F0F) << 4);
  return value;
}

// The columns where a row changes colour, in order, followed by width: the ends of its
// runs, white first (a row that begins black changes at column 0). The row is read 64
// pixels at a time; a word's changes are the pixels that differ from their left
// neighbour, taken lowest first with one bit cleared per step.
int runEnds(const std::uint8_t* row, int width, std::uint16_t* ends) {
  int count = 0;
  std::uint64_t carry = 0;  // the pixel left of the word, white at the row's start
  for (int base = 0; base < width; base += 64) {
    const std::uint64_t pixels = loadPixels(row + base / 8);
    std::uint64_t changes = pixels ^ ((pixels << 1) | carry);
    carry = pixels >> 63;
    if (width - base < 64) {
      changes &= (std::uint64_t{1} << (width - base)) - 1;
    }
    while (changes != 0) {
      ends[count++] = static_cast<std::uint16_t>(base + std::countr_zero(changes));
      changes &= changes - 1;
    }
  }
  ends[count++] = static_cast<std::uint16_t>(width);
  return count;
}

// The whole code of every run a row can hold, make-up and terminating code joined, so
// that a run costs one look-up and one put.
struct RunTable {
  struct Entry {
    std::uint32_t bits;
    std::uint32_t length;
  };
  Entry runs[2][kMaxRowWidth + 1];

  RunTable() {
    for (const Colour colour : {Colour::White, Colour::Black}) {
      for (int run = 0; run <= kMaxRowWidth; ++run) {
        Entry& entry = runs[static_cast<int>(colour)][run];
        entry = {0, 0};
        for (const Code& code : runCodes(colour, run)) {
          entry.bits |= code.bits << entry.length;
          entry.length += code.length;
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

std::size_t encodeRowChunk(const std::uint8_t* row, int width, std::uint8_t* out) {
  const int rowBytes = (width + 7) / 8;
  std::uint8_t padded[kMaxRowWidth / 8 + 8];
  std::memcpy(padded, row, static_cast<std::size_t>(rowBytes));
  std::memset(padded + rowBytes, 0, sizeof padded - static_cast<std::size_t>(rowBytes));
  if ((width & 7) != 0) {
    padded[rowBytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - (width & 7)));
  }
  std::uint16_t ends[kMaxRowWidth + 2];
  const int runs = runEnds(padded, width, ends);

  const RunTable& table = runTable();
  BitWriter writer(out + 2);
  writer.put(kEol16);
  // Runs alternate white and black, two at a time; an odd count ends on a white run.
  int from = 0;
  int k = 0;
  for (; k + 1 < runs; k += 2) {
    const RunTable::Entry& white = table.runs[0][ends[k] - from];
    writer.put(white.bits, white.length);
    const RunTable::Entry& black = table.runs[1][ends[k + 1] - ends[k]];
    writer.put(black.bits, black.length);
    from = ends[k + 1];
  }
  if (k < runs) {
    const RunTable::Entry& white = table.runs[0][ends[k] - from];
    writer.put(white.bits, white.length);
  }
  // Whole bytes filled plus 2: the partly filled byte (or a 0 byte) and one more 0 byte,
  // both already stored by the last put.
  const std::size_t count = writer.wholeBytes() + 2;
  out[0] = static_cast<std::uint8_t>(count);
  out[1] = static_cast<std::uint8_t>(count >> 8);
  return count + 2;
}

std::size_t copyRowChunk(const std::uint8_t* codes, std::size_t firstBit, std::size_t bitCount,
                         std::uint8_t* out) {
  BitWriter writer(out + 2);
  writer.put(kEol16);
  // 48 bits at a time, read from wherever they start in the source.
  std::size_t at = firstBit;
  const std::size_t end = firstBit + bitCount;
  while (at < end) {
    std::uint64_t word;
    std::memcpy(&word, codes + at / 8, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
      word = __builtin_bswap64(word);
    }
    const auto length = static_cast<unsigned>(std::min<std::size_t>(48, end - at));
    writer.putWide((word >> (at & 7)) & ((std::uint64_t{1} << length) - 1), length);
    at += length;
  }
  const std::size_t count = writer.wholeBytes() + 2;
  out[0] = static_cast<std::uint8_t>(count);
  out[1] = static_cast<std::uint8_t>(count >> 8);
  return count + 2;
}

std::array<std::uint8_t, kEndOfPageChunkSize> endOfPageChunk() {
  std::uint8_t bytes[kEndOfPageChunkSize + 8] = {};
  BitWriter writer(bytes + 2);
  writer.put(kEol16);
  for (int i = 0; i < 6; ++i) {
    writer.put(kEol);
  }
  writer.put(Code{0, 8});
  bytes[0] = kEndOfPageChunkSize - 2;
  std::array<std::uint8_t, kEndOfPageChunkSize> chunk{};
  std::memcpy(chunk.data(), bytes, chunk.size());
  return chunk;
}

std::vector<Code> runCodes(Colour colour, int length) {
  std::vector<Code> result;
  while (length > kMaxMakeUpRun) {
    result.push_back(makeUpCodes(colour)[kMaxMakeUpRun / 64 - 1]);
    length -= kMaxMakeUpRun;
  }
  if (length >= 64) {
    result.push_back(makeUpCodes(colour)[length / 64 - 1]);
  }
  result.push_back(terminatingCodes(colour)[length & 63]);
  return result;
}

}  // namespace apf::mh
