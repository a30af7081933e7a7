// Ticket texts in the producer's code page, decoded for drawing and for mail headers.
#include "common/code_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An empty code page is read as UTF-8. In windows-1252, 0x96 and 0x80 are the en dash and the euro
// sign; 0xA4 is the euro sign in ISO-8859-15 but the currency sign in ISO-8859-1.
TEST(CodePage, TicketTextsAreDecodedIntoUtf8) {
  struct Case {
    std::string codePage;
    std::string bytes;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {"UTF-8",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "Grüße"},
      {"", "Zo\xC3\xAB", "Zoë"},
      {"windows-1252",
       "Gr\xFC\xDF"
       "e aus K\xF6ln \x96 5 \x80",
       "Grüße aus Köln – 5 €"},
      {"ISO-8859-15", "5 \xA4", "5 €"},
      {"ISO-8859-1", "5 \xA4", "5 ¤"},
      {"CP1251", "\xC6\xE8\xE7\xED\xFC", "Жизнь"},
      {"BIG5", "\xA4\xA4\xA4\xE5", "中文"},
      {"UTF-8", "plain ASCII", "plain ASCII"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(codepage::known(c.codePage)) << c.codePage;
    EXPECT_EQ(codepage::toUtf8(c.bytes, c.codePage), c.utf8) << c.codePage;
  }
}

// Nothing invalid passes through raw and nothing crashes: each bad byte becomes U+FFFD.
TEST(CodePage, InvalidBytesBecomeReplacementCharacters) {
  // U+FFFD encoded in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(codepage::toUtf8("a\xFF"
                             "b",
                             "UTF-8"),
            "a" + r + "b");
  // A lead byte cut off at the end, and an encoded surrogate below, also turn into the replacement
  // character.
  EXPECT_EQ(codepage::toUtf8("cut \xC3", "UTF-8"), "cut " + r);
  EXPECT_EQ(codepage::toUtf8("\xED\xA0\x80x", "UTF-8").substr(0, 3), r);
  // 0x81 is no character of windows-1252.
  EXPECT_EQ(codepage::toUtf8("a\x81"
                             "b",
                             "windows-1252"),
            "a" + r + "b");
  // The first BIG5 pair decodes, and the lone lead byte left over becomes one replacement
  // character.
  EXPECT_EQ(codepage::toUtf8("\xA4\xA4\xA4", "BIG5"), "中" + r);
  EXPECT_FALSE(codepage::known("no-such-page"));
  // An unknown page keeps ASCII and replaces each other byte.
  EXPECT_EQ(codepage::toUtf8("ok \xE9", "no-such-page"), "ok " + r);
  std::string all;
  for (int byte = 0; byte < 256; ++byte) {
    all += static_cast<char>(byte);
  }
  // Every byte value, the whole run appended to itself, must decode through each page without
  // throwing and give some output.
  for (const char* page : {"UTF-8", "windows-1252", "ISO-8859-15", "BIG5", "SHIFT_JIS"}) {
    const std::string decoded = codepage::toUtf8(all + all, page);
    EXPECT_FALSE(decoded.empty()) << page;
  }
}

}  // namespace
