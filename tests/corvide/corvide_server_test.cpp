// The server without its window: a test view and a recording journal see what it says.
#include "corvide/corvide_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/qt_application.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using testsupport::pumpUntil;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeText;

namespace {

// Registers a QCoreApplication through the test support before any test runs; the pointer is kept
// only so that the registration happens.
[[maybe_unused]] const auto* const kQt = testsupport::addQtApplication<QCoreApplication>();

// Records every call the server makes on its view, so tests can check what was shown and in which
// order. The captions and suspended lists keep the whole history, while fileTypes keeps only the
// latest table.
struct TestView final : ServerView {
  void setCaption(const std::string& text) override { captions.push_back(text); }
  void showSuspended(bool value) override { suspended.push_back(value); }
  void showConverters(const ConverterTable& table) override {
    // Each call replaces the list, so after a converter is added it holds the full table, for
    // example {"txt", "pdf"}.
    fileTypes.clear();
    for (const ConverterRow& row : table.rows()) {
      fileTypes.push_back(row.fileType);
    }
  }
  void scanStepped() override { ++scanSteps; }
  void closeNow() override { ++closes; }

  std::vector<std::string> captions;
  std::vector<bool> suspended;
  std::vector<std::string> fileTypes;
  int scanSteps = 0;
  int closes = 0;
};

class CorvideServerTest : public ::testing::Test {
 protected:
  // Creates the three folders and stores what the server reads at start: the work and backup
  // paths, suspend off, and one converter for "txt". The converter file is never created; these
  // tests only check that its type is listed.
  CorvideServerTest() {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(backup);
    std::filesystem::create_directories(run);
    chmod(run.c_str(), 0700);
    auto key = registry.openKey(kCorvideKey, true);
    key->writeString("workpath", work);
    key->writeString("backupPath", backup);
    key->writeInteger("suspend", 0);
    registry.openKey(kFileTypeKey, true)->writeString("txt", dir.file("convert"));
  }

  // The server, started, with the journal recorded instead of written to stderr.
  std::unique_ptr<CorvideServer> startServer() {
    // The view is passed by reference. A server returned into a test body is destroyed when the
    // body ends, which happens before the fixture's view is destroyed.
    auto server = std::make_unique<CorvideServer>(registry, dir.path(), view);
    // The sink is attached before start, so start's own messages, such as "Running", are recorded.
    server->journal().addSink(journal);
    server->start();
    return server;
  }

  // An entry counts only when its status is true and both its text and its priority match exactly.
  bool said(const std::string& text, JournalPriority priority) const {
    return std::any_of(journal.entries.begin(), journal.entries.end(), [&](const auto& entry) {
      return entry.status && entry.text == text && entry.priority == priority;
    });
  }

  // dir must be declared first, because the paths, the runtime variable and the registry below are
  // all built from dir.path().
  TempDir dir;
  std::string work = dir.path() + "work/";
  std::string backup = dir.path() + "backup/";
  std::string run = dir.path() + "run";
  ScopedEnv runtime{"XDG_RUNTIME_DIR", run};
  platform::Registry registry{dir.path() + "registry"};
  TestView view;
  RecordingJournalSink journal;
};

TEST_F(CorvideServerTest, StartsWithTheStoredSettingsAndTellsItsView) {
  const auto server = startServer();
  EXPECT_EQ(server->settings().workPath, work);
  ASSERT_FALSE(view.suspended.empty());
  EXPECT_FALSE(view.suspended.back());
  EXPECT_EQ(view.fileTypes, std::vector<std::string>{"txt"});
  EXPECT_TRUE(said("Running", JournalPriority::Info)) << ::testing::PrintToString(journal.texts());
  // The tests end by asking to close; the last test shows that closing also writes the view's
  // changes back to the registry.
  EXPECT_TRUE(server->closeRequested());
}

TEST_F(CorvideServerTest, AReloadTakesTheChangedSettingsAndSaysSo) {
  const auto server = startServer();
  registry.openKey(kCorvideKey, true)->writeInteger("suspend", 1);
  server->reloadSettings();
  EXPECT_TRUE(server->settings().suspended);
  EXPECT_TRUE(view.suspended.back());
  EXPECT_TRUE(said("settings reloaded", JournalPriority::Info));
  EXPECT_TRUE(
      said("Suspended: no job is taken until Server > Suspend is unticked or the setting "
           "\"suspend\" is 0",
           JournalPriority::Warning));
  EXPECT_TRUE(server->closeRequested());
}

TEST_F(CorvideServerTest, TheScanArchivesAFinishedTicketAndTheViewSeesIt) {
  writeText(work + "done.txt", "sent");
  writeText(work + "done.apf", "fax");
  // A ticket with FaxProgress=100 and Infax=0 counts as finished, so the first scan moves it into
  // the backup folder.
  writeText(work + "done.ini",
            "[information]\r\nFaxFile=done.txt\r\n[Status]\r\nInfax=0\r\nFaxProgress=100\r\n");
  const auto server = startServer();
  // The scan has not finished when start returns, so the test pumps until the ticket appears in
  // the backup folder.
  ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(backup + "done.ini"); }))
      << ::testing::PrintToString(journal.texts());
  EXPECT_GT(view.scanSteps, 0);
  EXPECT_NE(std::find(view.captions.begin(), view.captions.end(), "Process : " + work + "done.ini"),
            view.captions.end())
      << ::testing::PrintToString(view.captions);
  const auto archived =
      std::find_if(journal.entries.begin(), journal.entries.end(),
                   [](const JournalEntry& entry) { return entry.text.starts_with("Archived "); });
  ASSERT_NE(archived, journal.entries.end()) << ::testing::PrintToString(journal.texts());
  // The journal entry names the job by the ticket's name, without its folder or extension.
  EXPECT_EQ(archived->job, "done");
  EXPECT_TRUE(archived->status);
  EXPECT_TRUE(server->closeRequested());
}

TEST_F(CorvideServerTest, StaysSuspendedWithoutItsFoldersWhateverTheViewAsks) {
  const std::string file = registry.keyFile(kCorvideKey).string();
  // The workpath value lacks its closing quote, so the stored folder settings cannot be read, and
  // the server stays suspended although suspend is 0.
  writeText(file, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n\"backupPath\"=\"" + backup +
                      "\"\n\"workpath\"=\"" + work + "\n\"suspend\"=dword:0\n");
  const auto server = startServer();
  EXPECT_TRUE(server->settings().suspended);
  // The history is cleared, so the only thing left is the server's answer to the request: exactly
  // one call, still suspended.
  view.suspended.clear();
  server->setSuspended(false);
  EXPECT_EQ(view.suspended, std::vector<bool>{true});
  EXPECT_TRUE(server->settings().suspended);
  EXPECT_TRUE(server->closeRequested());
}

TEST_F(CorvideServerTest, AtCloseOnlyWhatTheViewChangedIsWrittenBack) {
  const auto server = startServer();
  // The administrator's edit made meanwhile stays; the converter added in the window is kept.
  registry.openKey(kCorvideKey, true)->writeString("FaxServerIp", "fax.example.org");
  // Adding a converter updates the view's table at once.
  server->addConverter("pdf", "/usr/bin/pdfconv");
  EXPECT_EQ(view.fileTypes, (std::vector<std::string>{"txt", "pdf"}));
  // Closing writes back only what the view changed, so the FaxServerIp value written meanwhile
  // survives beside the added converter.
  ASSERT_TRUE(server->closeRequested());
  const auto key = registry.openKey(kCorvideKey, false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->readString("FaxServerIp"), "fax.example.org");
  const auto types = registry.openKey(kFileTypeKey, false);
  ASSERT_TRUE(types);
  EXPECT_EQ(types->readString("pdf"), "/usr/bin/pdfconv");
}

}  // namespace
