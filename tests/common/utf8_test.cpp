/*
 * Pins the strict UTF-8 rules of utf8 and their use by codepage. One table serves two tests. It
 * gives for each byte string the length of the sequence at offset 0, which is 0 when none starts
 * there, and the text makeValid must return. Overlong forms, surrogates, values above the highest
 * code point, cut sequences and ASCII inside a sequence are all rejected. In the table each
 * rejected byte becomes one R. Other tests measure sequences at an offset, check that cutPoint
 * keeps characters of valid text whole, and convert to and from named code pages.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "common/code_page.h"

namespace {

// The replacement as a string, so expected texts can be built by concatenation.
const std::string R(utf8::kReplacement);

struct Case {
  const char* what;
  std::string bytes;
  std::size_t firstLength;  // of the sequence at the start; 0 for none
  std::string repaired;     // makeValid's result
};

const Case kCases[] = {
    {"empty", "", 0, ""},
    {"ASCII", "abc", 1, "abc"},
    {"NUL is a character", std::string("\0x", 2), 1, std::string("\0x", 2)},
    {"2-byte lowest", "\xC2\x80", 2, "\xC2\x80"},
    {"2-byte highest", "\xDF\xBF", 2, "\xDF\xBF"},
    {"overlong 2-byte NUL", "\xC0\x80", 0, R + R},
    {"overlong 2-byte", "\xC1\xBF", 0, R + R},
    {"3-byte lowest", "\xE0\xA0\x80", 3, "\xE0\xA0\x80"},
    {"overlong 3-byte", "\xE0\x80\x80", 0, R + R + R},
    {"overlong 3-byte highest", "\xE0\x9F\xBF", 0, R + R + R},
    {"below the surrogates", "\xED\x9F\xBF", 3, "\xED\x9F\xBF"},
    {"first surrogate", "\xED\xA0\x80", 0, R + R + R},
    {"last surrogate", "\xED\xBF\xBF", 0, R + R + R},
    {"above the surrogates", "\xEE\x80\x80", 3, "\xEE\x80\x80"},
    {"U+FFFF", "\xEF\xBF\xBF", 3, "\xEF\xBF\xBF"},
    {"4-byte lowest", "\xF0\x90\x80\x80", 4, "\xF0\x90\x80\x80"},
    {"overlong 4-byte", "\xF0\x80\x80\x80", 0, R + R + R + R},
    {"overlong 4-byte highest", "\xF0\x8F\xBF\xBF", 0, R + R + R + R},
    {"U+10FFFF, the highest", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
    {"U+110000", "\xF4\x90\x80\x80", 0, R + R + R + R},
    {"lead F5", "\xF5\x80\x80\x80", 0, R + R + R + R},
    {"lead FF", "\xFF", 0, R},
    {"lone continuation", "\x80x", 0, R + "x"},
    {"cut 2-byte", "\xC3", 0, R},
    {"cut 3-byte", "\xE2\x82", 0, R + R},
    {"cut 4-byte", "\xF0\x9F\x98", 0, R + R + R},
    {"cut at the end", "a\xE2\x82", 1, "a" + R + R},
    {"ASCII in a 2-byte", "\xC3(", 0, R + "("},
    {"ASCII in a 3-byte", "\xE2(\xA1", 0, R + "(" + R},
    {"ASCII in a 4-byte", "\xF0\x9F\x98(", 0, R + R + R + "("},
    {"mixed", "J\xC3\xB6rg \xE2\x82\xAC \xF0\x9F\x98\x80", 1,
     "J\xC3\xB6rg \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"Latin-1", "J\xF6rg", 1, "J" + R + "rg"},
};

TEST(Utf8, EdgeCasesAreReadByTheStrictRule) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8::sequenceLength(c.bytes, 0), c.firstLength);
    // isValid must be true exactly when makeValid leaves the bytes unchanged, so the table needs
    // no column of its own for it.
    EXPECT_EQ(utf8::isValid(c.bytes), c.repaired == c.bytes);
    EXPECT_EQ(utf8::makeValid(c.bytes), c.repaired);
    // Whatever comes in, makeValid's result must itself pass isValid.
    EXPECT_TRUE(utf8::isValid(utf8::makeValid(c.bytes)));
  }
}

TEST(Utf8, ASequenceIsMeasuredWhereItStarts) {
  const std::string text = "a\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8::sequenceLength(text, 0), 1u);
  EXPECT_EQ(utf8::sequenceLength(text, 1), 2u);
  // Offset 2 is the second byte of a two-byte character, so no sequence starts there; offsets at
  // or past the end also give 0.
  EXPECT_EQ(utf8::sequenceLength(text, 2), 0u) << "inside a character";
  EXPECT_EQ(utf8::sequenceLength(text, 3), 3u);
  EXPECT_EQ(utf8::sequenceLength(text, 6), 4u);
  EXPECT_EQ(utf8::sequenceLength(text, text.size()), 0u) << "past the end";
  EXPECT_EQ(utf8::sequenceLength(text, text.size() + 5), 0u);
}

// cutPoint(text, at) gives the largest offset not above at that falls between characters. At 4 in
// two three-byte characters it backs off to 3, at 2 to 0, and an at past the end gives the size.
// Text holding any invalid sequence is cut at the byte, so offset 5, inside the last valid
// character, stays 5.
TEST(Utf8, ACutNeverSplitsACharacterOfValidText) {
  struct Cut {
    std::string text;
    std::size_t at;
    std::size_t expected;
  };
  const Cut cuts[] = {
      {"Hello", 10, 5},
      {"Hello", 5, 5},
      {"Hello", 3, 3},
      {"Hello", 0, 0},
      {"J\xC3\xB6rg", 2, 1},  // the two bytes of \xC3\xB6 stay together
      {"J\xC3\xB6rg", 3, 3},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, 3},
      {"\xE2\x82\xAC\xE2\x82\xAC", 2, 0},
      {"\xF0\x9F\x98\x80!", 3, 0},
      {"J\xF6rgen", 2, 2},                  // Latin-1 is cut at the byte
      {"a\xE0\x80\x80\xE2\x82\xAC", 5, 5},  // so is text with an overlong form
  };
  for (const Cut& c : cuts) {
    EXPECT_EQ(utf8::cutPoint(c.text, c.at), c.expected) << c.text << " " << c.at;
  }
}

// Tickets in the UTF-8 code page are decoded by the same rule, whatever the system's
// converters would let through.
TEST(Utf8, TheUtf8CodePageDecodesByTheSameRule) {
  for (const Case& c : kCases) {
    // The empty code page name is decoded by the same rule as the two spellings of UTF-8.
    for (const char* page : {"UTF-8", "utf8", ""}) {
      EXPECT_EQ(codepage::toUtf8(c.bytes, page), c.repaired) << c.what << " in " << page;
    }
  }
}

// Producers write ticket texts in the server's code page; what it lacks becomes '?', and
// what comes back through toUtf8 is the text wherever the code page holds it.
TEST(Utf8, TextIsWrittenInTheCodePage) {
  // A character the code page lacks and a byte that is not valid UTF-8 both become '?'; with an
  // unknown code page every non-ASCII character does, while the UTF-8 page does not write '?' for
  // an invalid byte.
  const struct {
    const char* text;
    const char* page;
    const char* bytes;
  } cases[] = {
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC",
       "UTF-8",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC",
       "ISO-8859-1",
       "Gr\xFC\xDF"
       "e ?"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC",
       "windows-1252",
       "Gr\xFC\xDF"
       "e \x80"},
      {"\xE4\xB8\xAD x", "ISO-8859-1", "? x"},
      {"bad \xFF byte", "ISO-8859-1", "bad ? byte"},
      {"bad \xFF byte", "UTF-8", "bad \xEF\xBF\xBD byte"},
      {"J\xC3\xB6rg", "no-such-code-page", "J?rg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codepage::fromUtf8(c.text, c.page), c.bytes) << c.text << " in " << c.page;
  }
  // A round trip through a code page holding every character of the text gives the text back
  // unchanged.
  EXPECT_EQ(codepage::toUtf8(codepage::fromUtf8("K\xC3\xB6ln", "ISO-8859-15"), "ISO-8859-15"),
            "K\xC3\xB6ln");
}

}  // namespace
