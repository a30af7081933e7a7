#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The one reading of UTF-8 for every text the gateway checks, cuts or repairs: the strict
// one, so an overlong form, a surrogate, a code point above U+10FFFF or a cut sequence never
// counts as a character and cannot slip past a check in disguise.
namespace utf8 {

// U+FFFD, what a byte that starts no valid sequence becomes.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length (1 to 4) of the valid sequence that starts at text[at], or 0 when none does
// (at past the end included).
std::size_t sequenceLength(std::string_view text, std::size_t at);

bool isValid(std::string_view text);

// The text as valid UTF-8: each byte that starts no valid sequence becomes U+FFFD.
std::string makeValid(std::string_view text);

// Where to cut the text to keep at most `at` bytes: in valid UTF-8 never inside a
// character; text that is not UTF-8 has no characters to keep whole and is cut at the byte.
std::size_t cutPoint(std::string_view text, std::size_t at);

}  // namespace utf8
