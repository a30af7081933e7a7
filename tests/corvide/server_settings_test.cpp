#include "corvide/server_settings.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

using testsupport::TempDir;

namespace {

class ServerSettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  platform::Registry registry{dir.path() + "registry"};
};

TEST_F(ServerSettingsTest, EmptyRegistryKeepsInitialStateAndDefaultsFillIn) {
  ServerSettings settings;
  ConverterTable table;
  loadSettings(registry, settings, table);
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(settings.suspended) << "a fresh installation starts suspended";
  EXPECT_EQ(settings.retryInterval, 0);
  applyDefaults(settings, "/opt/corvide");
  EXPECT_EQ(settings.workPath, "/opt/corvide/");
  EXPECT_EQ(settings.backupPath, "/opt/corvide/");
  EXPECT_EQ(settings.faxServerIp, "localhost");
  EXPECT_EQ(settings.loginId, "guest");
  EXPECT_EQ(settings.loginPassword, "pomax");
}

TEST_F(ServerSettingsTest, PasswordDefaultsOnlyWithTheLoginName) {
  ServerSettings settings;
  settings.loginId = "ann";
  applyDefaults(settings, "/opt");
  EXPECT_EQ(settings.loginPassword, "");
}

TEST_F(ServerSettingsTest, SaveAndLoadRoundTripInTableOrder) {
  ServerSettings saved;
  saved.workPath = "/srv/fax/work/";
  saved.backupPath = "/srv/fax/backup/";
  saved.faxServerIp = "fax.example";
  saved.loginId = "ann";
  saved.loginPassword = "s\"e\\cret";
  saved.mailAp = "/usr/bin/ostrel";
  saved.retryInterval = 15;
  saved.suspended = false;
  ConverterTable table;
  table.AddFileType("pdf", "/usr/bin/faxprint");
  table.AddFileType("doc", "/usr/bin/faxprint word");
  ASSERT_TRUE(saveSettings(registry, saved, table));

  ServerSettings loaded;
  ConverterTable loadedTable;
  loadSettings(registry, loaded, loadedTable);
  EXPECT_EQ(loaded.workPath, saved.workPath);
  EXPECT_EQ(loaded.backupPath, saved.backupPath);
  EXPECT_EQ(loaded.faxServerIp, saved.faxServerIp);
  EXPECT_EQ(loaded.loginPassword, saved.loginPassword);
  EXPECT_EQ(loaded.mailAp, saved.mailAp);
  EXPECT_EQ(loaded.retryInterval, 15);
  EXPECT_FALSE(loaded.suspended);
  ASSERT_EQ(loadedTable.rows().size(), 2u);
  EXPECT_EQ(loadedTable.rows()[0].fileType, "pdf");
  EXPECT_EQ(loadedTable.rows()[1].program, "/usr/bin/faxprint word");
}

TEST_F(ServerSettingsTest, DeletedRowsVanishAndAnEmptyTableKeepsTheStoredOne) {
  ServerSettings settings;
  ConverterTable table;
  table.AddFileType("pdf", "/a");
  table.AddFileType("txt", "/b");
  ASSERT_TRUE(saveSettings(registry, settings, table));
  table.removeRow(0);
  ASSERT_TRUE(saveSettings(registry, settings, table));
  ConverterTable afterDelete;
  ServerSettings ignored;
  loadSettings(registry, ignored, afterDelete);
  ASSERT_EQ(afterDelete.rows().size(), 1u);
  EXPECT_EQ(afterDelete.rows()[0].fileType, "txt");

  // Emptied table: the stored table stays, yet the settings are still written.
  settings.workPath = "/changed/";
  ASSERT_TRUE(saveSettings(registry, settings, ConverterTable()));
  ConverterTable afterEmpty;
  ServerSettings loaded;
  loadSettings(registry, loaded, afterEmpty);
  EXPECT_EQ(afterEmpty.rows().size(), 1u);
  EXPECT_EQ(loaded.workPath, "/changed/");
}

TEST_F(ServerSettingsTest, HandWrittenRegistryFileIsRead) {
  ServerSettings settings;
  ConverterTable table;
  auto key = registry.openKey(kCorvideKey, true);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->writeString("WORKPATH", "/srv/work"));
  ASSERT_TRUE(key->writeInteger("Suspend", 0));
  loadSettings(registry, settings, table);
  EXPECT_EQ(settings.workPath, "/srv/work") << "used unchanged, no delimiter added";
  EXPECT_FALSE(settings.suspended);
}

TEST(RetryHintTest, ShowsHoursAndMinutes) {
  EXPECT_EQ(retryHint(90), "1 hours 30 minutes");
  EXPECT_EQ(retryHint(1), "0 hours 1 minutes");
  EXPECT_EQ(retryHint(1440), "24 hours 0 minutes");
}

TEST_F(ServerSettingsTest, SetupTakesSettingsOnlyForExistingDirectories) {
  ServerSettings settings;
  settings.workPath = "/old/work/";
  settings.backupPath = "/old/backup/";
  settings.faxServerIp = "old";
  SetupForm form{dir.path() + "missing", dir.path(), "new", "id", "pw", "/mail", 30};
  EXPECT_EQ(applySetup(form, settings), SetupOutcome::Refused);
  EXPECT_EQ(settings.workPath, "/old/work/");

  form.workDirectory = dir.path();
  form.backupDirectory = dir.path() + "missing";
  EXPECT_EQ(applySetup(form, settings), SetupOutcome::WorkPathOnly);
  EXPECT_EQ(settings.workPath, dir.path());
  EXPECT_EQ(settings.faxServerIp, "old");

  form.backupDirectory = dir.path().substr(0, dir.path().size() - 1);
  EXPECT_EQ(applySetup(form, settings), SetupOutcome::Taken);
  EXPECT_EQ(settings.backupPath, dir.path()) << "a trailing delimiter is added";
  EXPECT_EQ(settings.faxServerIp, "new");
  EXPECT_EQ(settings.retryInterval, 30);
  EXPECT_EQ(settings.mailAp, "/mail");
}

}  // namespace
