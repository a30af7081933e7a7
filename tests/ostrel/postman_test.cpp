// The post-man without its window: a test view and a recording journal see what it does.
#include "ostrel/postman.h"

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

[[maybe_unused]] const auto* const kQt = testsupport::addQtApplication<QCoreApplication>();

struct TestView final : PostManView {
  void setCaption(const std::string& text) override { captions.push_back(text); }
  void showSettings(const PostManSettings& settings) override { shown.push_back(settings); }
  void showAutoSearch(bool on) override { autoSearch.push_back(on); }
  void showProgress(int percent) override { progress.push_back(percent); }
  void jobMailed(const MailedJob& job, std::size_t jobsShown) override {
    mailed.push_back(job);
    listed = jobsShown;
  }
  void mailJobEnded() override { ++mailJobsEnded; }

  std::vector<std::string> captions;
  std::vector<PostManSettings> shown;
  std::vector<bool> autoSearch;
  std::vector<int> progress;
  std::vector<MailedJob> mailed;
  std::size_t listed = 0;
  int mailJobsEnded = 0;
};

class PostManTest : public ::testing::Test {
 protected:
  PostManTest() {
    std::filesystem::create_directories(search);
    std::filesystem::create_directories(run);
    chmod(run.c_str(), 0700);
  }

  platform::RegistryKey key() { return *registry.openKey(kOstrelKey, true); }

  // The post-man, started, with the journal recorded instead of written to stderr.
  std::unique_ptr<PostMan> startPostMan(const std::string& firstArgument = {}) {
    auto postMan = std::make_unique<PostMan>(registry, dir.path(), firstArgument,
                                             platform::systemClock(), view);
    postMan->journal().addSink(journal);
    postMan->start();
    return postMan;
  }

  TempDir dir;
  std::string search = dir.path() + "search/";
  std::string run = dir.path() + "run";
  ScopedEnv runtime{"XDG_RUNTIME_DIR", run};
  platform::Registry registry{dir.path() + "registry"};
  TestView view;
  RecordingJournalSink journal;
};

TEST_F(PostManTest, ShowsTheStoredSettingsWithTheSecurityAsAChoice) {
  key().writeString("SmtpServer", "mail.example.org");
  key().writeString("SmtpSecurity", " STARTTLS ");
  key().writeString("SearchPath", search);
  key().writeInteger("AutoSearch", 1);
  const auto postMan = startPostMan();
  EXPECT_TRUE(postMan->reachable()) << postMan->reachProblem();
  ASSERT_EQ(view.shown.size(), 1u);
  EXPECT_EQ(view.shown[0].smtpServer, "mail.example.org");
  EXPECT_EQ(view.shown[0].smtpSecurity, "starttls");
  EXPECT_EQ(view.autoSearch.back(), true);
  EXPECT_TRUE(postMan->autoSearch());
  postMan->stop();
}

TEST_F(PostManTest, AnUnknownSecurityIsKeptAsItIsSoTheMailJobCanSayWhatIsWrong) {
  EXPECT_EQ(securityChoice(""), "");
  EXPECT_EQ(securityChoice("TLS"), "tls");
  EXPECT_EQ(securityChoice(" StartTLS\t"), "starttls");
  EXPECT_EQ(securityChoice(" SSL3 "), " SSL3 ");
}

TEST_F(PostManTest, AutoSearchStaysOffWithoutASearchFolder) {
  key().writeString("SearchPath", dir.path() + "no such folder/");
  key().writeInteger("AutoSearch", 1);
  const auto postMan = startPostMan();
  EXPECT_FALSE(postMan->autoSearch());
  EXPECT_EQ(view.autoSearch.back(), false);
  postMan->setAutoSearch(true);
  EXPECT_FALSE(postMan->autoSearch());
  postMan->setSearchFolder(search);
  postMan->setAutoSearch(true);
  EXPECT_TRUE(postMan->autoSearch());
  postMan->stop();
}

TEST_F(PostManTest, AtStopOnlyWhatTheWindowChangedIsWrittenBack) {
  key().writeString("SmtpServer", "mail.example.org");
  key().writeString("SmtpUser", "before");
  const auto postMan = startPostMan();
  // The administrator's edit made meanwhile stays; the window's edits are the post-man's.
  key().writeString("SmtpServer", "other.example.org");
  key().writeString("MailFrom", "fax@example.org");
  postMan->setSmtpUser("ann");
  postMan->setSmtpPassword("secret");
  EXPECT_EQ(postMan->settings().smtpUser, "ann");
  postMan->stop();
  EXPECT_EQ(key().readString("SmtpUser"), "ann");
  EXPECT_EQ(key().readString("SmtpPassword"), "secret");
  EXPECT_EQ(key().readString("SmtpServer"), "other.example.org");
  EXPECT_EQ(key().readString("MailFrom"), "fax@example.org");
  EXPECT_FALSE(postMan->reachable()) << "a stopped post-man takes no hand-over";
}

TEST_F(PostManTest, AReloadTakesTheChangedSettingsAndSaysSo) {
  const auto postMan = startPostMan();
  key().writeString("SmtpServer", "new.example.org");
  postMan->reloadSettings();
  ASSERT_EQ(view.shown.size(), 2u);
  EXPECT_EQ(view.shown[1].smtpServer, "new.example.org");
  EXPECT_EQ(postMan->settings().smtpServer, "new.example.org");
  EXPECT_TRUE(journal.has("settings reloaded"));
  postMan->stop();
}

TEST_F(PostManTest, AFirstArgumentThatIsNoJobFileIsRefusedWithAStatus) {
  const auto postMan = startPostMan(dir.path() + "letter.txt");
  EXPECT_EQ(journal.texts(true), std::vector<std::string>{"Refused " + dir.path() +
                                                          "letter.txt: it is not a job "
                                                          "file (.ini)"});
  postMan->stop();
}

TEST_F(PostManTest, TheSearchFindsATicketAndTheViewListsItsAttemptWithTheReason) {
  writeText(search + "a.ini", "[information]\r\nFaxNumber=ann@example.com\r\n");
  key().writeString("SearchPath", search);
  key().writeInteger("AutoSearch", 1);
  const auto postMan = startPostMan();
  ASSERT_TRUE(pumpUntil([&] { return view.mailJobsEnded > 0; }))
      << ::testing::PrintToString(journal.texts());
  EXPECT_TRUE(journal.has("Job received: " + search + "a.ini"))
      << ::testing::PrintToString(journal.texts());
  // No fax file beside the ticket: the job is held, and the list says why.
  ASSERT_EQ(view.mailed.size(), 1u);
  EXPECT_EQ(view.mailed[0].outcome, "Held");
  EXPECT_EQ(view.mailed[0].job, "a");
  EXPECT_NE(view.mailed[0].reason.find("a.apf is missing"), std::string::npos);
  EXPECT_EQ(view.listed, 1u);
  postMan->stop();
}

}  // namespace
