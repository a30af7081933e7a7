#include "ostrel/mail/KwUUE.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kLineBytes = 45;
// Lines are made and written a block at a time; the caller's buffer cuts the blocks that
// reach the network, so this only sets how often a stop request is looked at.
constexpr std::size_t kLinesPerBlock = 256;

constexpr char kMimeAlphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value 0 is the backquote, never a space, which mail transports may strip; 1 to 63 are
// 0x21 to 0x5F.
constexpr char kUuAlphabet[65] =
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";

// Two output characters for every 12-bit value: one lookup per half of a 3-byte group.
struct PairTable {
  std::array<std::uint16_t, 4096> pairs{};
  explicit PairTable(const char* alphabet) {
    for (unsigned value = 0; value < 4096; ++value) {
      const auto high = static_cast<unsigned char>(alphabet[value >> 6]);
      const auto low = static_cast<unsigned char>(alphabet[value & 63]);
      // Stored in memory order: first character first.
      const unsigned char bytes[2] = {high, low};
      std::uint16_t pair = 0;
      std::memcpy(&pair, bytes, 2);
      pairs[value] = pair;
    }
  }
};

const PairTable& pairTable(UUMethods method) {
  static const PairTable mime(kMimeAlphabet);
  static const PairTable uu(kUuAlphabet);
  return method == UUMethods::uuMime ? mime : uu;
}

// Encodes one line of n (1..45) bytes at out; returns the characters written, CR LF included.
std::size_t encodeLine(const unsigned char* in, std::size_t n, const char* alphabet,
                       const PairTable& table, bool uuCode, char* out) {
  char* start = out;
  if (uuCode) {
    *out++ = alphabet[n % 64];
  }
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned group = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, &table.pairs[group >> 12], 2);
    std::memcpy(out + 2, &table.pairs[group & 0xFFF], 2);
    out += 4;
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const unsigned b1 = in[i];
    *out++ = alphabet[b1 >> 2];
    *out++ = alphabet[(b1 << 4) & 0x30];
    if (!uuCode) {
      *out++ = '=';
      *out++ = '=';
    }
  } else if (rest == 2) {
    const unsigned b1 = in[i];
    const unsigned b2 = in[i + 1];
    *out++ = alphabet[b1 >> 2];
    *out++ = alphabet[((b1 << 4) & 0x30) | (b2 >> 4)];
    *out++ = alphabet[(b2 << 2) & 0x3C];
    if (!uuCode) {
      *out++ = '=';
    }
  }
  *out++ = '\r';
  *out++ = '\n';
  return static_cast<std::size_t>(out - start);
}

}  // namespace

const char* TKwUUProcessor::Alphabet(UUMethods method) {
  return method == UUMethods::uuMime ? kMimeAlphabet : kUuAlphabet;
}

void TKwUUProcessor::Encode() {
  if (OnBeginEncode) {
    OnBeginEncode(*this);
  }
  struct EndGuard {
    TKwUUProcessor& self;
    ~EndGuard() {
      if (self.OnEndEncode) {
        self.OnEndEncode(self);
      }
    }
  } endGuard{*this};

  const bool uuCode = Method == UUMethods::uuCode;
  const char* alphabet = Alphabet(Method);
  const PairTable& table = pairTable(Method);
  std::vector<unsigned char> in(kLineBytes * kLinesPerBlock);
  // 45 bytes give 60 characters, 61 with the length character, plus CR LF.
  std::vector<char> out(63 * kLinesPerBlock);

  bool stopped = false;
  while (Input != nullptr && Output != nullptr) {
    const std::size_t got = Input->Read(in.data(), in.size());
    if (got == 0) {
      break;
    }
    std::size_t length = 0;
    for (std::size_t offset = 0; offset < got; offset += kLineBytes) {
      const std::size_t n = std::min(kLineBytes, got - offset);
      length += encodeLine(in.data() + offset, n, alphabet, table, uuCode, out.data() + length);
    }
    // Only a handler that runs inside a write can ask to stop, so looking between blocks
    // stops at the same line as looking between lines would.
    if (Aborted) {
      stopped = true;
      break;
    }
    Output->Write(out.data(), length);
    if (got < in.size()) {
      break;
    }
  }
  if (stopped || Output == nullptr) {
    return;
  }
  mail::Pump(PumpEvents);
  if (uuCode) {
    const char endLine[3] = {alphabet[0], '\r', '\n'};
    Output->Write(endLine, sizeof endLine);
  }
}
