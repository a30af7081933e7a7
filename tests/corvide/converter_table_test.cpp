#include "corvide/converter_table.h"

#include <gtest/gtest.h>

namespace {

TEST(ConverterTableTest, AddingAnExistingTypeReplacesProgramAndSpelling) {
  ConverterTable table;
  table.AddFileType("doc", "/opt/a");
  table.AddFileType("pdf", "/opt/b");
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
  EXPECT_EQ(table.findForExtension(".txt"), nullptr) << "types are stored without their dot";
  ASSERT_NE(table.findForExtension(".PDF"), nullptr);
  EXPECT_EQ(table.findForExtension(".PDF")->program, "/opt/pdf");
  EXPECT_EQ(table.findForExtension(""), nullptr);
}

TEST(ConverterTableTest, RemovesRowsByPositionAndIgnoresBadPositions) {
  ConverterTable table;
  table.AddFileType("a", "1");
  table.AddFileType("b", "2");
  table.removeRow(5);
  table.removeRow(0);
  ASSERT_EQ(table.rows().size(), 1u);
  EXPECT_EQ(table.rows()[0].fileType, "b");
}

}  // namespace
