// What the server publishes for clerks, and how their tools find it.
#include "corvide/clerk_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

using testsupport::readText;
using testsupport::TempDir;

namespace {

// Returns only the permission bits of the path (07777 keeps setuid, setgid and sticky too); if
// stat fails the test records a failure and the zeroed struct yields 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Each test starts with the server's own key already saved under a private registry folder in a
// fresh temporary directory, password included, so publishing has a full source to copy from.
class ClerkSettingsTest : public ::testing::Test {
 protected:
  ClerkSettingsTest() {
    settings.workPath = "/srv/fax/work/";
    settings.backupPath = "/srv/fax/backup/";
    settings.loginId = "gateway";
    // A distinctive password, so the tests can search the published text for it and prove it was
    // left out.
    settings.loginPassword = "very secret";
    settings.retryInterval = 15;
    settings.maxFailTimes = 7;
    settings.suspended = false;
    settings.transferLog = "/srv/fax/transfer.log";
    ConverterTable table;
    // saveSettings writes the server's key, which the tests below compare against the published
    // copy and later delete to act as a clerk.
    EXPECT_TRUE(saveSettings(registry, settings, table));
  }

  // Declared in this order on purpose: members are built top to bottom, root needs dir and
  // registry needs root.
  TempDir dir;
  std::string root = dir.path() + "registry";
  platform::Registry registry{root};
  ServerSettings settings;
};

TEST_F(ClerkSettingsTest, PublishesWhatToolsNeedWithoutThePasswordForTheGroupOnly) {
  ::chmod(root.c_str(), 0700);
  ASSERT_TRUE(clerk_settings::publish(registry, settings));
  const std::filesystem::path tree = clerk_settings::treeRoot(root);
  const std::filesystem::path key = platform::Registry(tree).keyFile(kCorvideKey);
  const std::string text = readText(key.string());
  EXPECT_NE(text.find("\"workpath\"=\"/srv/fax/work/\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"RetryInterval\"=dword:0000000f"), std::string::npos) << text;
  EXPECT_EQ(text.find("very secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("LoginPassword"), std::string::npos) << text;
  EXPECT_EQ(modeOf(key), 0640u);
  // Walks up from the key's folder and stops below the tree root's parent, so every folder of the
  // published tree, the tree root included, must be 0750: the group may enter and read but not
  // write.
  for (auto folder = key.parent_path(); folder != tree.parent_path();
       folder = folder.parent_path()) {
    EXPECT_EQ(modeOf(folder), 0750u) << folder;
  }
  EXPECT_EQ(modeOf(root), 0750u) << "the group passes the registry folder";
  // The server's own keys stay private.
  EXPECT_EQ(modeOf(registry.keyFile(kCorvideKey)), 0600u);
  EXPECT_EQ(modeOf(std::filesystem::path(root) / "HKEY_LOCAL_MACHINE"), 0700u);
}

TEST_F(ClerkSettingsTest, ToolsReadTheServersKeyWhenTheyMayElseThePublishedCopy) {
  ASSERT_TRUE(clerk_settings::publish(registry, settings));
  {
    // Only inside this block does the variable point the tools at the test registry, so the second
    // ScopedEnv below starts from a clean state.
    testsupport::ScopedEnv env("VANTREL_REGISTRY_DIR", root);
    ServerSettings seen;
    clerk_settings::loadForTools(seen);
    EXPECT_EQ(seen.loginPassword, "very secret") << "the server's own key, read in full";
  }
  // A clerk's view: the server's key is out of reach, only the published copy is there.
  std::filesystem::remove_all(std::filesystem::path(root) / "HKEY_LOCAL_MACHINE");
  testsupport::ScopedEnv env("VANTREL_REGISTRY_DIR", root);
  ServerSettings seen;
  EXPECT_TRUE(clerk_settings::loadForTools(seen).empty());
  EXPECT_EQ(seen.workPath, "/srv/fax/work/");
  EXPECT_EQ(seen.backupPath, "/srv/fax/backup/");
  EXPECT_EQ(seen.retryInterval, 15);
  EXPECT_EQ(seen.maxFailTimes, 7);
  EXPECT_FALSE(seen.suspended);
  EXPECT_TRUE(seen.loginPassword.empty());
}

TEST_F(ClerkSettingsTest, AnUnreadableFolderIsNotPublishedAsAGuess) {
  ASSERT_TRUE(clerk_settings::publish(registry, settings));
  // A value marked unreadable must also remove what an earlier publish wrote, not leave the stale
  // folder behind for the tools.
  settings.unreadable["workpath"] = "line 2 is malformed";
  ASSERT_TRUE(clerk_settings::publish(registry, settings));
  const auto key = platform::Registry(clerk_settings::treeRoot(root)).openKey(kCorvideKey, false);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->valueExists("workpath"));
  EXPECT_TRUE(key->valueExists("backupPath"));
}

}  // namespace
