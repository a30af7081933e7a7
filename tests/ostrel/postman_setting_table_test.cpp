// The one table of the post-man's settings.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ostrel/postman_settings.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::readText;
using testsupport::TempDir;

TEST(PostManSettingTableTest, NamesEverySettingOnceAndWritesEachBack) {
  std::set<std::string> names;
  for (const PostManSettingEntry& entry : postManSettingTable()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_TRUE(entry.writtenBack) << entry.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"SmtpServer", "LOGINID", "SearchPath", "MaxMailMinutes",
                                          "TransferLog", "MaxMailBytes", "SmtpSecurity", "SmtpUser",
                                          "SmtpPassword", "SmtpCAFile", "CodePage", "MailFrom",
                                          "AutoSearch"}));
}

TEST(PostManSettingTableTest, AFreshKeyIsWrittenInTheTablesOrder) {
  TempDir dir;
  const platform::Registry registry{dir.path() + "registry"};
  ASSERT_TRUE(savePostManSettings(registry, PostManSettings()));
  const std::string text = readText(registry.keyFile(kOstrelKey).string());
  std::size_t last = 0;
  for (const PostManSettingEntry& entry : postManSettingTable()) {
    const std::size_t at = text.find("\"" + std::string(entry.name) + "\"=");
    ASSERT_NE(at, std::string::npos) << entry.name << " in\n" << text;
    EXPECT_GT(at, last) << entry.name << " in\n" << text;
    last = at;
  }
}

TEST(PostManSettingTableTest, AnEmptyCodePageReadsAsTheDefault) {
  TempDir dir;
  const platform::Registry registry{dir.path() + "registry"};
  registry.openKey(kOstrelKey, true)->writeString("CodePage", "");
  EXPECT_EQ(loadPostManSettings(registry).codePage, "UTF-8");
}

}  // namespace
