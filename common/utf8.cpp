/*
 * Validates UTF-8 one sequence at a time. leadOf gives a lead byte's length and the allowed range
 * of the second byte, and sequenceLength checks the remaining bytes, returning 0 for a bad or cut
 * sequence. isValid, makeValid and cutPoint all walk the text through sequenceLength, so they
 * share one definition of a character.
 */
#include "common/utf8.h"

namespace utf8 {
namespace {

// The bounds of a sequence's second byte, which is where overlong forms, surrogates and
// code points above U+10FFFF show; every later byte is a plain continuation byte.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead leadOf(unsigned char first) {
  if (first >= 0xC2 && first <= 0xDF) {
    return {2, 0x80, 0xBF};
  }
  // E0 needs at least A0, since E0 80 80 would be an overlong form of a code point below U+0800.
  // ED allows at most 9F, which keeps out the surrogates U+D800 to U+DFFF.
  if (first >= 0xE0 && first <= 0xEF) {
    return {3, static_cast<unsigned char>(first == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(first == 0xED ? 0x9F : 0xBF)};
  }
  // F0 needs at least 90 to rule out overlong forms, and F4 allows at most 8F so nothing passes
  // U+10FFFF.
  if (first >= 0xF0 && first <= 0xF4) {
    return {4, static_cast<unsigned char>(first == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(first == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};  // a continuation byte, C0, C1 or F5 and above start nothing
}

}  // namespace

std::size_t sequenceLength(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return 0;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (byte(at) < 0x80) {
    return 1;
  }
  const Lead lead = leadOf(byte(at));
  // at is below size here, so the subtraction cannot wrap. A sequence running past the end counts
  // as cut.
  if (lead.length == 0 || text.size() - at < lead.length) {
    return 0;
  }
  if (byte(at + 1) < lead.low || byte(at + 1) > lead.high) {
    return 0;
  }
  for (std::size_t i = 2; i < lead.length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
      return 0;
    }
  }
  return lead.length;
}

bool isValid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequenceLength(text, at);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

std::string makeValid(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequenceLength(text, at);
    // Only the one byte is replaced before the scan resumes at the next byte. A cut "\xE2\x82"
    // therefore gives two U+FFFD, because 0x82 alone starts nothing either.
    if (length == 0) {
      valid += kReplacement;
      ++at;
      continue;
    }
    valid.append(text, at, length);
    at += length;
  }
  return valid;
}

std::size_t cutPoint(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return text.size();
  }
  // Backs up over continuation bytes to the lead byte, which becomes the first byte dropped:
  // cutting "é" (C3 A9) at 1 gives 0. The whole text is validated on every call.
  if (isValid(text)) {
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
      --at;
    }
  }
  return at;
}

}  // namespace utf8
