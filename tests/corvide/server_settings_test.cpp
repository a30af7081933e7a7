/*
 * These tests check how the server's settings and its file-type converter table are loaded from
 * registry key files, filled with defaults, and saved back. The start helper does what the server
 * does at start: load, keep the problems the load reports, then apply defaults for an install
 * folder. Saving at close gets both the values the server started with and the current ones. Only
 * what changed is written, so the administrator's edits, comments and unknown values survive. A
 * value that could not be read is kept out of the settings, named in their unreadable set, and
 * left in the file until Setup supplies a readable folder.
 */
#include "corvide/server_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

namespace {

class ServerSettingsTest : public ::testing::Test {
 protected:
  // This is the file that holds the main settings key inside the test's registry folder.
  // Hand-written tests put their content here.
  std::string corvideFile() const { return registry.keyFile(kCorvideKey).string(); }
  std::string fileTypeFile() const { return registry.keyFile(kFileTypeKey).string(); }
  // The parent folder is created first, because the registry folder may not exist yet when a test
  // writes a key file by hand.
  void writeKeyFile(const std::string& file, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    writeText(file, content);
  }

  // Loads as the server does at start: the settings it runs with and what it started from.
  struct Started {
    // These are the settings after loading and defaults, as the server would run with them.
    ServerSettings settings;
    // This is the converter table as loaded, which becomes the starting point for later saves.
    ConverterTable table;
    std::vector<std::string> problems;
  };
  // The load's stderr is captured and discarded, so expected warnings stay out of the test output.
  Started start() {
    Started started;
    ::testing::internal::CaptureStderr();
    started.problems = loadSettings(registry, started.settings, started.table);
    ::testing::internal::GetCapturedStderr();
    // Defaults are applied after loading, so they only fill what the key did not supply.
    applyDefaults(started.settings, "/opt/corvide");
    return started;
  }

  TempDir dir;
  platform::Registry registry{dir.path() + "registry"};
};

TEST_F(ServerSettingsTest, EmptyRegistryKeepsInitialStateAndDefaultsFillIn) {
  ServerSettings settings;
  ConverterTable table;
  loadSettings(registry, settings, table);
  EXPECT_TRUE(table.empty());
  // Without a stored value, the settings stay suspended and the retry interval stays 0.
  EXPECT_TRUE(settings.suspended) << "a fresh installation starts suspended";
  EXPECT_EQ(settings.retryInterval, 0);
  applyDefaults(settings, "/opt/corvide");
  // Both folders fall back to the install folder, with a trailing delimiter added.
  EXPECT_EQ(settings.workPath, "/opt/corvide/");
  EXPECT_EQ(settings.backupPath, "/opt/corvide/");
  EXPECT_EQ(settings.faxServerIp, "localhost");
  EXPECT_EQ(settings.loginId, "guest");
  EXPECT_EQ(settings.loginPassword, "pomax");
}

// The password default goes with the default login name only. An explicitly set login leaves the
// password empty.
TEST_F(ServerSettingsTest, PasswordDefaultsOnlyWithTheLoginName) {
  ServerSettings settings;
  settings.loginId = "ann";
  applyDefaults(settings, "/opt");
  EXPECT_EQ(settings.loginPassword, "");
}

// Every value here differs from what a load would produce without reading it, so a match proves
// the value was stored and read back.
TEST_F(ServerSettingsTest, SaveAndLoadRoundTripInTableOrder) {
  ServerSettings saved;
  saved.workPath = "/srv/fax/work/";
  saved.backupPath = "/srv/fax/backup/";
  saved.faxServerIp = "fax.example";
  saved.loginId = "ann";
  // The quote and the backslash must survive escaping in the key file.
  saved.loginPassword = "s\"e\\cret";
  saved.mailAp = "/usr/bin/ostrel";
  saved.retryInterval = 15;
  saved.suspended = false;
  // None of these is a value a load would have without reading it.
  saved.maxFailTimes = 3;
  saved.maxSendMinutes = 45;
  saved.notifyAp = "/usr/local/bin/notify job";
  saved.transferLog = "/var/log/fax transfer.log";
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
  EXPECT_EQ(loaded.loginId, saved.loginId);
  EXPECT_EQ(loaded.loginPassword, saved.loginPassword);
  EXPECT_EQ(loaded.mailAp, saved.mailAp);
  EXPECT_EQ(loaded.retryInterval, 15);
  EXPECT_FALSE(loaded.suspended);
  EXPECT_EQ(loaded.maxFailTimes, 3);
  EXPECT_EQ(loaded.maxSendMinutes, 45);
  EXPECT_EQ(loaded.notifyAp, saved.notifyAp);
  EXPECT_EQ(loaded.transferLog, saved.transferLog);
  // The rows come back in the order they were added, not sorted by file type.
  ASSERT_EQ(loadedTable.rows().size(), 2u);
  EXPECT_EQ(loadedTable.rows()[0].fileType, "pdf");
  EXPECT_EQ(loadedTable.rows()[0].program, "/usr/bin/faxprint");
  EXPECT_EQ(loadedTable.rows()[1].fileType, "doc");
  EXPECT_EQ(loadedTable.rows()[1].program, "/usr/bin/faxprint word");
}

TEST_F(ServerSettingsTest, DeletedRowsVanishAndAnEmptyTableKeepsTheStoredOne) {
  ServerSettings settings;
  ConverterTable table;
  table.AddFileType("pdf", "/a");
  table.AddFileType("txt", "/b");
  ASSERT_TRUE(saveSettings(registry, settings, table));
  // Removing a row and saving must delete that row's stored value.
  table.removeRow(0);
  ASSERT_TRUE(saveSettings(registry, settings, table));
  ConverterTable afterDelete;
  ServerSettings ignored;
  loadSettings(registry, ignored, afterDelete);
  ASSERT_EQ(afterDelete.rows().size(), 1u);
  EXPECT_EQ(afterDelete.rows()[0].fileType, "txt");

  // Emptied table: the stored table stays, yet the settings are still written.
  settings.workPath = "/changed/";
  // Saving an empty table keeps the stored table of one row, "txt". The settings themselves are
  // still written, as the changed workPath shows.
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
  // Value names are matched regardless of case, so "WORKPATH" and "Suspend" are read.
  ASSERT_TRUE(key->writeString("WORKPATH", "/srv/work"));
  ASSERT_TRUE(key->writeInteger("Suspend", 0));
  loadSettings(registry, settings, table);
  EXPECT_EQ(settings.workPath, "/srv/work") << "used unchanged, no delimiter added";
  EXPECT_FALSE(settings.suspended);
}

// The administrator edits the key file while the server runs. On close, only what the window
// itself changed is written.
TEST_F(ServerSettingsTest, AnEditOfTheRegistryMadeWhileRunningSurvivesTheSaveAtClose) {
  writeKeyFile(corvideFile(),
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n"
               "\"workpath\"=\"/srv/work/\"\n"
               "\"backupPath\"=\"/srv/backup/\"\n"
               "\"FaxServerIp\"=\"fax.example\"\n"
               "\"RetryInterval\"=dword:0000000a\n"
               "\"suspend\"=dword:00000000\n");
  // The start must report no problems. Its settings and table are the baseline that later saves
  // compare against.
  const Started started = start();
  ASSERT_TRUE(started.problems.empty());

  // The administrator edits the file while the server runs...
  writeKeyFile(corvideFile(),
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n"
               "; moved to the new disk\n"
               "\"workpath\"=\"/data/work/\"\n"
               "\"backupPath\"=\"/srv/backup/\"\n"
               "\"FaxServerIp\"=\"fax2.example\"\n"
               "\"RetryInterval\"=dword:0000000a\n"
               "\"suspend\"=dword:00000000\n"
               "\"KeepDays\"=dword:0000001e\n");
  // ...and the window changes the retry interval and suspends.
  ServerSettings settings = started.settings;
  // The window changes two values: the retry interval from 10 to 25, and suspend.
  settings.retryInterval = 25;
  settings.suspended = true;
  // The edited workpath and FaxServerIp were not changed by the window, so the save keeps them.
  ASSERT_TRUE(
      saveChangedSettings(registry, started.settings, started.table, settings, started.table));

  ServerSettings reloaded;
  ConverterTable ignored;
  loadSettings(registry, reloaded, ignored);
  EXPECT_EQ(reloaded.workPath, "/data/work/");
  EXPECT_EQ(reloaded.faxServerIp, "fax2.example");
  EXPECT_EQ(reloaded.retryInterval, 25);
  EXPECT_TRUE(reloaded.suspended);
  // Values the key lacked are stored with what the server ran with.
  EXPECT_EQ(reloaded.loginId, "guest");
  EXPECT_EQ(reloaded.maxSendMinutes, 120);
  const std::string text = readText(corvideFile());
  // The administrator's comment stays directly above the line it belongs to, and the unknown
  // KeepDays value is kept.
  EXPECT_NE(text.find("; moved to the new disk\n\"workpath\"=\"/data/work/\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"KeepDays\"=dword:0000001e\n"), std::string::npos) << text;

  // A second close with nothing changed leaves the file byte for byte.
  const Started again = start();
  // Saving with the start values unchanged must write nothing.
  ASSERT_TRUE(
      saveChangedSettings(registry, again.settings, again.table, again.settings, again.table));
  EXPECT_EQ(readText(corvideFile()), text);
}

// A table equal to the one loaded at start leaves the file alone, even though the administrator
// has since edited it. Any change in the window writes the whole window table instead.
TEST_F(ServerSettingsTest, TheConverterTableIsWrittenOnlyWhenTheWindowChangedIt) {
  writeKeyFile(fileTypeFile(),
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide\\FileType]\n"
               "\"pdf\"=\"/usr/bin/faxprint\"\n");
  const Started started = start();
  const std::string edited =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide\\FileType]\n"
      "\"pdf\"=\"/usr/local/bin/faxprint\"\n"
      "\"tif\"=\"/usr/bin/faxprint\"\n";
  writeKeyFile(fileTypeFile(), edited);
  ASSERT_TRUE(saveChangedSettings(registry, started.settings, started.table, started.settings,
                                  started.table));
  EXPECT_EQ(readText(fileTypeFile()), edited);

  struct Change {
    const char* what;
    std::function<void(ConverterTable&)> apply;
    std::vector<std::string> stored;
  };
  // The "tif" row that exists only in the edited file disappears once the window's table is
  // written. Adding "PDF" replaces the "pdf" row, so the file type is matched regardless of case
  // and takes the new spelling.
  const Change changes[] = {
      {"a row added", [](ConverterTable& t) { t.AddFileType("txt", "/t"); }, {"pdf", "txt"}},
      {"a program changed", [](ConverterTable& t) { t.AddFileType("pdf", "/p"); }, {"pdf"}},
      {"a type respelled",
       [](ConverterTable& t) { t.AddFileType("PDF", "/usr/bin/faxprint"); },
       {"PDF"}},
  };
  for (const Change& change : changes) {
    // The edited file is restored before each case, so every case starts from the same stored
    // state.
    writeKeyFile(fileTypeFile(), edited);
    ConverterTable table = started.table;
    change.apply(table);
    ASSERT_TRUE(
        saveChangedSettings(registry, started.settings, started.table, started.settings, table))
        << change.what;
    EXPECT_EQ(registry.openKey(kFileTypeKey, false)->valueNames(), change.stored) << change.what;
  }
}

TEST_F(ServerSettingsTest, AnUnreadableFolderGetsNoDefaultAndIsNeverWrittenOver) {
  const std::string header = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n";
  const struct {
    const char* what;
    std::string content;
    const char* value;
    const char* reason;
  } cases[] = {
      {"a missing closing quote",
       header + "\"backupPath\"=\"/srv/b/\"\n\"workpath\"=\"/srv/work/\n\"suspend\"=dword:0\n",
       "workpath", "line 3"},
      {"a number for a folder",
       header + "\"workpath\"=\"/srv/w/\"\n\"backupPath\"=dword:00000001\n\"suspend\"=dword:0\n",
       "backupPath", "not a text"},
      {"a bad escape", header + "\"BACKUPPATH\"=\"C:\\fax\"\n\"workpath\"=\"/srv/w/\"\n",
       "backupPath", "line 2"},
  };
  for (const auto& c : cases) {
    writeKeyFile(corvideFile(), c.content);
    Started started = start();
    // Each case must report exactly one problem, naming both the value and the reason.
    ASSERT_EQ(started.problems.size(), 1u) << c.what;
    EXPECT_NE(started.problems[0].find(c.value), std::string::npos) << started.problems[0];
    EXPECT_NE(started.problems[0].find(c.reason), std::string::npos) << started.problems[0];
    const std::string why = unreadableFolders(started.settings);
    EXPECT_NE(why.find(std::string("\"") + c.value + "\""), std::string::npos) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    // The unreadable folder stays empty instead of taking the install-folder default.
    const std::string& folder = std::string(c.value) == "workpath" ? started.settings.workPath
                                                                   : started.settings.backupPath;
    EXPECT_EQ(folder, "") << c.what << ": the program's folder must not stand in";

    // Closing (even after other changes) leaves the value's line for the administrator.
    ServerSettings changed = started.settings;
    changed.faxServerIp = "other.example";
    // Another change is saved, yet the unreadable line must remain, so the value is still
    // unreadable after a reload while the other change does take effect.
    ASSERT_TRUE(
        saveChangedSettings(registry, started.settings, started.table, changed, started.table));
    ServerSettings reloaded;
    ConverterTable ignored;
    ::testing::internal::CaptureStderr();
    loadSettings(registry, reloaded, ignored);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reloaded.unreadable.contains(c.value)) << c.what << "\n" << readText(corvideFile());
    EXPECT_EQ(reloaded.faxServerIp, "other.example");

    // A folder chosen on the Setup page takes its place.
    SetupForm form{dir.path(), dir.path(), "", "", "", "", 1};
    ASSERT_EQ(applySetup(form, changed), SetupOutcome::Taken);
    EXPECT_EQ(unreadableFolders(changed), "");
    // Once the folders are readable, the save writes them over the broken line, and the reload
    // finds nothing unreadable.
    ASSERT_TRUE(
        saveChangedSettings(registry, started.settings, started.table, changed, started.table));
    ServerSettings fixed;
    loadSettings(registry, fixed, ignored);
    EXPECT_TRUE(fixed.unreadable.empty()) << c.what << "\n" << readText(corvideFile());
    EXPECT_EQ(fixed.workPath, dir.path());
    EXPECT_EQ(fixed.backupPath, dir.path());
  }
}

TEST_F(ServerSettingsTest, ARefusedKeyFileLeavesEverythingUnreadAndUntouched) {
  std::filesystem::create_directories(std::filesystem::path(corvideFile()).parent_path());
  // The key file is made a FIFO.
  ASSERT_EQ(::mkfifo(corvideFile().c_str(), 0600), 0);
  Started started = start();
  // Loading reports one problem that names the FIFO, and neither folder is set.
  ASSERT_EQ(started.problems.size(), 1u);
  EXPECT_NE(started.problems[0].find("a FIFO"), std::string::npos) << started.problems[0];
  EXPECT_EQ(started.settings.workPath, "");
  EXPECT_EQ(started.settings.backupPath, "");
  EXPECT_NE(unreadableFolders(started.settings).find("a FIFO"), std::string::npos);
  const auto saved = saveChangedSettings(registry, started.settings, started.table,
                                         started.settings, started.table);
  // Saving fails with the same reason, and the FIFO is left in place.
  EXPECT_FALSE(saved.ok());
  EXPECT_NE(saved.message().find("a FIFO"), std::string::npos) << saved.message();
  EXPECT_TRUE(std::filesystem::is_fifo(corvideFile()));
}

TEST(RetryHintTest, ShowsHoursAndMinutes) {
  // The minutes are split into hours and remaining minutes. For example, 90 gives 1 and 30, and
  // 1440 gives 24 hours rather than days. The words stay plural even for 1.
  EXPECT_EQ(retryHint(90), "1 hours 30 minutes");
  EXPECT_EQ(retryHint(1), "0 hours 1 minutes");
  EXPECT_EQ(retryHint(1440), "24 hours 0 minutes");
}

TEST_F(ServerSettingsTest, SetupTakesSettingsOnlyForExistingDirectories) {
  ServerSettings settings;
  settings.workPath = "/old/work/";
  settings.backupPath = "/old/backup/";
  settings.faxServerIp = "old";
  // The form's fields are, in order: work folder, backup folder, fax server address, login,
  // password, mail program and retry interval.
  SetupForm form{dir.path() + "missing", dir.path(), "new", "id", "pw", "/mail", 30};
  // With the work folder missing, nothing is taken.
  EXPECT_EQ(applySetup(form, settings), SetupOutcome::Refused);
  EXPECT_EQ(settings.workPath, "/old/work/");

  form.workDirectory = dir.path();
  form.backupDirectory = dir.path() + "missing";
  // With the work folder present but the backup folder missing, only the work folder is taken. The
  // fax server address stays "old".
  EXPECT_EQ(applySetup(form, settings), SetupOutcome::WorkPathOnly);
  EXPECT_EQ(settings.workPath, dir.path());
  EXPECT_EQ(settings.faxServerIp, "old");

  // The backup folder is given without its trailing delimiter. Since it exists, every field is
  // taken and the delimiter is added.
  form.backupDirectory = dir.path().substr(0, dir.path().size() - 1);
  EXPECT_EQ(applySetup(form, settings), SetupOutcome::Taken);
  EXPECT_EQ(settings.backupPath, dir.path()) << "a trailing delimiter is added";
  EXPECT_EQ(settings.faxServerIp, "new");
  EXPECT_EQ(settings.retryInterval, 30);
  EXPECT_EQ(settings.mailAp, "/mail");
}

}  // namespace
