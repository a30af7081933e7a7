/*
 * Unit tests for the table that maps file types to converter programs, and for splitting one
 * converter entry into the program and its arguments. The table keeps one row per type, matching
 * types without regard to case, and looks them up by a dotted extension. The splitter follows
 * shell quoting rules but refuses anything that would need a real shell, and it reports why
 * through its problem string.
 */
#include "corvide/converter_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ConverterTableTest, AddingAnExistingTypeReplacesProgramAndSpelling) {
  ConverterTable table;
  table.AddFileType("doc", "/opt/a");
  table.AddFileType("pdf", "/opt/b");
  // "DOC" matches "doc" without regard to case, so it replaces that row in place at index 0 and
  // takes its spelling and program, and the table still has 2 rows.
  table.AddFileType("DOC", "/opt/c");
  ASSERT_EQ(table.rows().size(), 2u);
  EXPECT_EQ(table.rows()[0].fileType, "DOC");
  EXPECT_EQ(table.rows()[0].program, "/opt/c");
  EXPECT_EQ(table.rows()[1].fileType, "pdf");
}

TEST(ConverterTableTest, MatchesTheExtensionWithADotInFront) {
  ConverterTable table;
  table.AddFileType(".txt", "/opt/dotted");
  table.AddFileType("Pdf", "/opt/pdf");
  // A type added with its dot is not found for that dotted extension, while ".PDF" finds "Pdf"
  // without regard to case, and an empty extension finds nothing.
  EXPECT_EQ(table.findForExtension(".txt"), nullptr) << "types are stored without their dot";
  ASSERT_NE(table.findForExtension(".PDF"), nullptr);
  EXPECT_EQ(table.findForExtension(".PDF")->program, "/opt/pdf");
  EXPECT_EQ(table.findForExtension(""), nullptr);
}

TEST(ConverterTableTest, RemovesRowsByPositionAndIgnoresBadPositions) {
  ConverterTable table;
  table.AddFileType("a", "1");
  table.AddFileType("b", "2");
  // Index 5 is past the 2 rows and changes nothing; removing index 0 leaves "b" as the only row.
  table.removeRow(5);
  table.removeRow(0);
  ASSERT_EQ(table.rows().size(), 1u);
  EXPECT_EQ(table.rows()[0].fileType, "b");
}

// Single quotes keep everything literally; double quotes let \" through but keep the backslash in
// "c\d"; an unquoted backslash escapes the next character; neighbouring quoted parts join into one
// word; empty quotes give empty words; quoted or escaped $, *, > and a bare ~ stay plain text.
TEST(ConverterTableTest, EntriesSplitIntoAProgramAndItsOptionsAsAShellWould) {
  const struct {
    const char* entry;
    std::vector<std::string> words;
  } cases[] = {
      {"/usr/bin/faxprint", {"/usr/bin/faxprint"}},
      {"  /usr/bin/faxprint\t--standard  ", {"/usr/bin/faxprint", "--standard"}},
      {"'/opt/my tools/conv' -x", {"/opt/my tools/conv", "-x"}},
      {R"(/opt/conv "a b" "say \"hi\"" "c\d")", {"/opt/conv", "a b", "say \"hi\"", "c\\d"}},
      {R"(/opt/conv a\ b \'q\' '\n')", {"/opt/conv", "a b", "'q'", "\\n"}},
      {R"(/opt/conv ""  '' x"y"'z')", {"/opt/conv", "", "", "xyz"}},
      {R"(/opt/conv '$HOME' "*.pdf" \> ~)", {"/opt/conv", "$HOME", "*.pdf", ">", "~"}},
  };
  for (const auto& c : cases) {
    std::string problem;
    const auto words = splitConverterEntry(c.entry, problem);
    // ASSERT rather than EXPECT, so a failed split stops before the optional is dereferenced.
    ASSERT_TRUE(words.has_value()) << c.entry << ": " << problem;
    EXPECT_EQ(*words, c.words) << c.entry;
  }
}

TEST(ConverterTableTest, MalformedEntriesSayWhatIsWrong) {
  const struct {
    const char* entry;
    const char* problem;
  } cases[] = {
      {"/opt/conv 'open", "single quote is not closed"},
      {"/opt/conv \"open", "double quote is not closed"},
      {"/opt/conv \"ends \\\"", "double quote is not closed"},
      {"/opt/conv a\\", "lone backslash"},
      {"", "names no program"},
      {"   \t ", "names no program"},
      {"/opt/conv > /tmp/log", "'>' would need a shell"},
      {"/opt/conv | tee", "'|' would need a shell"},
      {"/opt/conv $HOME", "'$' would need a shell"},
      {"/opt/conv `id`", "'`' would need a shell"},
      {"/opt/conv; rm x", "';' would need a shell"},
      {"/opt/conv\nsecond", "line break"},
  };
  for (const auto& c : cases) {
    std::string problem;
    // Each entry must be refused, and the problem must contain the expected phrase; unquoted
    // operators such as > or | are refused rather than passed to the program as words.
    EXPECT_FALSE(splitConverterEntry(c.entry, problem).has_value()) << c.entry;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.entry << ": " << problem;
  }
}

}  // namespace
