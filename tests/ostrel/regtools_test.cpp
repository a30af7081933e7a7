// Tests of ostrel/regtools and the post-man's settings.
#include "ostrel/regtools.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ostrel/postman_settings.h"
#include "platform/winmsg.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::readText;
using testsupport::TempDir;

// Checks the registry helpers and the post-man settings against a registry kept as files under a
// temporary folder. Each test writes through RegWrite*, savePostManSettings or a key object, then
// reads back through the same calls or searches the text of the .reg file that the Ostrel key maps
// to. The fixture's members are built in declaration order, so the temporary folder exists before
// the registry root and keyFile are derived from it. The later tests check the mail time limits
// that come from settings and environment, and the forwarding of a job path to a running instance
// as a copy-data message.
class RegToolsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Keys become folders and files under dir/registry, with the hive name as the top folder, so
  // keyFile is the one file every Ostrel value below ends up in.
  platform::Registry registry{dir.path() + "registry"};
  std::string keyFile = dir.path() + "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Ostrel.reg";
};

TEST_F(RegToolsTest, APathHoldsKeyAndValueName) {
  // Root 0 and HKEY_LOCAL_MACHINE address the same hive, which is why both passes write the one
  // keyFile checked after the loop.
  for (const HKEY root : {HKEY{0}, HKEY_LOCAL_MACHINE}) {
    // The last backslash splits the path: the key is everything before it and "SmtpServer" is the
    // value name.
    ASSERT_TRUE(
        RegWriteString(registry, root, "SOFTWARE\\Vantrel\\Ostrel\\SmtpServer", "mail.example"));
    EXPECT_EQ(RegReadString(registry, root, "SOFTWARE\\Vantrel\\Ostrel\\SmtpServer"),
              "mail.example");
    EXPECT_EQ(RegReadString(registry, root, "SOFTWARE\\Vantrel\\Ostrel\\smtpserver"),
              "mail.example")
        << "value names match without regard to case";
  }
  // The file holds .reg text, with the name and the string value each in quotes.
  EXPECT_NE(readText(keyFile).find("\"SmtpServer\"=\"mail.example\""), std::string::npos);
}

TEST_F(RegToolsTest, MissingValuesReadAsEmptyOrTheDefaultAndTheKeyIsCreated) {
  EXPECT_EQ(RegReadString(registry, 0, "SOFTWARE\\Vantrel\\Ostrel\\SmtpServer"), "");
  // Even a read that finds nothing leaves the key file on disk.
  EXPECT_TRUE(std::filesystem::exists(keyFile)) << "reading opens the key, creating it";
  // With no value stored, RegReadBool returns whichever default it is given.
  EXPECT_TRUE(RegReadBool(registry, 0, "SOFTWARE\\Vantrel\\Ostrel\\AutoSearch", true));
  EXPECT_FALSE(RegReadBool(registry, 0, "SOFTWARE\\Vantrel\\Ostrel\\AutoSearch", false));
}

TEST_F(RegToolsTest, BooleansAreZeroOrOneAndAnyNonZeroReadsTrue) {
  const std::string path = "SOFTWARE\\Vantrel\\Ostrel\\AutoSearch";
  ASSERT_TRUE(RegWriteBool(registry, 0, path, true));
  // true is stored as a dword of 1, written in eight hex digits.
  EXPECT_NE(readText(keyFile).find("\"AutoSearch\"=dword:00000001"), std::string::npos);
  EXPECT_TRUE(RegReadBool(registry, 0, path, false));
  ASSERT_TRUE(RegWriteBool(registry, 0, path, false));
  EXPECT_FALSE(RegReadBool(registry, 0, path, true));
  // Writing 7 straight through the key bypasses RegWriteBool, so the read that follows shows any
  // non-zero dword counts as true.
  registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true)->writeInteger("AutoSearch", 7);
  EXPECT_TRUE(RegReadBool(registry, 0, path, false));
}

TEST_F(RegToolsTest, PathsWithoutAKeyAndOtherRootsAreRefused) {
  // The cases are paths with no key part, a root other than the local machine, and paths whose
  // ".." segments would climb out of the hive folder. The trailing notes name where each would
  // land if followed.
  const struct {
    HKEY root;
    const char* path;
  } cases[] = {
      {0, "NoBackslash"},
      {0, "\\OnlyAValue"},
      {0x80000001, "SOFTWARE\\Vantrel\\Ostrel\\SmtpServer"},  // HKEY_CURRENT_USER
      {0, "SOFTWARE\\..\\..\\escape\\Value"},                 // registry/escape.reg
      {0, "SOFTWARE\\..\\..\\..\\escape\\Value"},             // beside the registry
      {0, "SOFTWARE\\Vantrel\\..\\..\\Value"},                // HKEY_LOCAL_MACHINE.reg
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(RegWriteString(registry, c.root, c.path, "x")) << c.path;
    EXPECT_FALSE(RegWriteBool(registry, c.root, c.path, true)) << c.path;
    EXPECT_EQ(RegReadString(registry, c.root, c.path), "") << c.path;
    // A refused read gives back the default, here true.
    EXPECT_TRUE(RegReadBool(registry, c.root, c.path, true)) << c.path;
  }
  // Whatever a path names, nothing exists outside the hive's folder.
  const std::string hive = dir.path() + "registry/HKEY_LOCAL_MACHINE";
  std::vector<std::string> outside;
  // Every entry under the temporary folder is checked: only the registry folder, the hive folder
  // and what lies beneath the hive may exist.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    const std::string path = entry.path().string();
    // The "/" suffix stops a sibling whose name only starts with the hive name, such as
    // HKEY_LOCAL_MACHINE.reg, from passing as inside.
    if (path != dir.path() + "registry" && path != hive && !path.starts_with(hive + "/")) {
      outside.push_back(path);
    }
  }
  EXPECT_TRUE(outside.empty()) << (outside.empty() ? "" : outside.front());
}

TEST_F(RegToolsTest, SettingsRoundTripUnderTheirNames) {
  // An empty registry loads as defaults: 30 minutes per mail session and no transfer log.
  const PostManSettings absent = loadPostManSettings(registry);
  EXPECT_EQ(absent.searchPath, "");
  EXPECT_FALSE(absent.autoSearch);
  EXPECT_EQ(absent.maxMailMinutes, 30u) << "a mail session is bounded unless told otherwise";
  EXPECT_EQ(absent.transferLog, "") << "no transfer log unless one is named";
  PostManSettings settings;
  settings.smtpServer = "smtp.example";
  settings.loginId = "gateway";
  settings.searchPath = "/srv/mail in/";
  settings.autoSearch = true;
  settings.maxMailMinutes = 45;
  settings.transferLog = "/var/log/vantrel/transfers.log";
  ASSERT_TRUE(savePostManSettings(registry, settings));
  const std::string text = readText(keyFile);
  // Note the stored names: LOGINID is in capitals, and 45 minutes appears as dword 0000002d
  // (2×16+13 = 45).
  for (const char* line : {"\"SmtpServer\"=\"smtp.example\"", "\"LOGINID\"=\"gateway\"",
                           "\"SearchPath\"=\"/srv/mail in/\"", "\"AutoSearch\"=dword:00000001",
                           "\"MaxMailMinutes\"=dword:0000002d",
                           "\"TransferLog\"=\"/var/log/vantrel/transfers.log\""}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  const PostManSettings loaded = loadPostManSettings(registry);
  EXPECT_EQ(loaded.smtpServer, settings.smtpServer);
  EXPECT_EQ(loaded.loginId, settings.loginId);
  EXPECT_EQ(loaded.searchPath, settings.searchPath);
  EXPECT_TRUE(loaded.autoSearch);
  EXPECT_EQ(loaded.maxMailMinutes, 45u);
  EXPECT_EQ(loaded.transferLog, settings.transferLog);
}

// The login is kept in a key only its owner can read, whoever wrote it last.
TEST_F(RegToolsTest, TheMailServerLoginRoundTripsAndTheKeyStaysPrivate) {
  const PostManSettings absent = loadPostManSettings(registry);
  EXPECT_EQ(absent.smtpSecurity, "");
  EXPECT_EQ(absent.smtpUser, "");
  EXPECT_EQ(absent.codePage, "UTF-8");
  PostManSettings settings;
  settings.smtpServer = "smtp.example";
  settings.smtpSecurity = "starttls";
  settings.smtpUser = "fax@example.com";
  // The quote and backslash in the password are each escaped with a backslash in the .reg text, as
  // the expected line shows.
  settings.smtpPassword = "pa\"ss\\word";
  settings.smtpCAFile = "/etc/vantrel/ca.pem";
  settings.codePage = "windows-1252";
  ASSERT_TRUE(savePostManSettings(registry, settings));
  const std::string text = readText(keyFile);
  for (const char* line :
       {"\"SmtpSecurity\"=\"starttls\"", "\"SmtpUser\"=\"fax@example.com\"",
        "\"SmtpPassword\"=\"pa\\\"ss\\\\word\"", "\"SmtpCAFile\"=\"/etc/vantrel/ca.pem\"",
        "\"CodePage\"=\"windows-1252\""}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  // Comparing the whole struct proves every field round-trips, the login fields included.
  EXPECT_EQ(loadPostManSettings(registry), settings);
  // Only the owner's read and write bits are set, none for group or others. The check is repeated
  // after saveChangedPostManSettings to show that a rewrite keeps this mode.
  EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  PostManSettings changed = settings;
  changed.smtpPassword = "new";
  ASSERT_TRUE(saveChangedPostManSettings(registry, settings, changed));
  EXPECT_EQ(loadPostManSettings(registry).smtpPassword, "new");
  EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(RegToolsTest, MaxMailBytesIsFiftyMebibytesUnlessSetAndZeroMeansNoLimit) {
  // 52428800 = 50 × 1024 × 1024.
  EXPECT_EQ(loadPostManSettings(registry).maxMailBytes, 52428800u);
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
  // Zero, an ordinary value and the largest uint32 all load unchanged, so loading neither clamps
  // the value nor replaces 0 with the default.
  for (const std::uint32_t bytes : {0u, 1000u, 0xFFFFFFFFu}) {
    key->writeInteger("MaxMailBytes", bytes);
    EXPECT_EQ(loadPostManSettings(registry).maxMailBytes, bytes);
  }
}

// At close the post-man writes only what its window changed: values somebody else
// changed in the key meanwhile, and values it never changes, stay as the key holds them.
TEST_F(RegToolsTest, OnlyChangedSettingsAreWrittenIntoTheKeyAsItIsNow) {
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
  key->writeString("SmtpServer", "old.example");
  key->writeString("LOGINID", "gateway");
  key->writeString("SearchPath", "/srv/in/");
  key->writeInteger("AutoSearch", 0);
  // read is the state the window saw when it opened; the edits below come after it.
  const PostManSettings read = loadPostManSettings(registry);
  // Meanwhile an administrator edits the key by hand.
  key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
  key->writeString("SmtpServer", "new.example");
  key->writeInteger("MaxMailMinutes", 5);
  key->writeInteger("MaxMailBytes", 1000);

  // Each case changes one field of a copy of read and gives the server, login and AutoSearch
  // expected in the key after saving.
  struct Case {
    const char* what;
    void (*change)(PostManSettings&);
    const char* server;
    const char* login;
    std::uint32_t autoSearch;
  } cases[] = {
      {"nothing changed", [](PostManSettings&) {}, "new.example", "gateway", 0},
      {"the login", [](PostManSettings& s) { s.loginId = "relay"; }, "new.example", "relay", 0},
      {"the check box", [](PostManSettings& s) { s.autoSearch = true; }, "new.example", "gateway",
       1},
      {"the server too", [](PostManSettings& s) { s.smtpServer = "mine.example"; }, "mine.example",
       "gateway", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PostManSettings now = read;
    c.change(now);
    // Only fields that differ between read and now are written. In "the login" LOGINID becomes
    // relay while SmtpServer keeps the hand-edited new.example; only "the server too" overwrites
    // it with mine.example.
    ASSERT_TRUE(saveChangedPostManSettings(registry, read, now));
    key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", false);
    EXPECT_EQ(key->readString("SmtpServer"), c.server);
    EXPECT_EQ(key->readString("LOGINID"), c.login);
    EXPECT_EQ(key->readInteger("AutoSearch"), c.autoSearch);
    EXPECT_EQ(key->readString("SearchPath"), "/srv/in/");
    // MaxMailMinutes 5 and MaxMailBytes 1000 come from the hand edit and survive, because the
    // window never changed them.
    EXPECT_EQ(key->readInteger("MaxMailMinutes"), 5u);
    EXPECT_EQ(key->readInteger("MaxMailBytes"), 1000u);
    // TransferLog was absent when loaded and unchanged since, so saving does not create it.
    EXPECT_FALSE(key->valueExists("TransferLog")) << "never read, never written";
    // Back to the state before the case.
    key->writeString("SmtpServer", "new.example");
    key->writeString("LOGINID", "gateway");
    key->writeInteger("AutoSearch", 0);
  }
}

TEST(MailLimitsTest, TheSessionLimitIsAlwaysThereAndTestsMayShortenIt) {
  // Any overrides left in the environment are cleared first, so these cases see the settings
  // alone.
  unsetenv("OSTREL_MAX_MAIL_SECONDS");
  unsetenv("OSTREL_REPLY_TIMEOUT_MS");
  struct Case {
    std::uint32_t minutes;
    std::uint32_t sessionMs;
  } cases[] = {
      {30, 30u * 60'000},
      {1, 60'000},
      {0, 30u * 60'000},
      {0xFFFFFFFF, 7u * 24 * 60 * 60'000},
  };
  for (const auto& c : cases) {
    PostManSettings settings;
    settings.maxMailMinutes = c.minutes;
    const MailLimits limits = mailLimits(settings);
    EXPECT_EQ(limits.sessionMs, c.sessionMs) << c.minutes;
    // The reply wait stays 120000 ms whatever the session length.
    EXPECT_EQ(limits.replyMs, 120'000u);
  }
  setenv("OSTREL_MAX_MAIL_SECONDS", "3", 1);
  setenv("OSTREL_REPLY_TIMEOUT_MS", "1500", 1);
  // The session variable is in seconds (3 s gives 3000 ms); the reply variable is already in
  // milliseconds.
  EXPECT_EQ(mailLimits({}).sessionMs, 3000u);
  EXPECT_EQ(mailLimits({}).replyMs, 1500u);
  // Nothing but a plain positive number shortens anything; nothing lengthens the reply wait.
  for (const char* bad : {"", "0", "-5", "3s", "999999999"}) {
    setenv("OSTREL_MAX_MAIL_SECONDS", bad, 1);
    setenv("OSTREL_REPLY_TIMEOUT_MS", bad, 1);
    EXPECT_EQ(mailLimits({}).sessionMs, 30u * 60'000) << bad;
    EXPECT_EQ(mailLimits({}).replyMs, 120'000u) << bad;
  }
  // The variables are cleared so later tests in this process start clean.
  unsetenv("OSTREL_MAX_MAIL_SECONDS");
  unsetenv("OSTREL_REPLY_TIMEOUT_MS");
}

TEST(ForwardToRunningInstanceTest, AnswersFalseWhenNoInstanceRuns) {
  TempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied, because the pointer getenv returns may be invalidated by the setenv that
  // follows.
  const std::string previous = saved != nullptr ? saved : "";
  // An empty temporary folder as the runtime directory leaves no running instance to be found.
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ForwardReport report;
  EXPECT_FALSE(ForwardToRunningInstance("NoSuchPostManClass", "", "/a.ini", &report));
  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(ForwardToRunningInstanceTest, SendsTheArgumentWithAZeroByteAsCopyData) {
  int argc = 1;
  char name[] = "ostrel_tests";
  char* argv[] = {name, nullptr};
  std::unique_ptr<QCoreApplication> app;
  // A process may have only one QCoreApplication, so one is made only if none exists; the
  // unique_ptr destroys it when the test ends.
  if (QCoreApplication::instance() == nullptr) {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  std::string block;
  std::uintptr_t dwData = 99;
  // The handler records the copy-data block and its dwData, and returns 1, which report.result
  // must carry back.
  platform::MessageWindow window("ForwardTarget", "", [&](const platform::WindowMessage& m) {
    // lParam carries a pointer to the COPYDATASTRUCT.
    const auto* copyData = reinterpret_cast<const platform::COPYDATASTRUCT*>(m.lParam);
    block.assign(static_cast<const char*>(copyData->lpData), copyData->cbData);
    dwData = copyData->dwData;
    return std::intptr_t{1};
  });
  ForwardReport report;
  ASSERT_TRUE(ForwardToRunningInstance("ForwardTarget", "", "/srv/job 1.ini", &report));
  EXPECT_TRUE(report.answered);
  EXPECT_EQ(report.result, 1);
  // 15 bytes are the 14 characters of the path plus the terminating zero, so cbData counts the
  // zero.
  EXPECT_EQ(block, std::string("/srv/job 1.ini\0", 15));
  // dwData starts at 99, so 0 here proves the handler ran and stored the sent value.
  EXPECT_EQ(dwData, 0u);
}

}  // namespace
