#include "platform/paths.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::paths;

TEST(PathsTest, SplitsPathsLikeTheTicketsUseThem) {
  struct Case {
    const char* path;
    const char* name;
    const char* dir;
    const char* ext;
  };
  const Case cases[] = {
      {"/srv/fax/work/job 1.ini", "job 1.ini", "/srv/fax/work/", ".ini"},
      {"report.pdf", "report.pdf", "", ".pdf"},
      {"/srv/fax/work/", "", "/srv/fax/work/", ""},
      {"/srv/fax.d/noext", "noext", "/srv/fax.d/", ""},
      {"a.tar.gz", "a.tar.gz", "", ".gz"},
      {"C:\\project\\Tessaly\\123.ini", "C:\\project\\Tessaly\\123.ini", "", ".ini"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractFileName(c.path), c.name) << c.path;
    EXPECT_EQ(extractFilePath(c.path), c.dir) << c.path;
    EXPECT_EQ(extractFileExt(c.path), c.ext) << c.path;
  }
}

TEST(PathsTest, ChangesOnlyTheExtensionOfTheFileName) {
  EXPECT_EQ(changeFileExt("/w/job.ini", ".apf"), "/w/job.apf");
  EXPECT_EQ(changeFileExt("/w/job.ini", ""), "/w/job");
  EXPECT_EQ(changeFileExt("/w.d/job", ".apf"), "/w.d/job.apf");
}

TEST(PathsTest, TrailingDelimiters) {
  EXPECT_EQ(includeTrailingDelimiter("/w"), "/w/");
  EXPECT_EQ(includeTrailingDelimiter("/w/"), "/w/");
  EXPECT_EQ(excludeTrailingDelimiter("/w//"), "/w");
  EXPECT_EQ(excludeTrailingDelimiter("/"), "/");
}

TEST(PathsTest, CaseInsensitiveComparisonIsAsciiOnly) {
  EXPECT_TRUE(equalsIgnoreCase(".INI", ".ini"));
  EXPECT_FALSE(equalsIgnoreCase(".ini", ".inix"));
  EXPECT_TRUE(containsIgnoreCase("Hello World", "WORLD"));
  EXPECT_FALSE(equalsIgnoreCase("\xC4", "\xE4"));
}

}  // namespace
