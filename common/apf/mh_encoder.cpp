/*
 * Encodes bitmap rows, one bit per pixel with the first pixel in each byte's top bit and 1 meaning
 * black, into codes for alternating white and black runs. A row chunk holds a two-byte
 * little-endian byte count and then the codes, which BitWriter packs least significant bit first.
 * findChange finds where each run ends, 64 pixels at a time.
 */
#include "common/apf/mh_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace apf::mh {
namespace {

// Collects LSB-first codes and stores them four bytes at a time.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}

  void put(Code code) {
    // Each put assumes fewer than 32 bits pending, which the flush below keeps true for codes of
    // up to 32 bits.
    buffer_ |= static_cast<std::uint64_t>(code.bits) << filled_;
    filled_ += code.length;
    if (filled_ >= 32) {
      for (int i = 0; i < 4; ++i) {
        out_[i] = static_cast<std::uint8_t>(buffer_ >> (8 * i));
      }
      out_ += 4;
      written_ += 4;
      buffer_ >>= 32;
      filled_ -= 32;
    }
  }

  std::size_t bitCount() const { return written_ * 8 + static_cast<std::size_t>(filled_); }

  // Stores the rest, the last byte completed with 0 bits; returns the bytes stored in all.
  std::size_t finish() {
    // Example: 13 pending bits store two bytes.
    for (int i = 0; i * 8 < filled_; ++i) {
      *out_++ = static_cast<std::uint8_t>(buffer_ >> (8 * i));
      ++written_;
    }
    filled_ = 0;
    buffer_ = 0;
    return written_;
  }

 private:
  std::uint8_t* out_;
  std::uint64_t buffer_ = 0;
  int filled_ = 0;
  std::size_t written_ = 0;
};

std::uint64_t loadBigEndian64(const std::uint8_t* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  // Made big-endian so the first pixel lands in bit 63, where count-leading-zeros finds it.
  if constexpr (std::endian::native == std::endian::little) {
    value = __builtin_bswap64(value);
  }
  return value;
}

// The first pixel at or after pos whose colour differs from colour, or width. The row
// has at least eight readable bytes past its last pixel.
int findChange(const std::uint8_t* row, int pos, int width, int colour) {
  const std::uint64_t invert = colour != 0 ? ~std::uint64_t{0} : 0;
  while (pos < width) {
    const int bit = pos & 7;
    // Pixels of the current colour become 0 and the shift drops those before pos. Example: pos 10
    // loads from byte 1, shifts by 2, and 5 leading zeros put the change at 15.
    const std::uint64_t pixels = (loadBigEndian64(row + (pos >> 3)) ^ invert) << bit;
    if (pixels != 0) {
      return std::min(pos + __builtin_clzll(pixels), width);
    }
    pos += 64 - bit;
  }
  return width;
}

}  // namespace

std::size_t encodeRowChunk(const std::uint8_t* row, int width, std::uint8_t* out) {
  const int rowBytes = (width + 7) / 8;
  // Gives findChange its eight readable bytes past the row. The mask makes unused bits white: for
  // width 1003 it keeps 0xE0 of byte 125.
  std::uint8_t padded[kMaxRowWidth / 8 + 8] = {};
  std::memcpy(padded, row, static_cast<std::size_t>(rowBytes));
  if ((width & 7) != 0) {
    padded[rowBytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - (width & 7)));
  }

  const Code* terminating[2] = {terminatingCodes(Colour::White).data(),
                                terminatingCodes(Colour::Black).data()};
  const Code* makeUp[2] = {makeUpCodes(Colour::White).data(), makeUpCodes(Colour::Black).data()};

  BitWriter writer(out + 2);
  writer.put(kEol16);
  int colour = 0;
  for (int pos = 0; pos < width; colour ^= 1) {
    // A row that begins black starts with a white run of length 0.
    const int next = findChange(padded, pos, width, colour);
    const int run = next - pos;
    if (run >= 64) {
      // A row is at most 2048 pixels, so one make-up code is enough.
      writer.put(makeUp[colour][run / 64 - 1]);
    }
    writer.put(terminating[colour][run & 63]);
    pos = next;
  }
  // The bit total is rounded down plus two bytes and zero-filled past what finish stored: 100 bits
  // give 14, with 13 bytes stored.
  const std::size_t count = writer.bitCount() / 8 + 2;
  const std::size_t stored = writer.finish();
  std::memset(out + 2 + stored, 0, count - stored);
  out[0] = static_cast<std::uint8_t>(count);
  out[1] = static_cast<std::uint8_t>(count >> 8);
  return count + 2;
}

std::array<std::uint8_t, kEndOfPageChunkSize> endOfPageChunk() {
  std::array<std::uint8_t, kEndOfPageChunkSize> chunk{};
  BitWriter writer(chunk.data() + 2);
  writer.put(kEol16);
  for (int i = 0; i < 6; ++i) {
    writer.put(kEol);
  }
  writer.put(Code{0, 8});
  writer.finish();
  // Only the count's low byte is set; the high byte stays 0.
  chunk[0] = kEndOfPageChunkSize - 2;
  return chunk;
}

std::vector<Code> runCodes(Colour colour, int length) {
  std::vector<Code> result;
  // Example: kMaxMakeUpRun + 70 gives the largest make-up code, the 64 make-up code and
  // terminating code 6.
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
