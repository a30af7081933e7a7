#include "common/journal_text.h"

#include <gtest/gtest.h>

namespace {

TEST(JournalText, EveryTextStaysOneLineAndEscapesStayReadable) {
  const std::pair<std::string, std::string> cases[] = {
      {"Held /work/a.ini: missing", "Held /work/a.ini: missing"},
      {"name\nforged line", "name\\nforged line"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"a\\nb", "a\\\\nb"},  // a written backslash cannot pass for an escape
      {std::string("\x1b[31mred\x7f", 9), "\\x1b[31mred\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},  // UTF-8 passes as it is
  };
  for (const auto& [text, line] : cases) {
    EXPECT_EQ(journalText(text), line);
  }
}

}  // namespace
