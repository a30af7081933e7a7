// The Jobs page and the Setup page's texts, offscreen: the window's logic without a display.
#include "corvide/jobs_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <filesystem>

#include "common/message_prompter.h"
#include "common/version.h"
#include "corvide/job_list.h"
#include "corvide/job_list_model.h"
#include "corvide/setup_texts.h"
#include "faxpages/format/apf_format.h"
#include "jobs/FileInfo.h"
#include "jobs/job_hold.h"
#include "platform/profile.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_dir.h"

namespace {

// The environment is kept in a constant only so that the call runs during static initialisation,
// before any test; [[maybe_unused]] silences the warning for a value that is never read.
[[maybe_unused]] ::testing::Environment* const qtApplication =
    testsupport::addQtApplication<QApplication>();

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeText;

// Answers every question as told and remembers what it was shown.
class ScriptedPrompter final : public MessagePrompter {
 public:
  // Records the question and returns the preset answer; the second argument is ignored.
  bool confirm(const std::string& text, bool) override {
    asked.push_back(text);
    return answer;
  }
  void inform(const std::string& text) override { told.push_back(text); }

  // True by default, so every confirmation goes ahead unless a test sets it to false, as
  // CancelAnsweredNoLeavesTheJob does.
  bool answer = true;
  // Texts passed to confirm, in order; the cancel test checks that exactly one question named the
  // job.
  std::vector<std::string> asked;
  // Texts passed to inform; the tests expect this to be empty when nothing was refused.
  std::vector<std::string> told;
};

// Launches nothing. openDocument always fails, and startProgram only records the program name and
// reports success, so a test can check that the notification program was asked for.
class NoShell final : public platform::Shell {
 public:
  platform::Status openDocument(const std::string&) override {
    return platform::Status::failure("no shell in this test");
  }
  platform::Status startProgram(const std::string& program, const std::string&) override {
    started.push_back(program);
    return platform::Status::success();
  }
  std::vector<std::string> started;
};

class JobsPageTest : public ::testing::Test {
 protected:
  // The clock is pinned to a fixed instant and tick count, so a later test decides exactly when a
  // refresh is due by calling advanceTicks. The retry interval of 10 applies to the waiting job's
  // wait.
  JobsPageTest() {
    fs::create_directories(work);
    fs::create_directories(backup);
    settings.workPath = work;
    settings.backupPath = backup;
    settings.retryInterval = 10;
    clock.setNow(platform::encodeDateTime({2026, 3, 2, 9, 30, 0, 0}));
    clock.setTickCount(100000);
  }

  // A job whose document is gone, held by the server with its reason.
  void writeHeldJob(const std::string& name) {
    // The ticket names a .doc file that is never written, so the job's document is missing when
    // the list reads it.
    writeText(work + name + ".ini",
              "[information]\nFaxTitle=Offer\nFaxNumber=0123\nFaxFile=" + name + ".doc\n");
    TFileRecObj record(work + name);
    // An ASSERT inside a void helper ends only the helper; the calling test keeps running.
    ASSERT_TRUE(job_hold::hold(record, "the document " + name + ".doc is missing"));
  }
  // A converted fax job whose last attempt failed a minute ago: it waits for its retry.
  void writeWaitingJob(const std::string& name) {
    writeText(work + name + ".txt", "letter\n");
    // The fax file holds only a header, which is enough for the job to count as converted.
    const apf::FileHeaderBytes header = apf::makeFileHeader(0, "TEST", 1, 64);
    writeText(work + name + ".apf", std::string(header.begin(), header.end()));
    // FailTimes=1 and Reason stand for the one failed attempt that the list shows in its Reason
    // column.
    writeText(work + name + ".ini",
              "[information]\nFaxTitle=Invoice 7\nFaxNumber=0456\nFaxFile=" + name +
                  ".txt\n[Status]\nFailTimes=1\nReason=the line was busy\n");
    TFileRecObj record(work + name);
    // Times are fractions of a day, so 1.0 / kMinutesPerDay is one minute. With retryInterval 10,
    // the retry is due nine minutes after the clock's now.
    record.SetFaxTime(clock.now() - 1.0 / platform::kMinutesPerDay);
  }
  // Reads the cell's display text from the table's model, which is the same text the table shows.
  std::string cell(const JobsPage& page, int row, int column) const {
    return page.table()->model()->index(row, column).data().toString().toStdString();
  }

  // Declared before work and backup, because their initialisers call dir.path() and members are
  // built in declaration order.
  TempDir dir;
  std::string work = dir.path() + "work/";
  std::string backup = dir.path() + "backup/";
  ServerSettings settings;
  platform::ManualClock clock;
  NoShell shell;
  ScriptedPrompter prompter;
  // Collects every text that the page passes to its status callback.
  std::vector<std::string> statuses;
};

TEST_F(JobsPageTest, ListsAHeldAndAWaitingJobWithTheirReasons) {
  writeHeldJob("a-held");
  writeWaitingJob("b-waiting");
  JobsPage page(settings, clock, shell, prompter,
                [this](const std::string& text) { statuses.push_back(text); });
  page.show();  // showing the page reads the list
  // The held job is expected in row 0 and the waiting job in row 1.
  ASSERT_EQ(page.table()->model()->rowCount(), 2);
  EXPECT_EQ(cell(page, 0, JobListModel::Job), "a-held");
  EXPECT_EQ(cell(page, 0, JobListModel::Destination), "0123");
  EXPECT_EQ(cell(page, 0, JobListModel::Title), "Offer");
  EXPECT_EQ(cell(page, 0, JobListModel::State), "held");
  EXPECT_EQ(cell(page, 0, JobListModel::Reason), "the document a-held.doc is missing");
  EXPECT_EQ(cell(page, 1, JobListModel::Job), "b-waiting");
  EXPECT_EQ(cell(page, 1, JobListModel::Title), "Invoice 7");
  // rfind with position 0 tests for a prefix, because the time that follows depends on the clock.
  EXPECT_EQ(cell(page, 1, JobListModel::State).rfind("waiting for retry until ", 0), 0u)
      << cell(page, 1, JobListModel::State);
  EXPECT_EQ(cell(page, 1, JobListModel::Reason), "the line was busy");
  EXPECT_FALSE(cell(page, 1, JobListModel::LastAttempt).empty());
  EXPECT_FALSE(page.cancelButton()->isEnabled());  // nothing selected yet
}

TEST_F(JobsPageTest, ShowsOnlyWhatWasReadUntilTheScanRefreshesIt) {
  writeHeldJob("a-held");
  JobsPage page(settings, clock, shell, prompter, [](const std::string&) {});
  page.show();
  ASSERT_EQ(page.table()->model()->rowCount(), 1);
  writeWaitingJob("b-waiting");
  // Painting and asking the model never read the disk.
  page.table()->repaint();
  EXPECT_EQ(page.table()->model()->rowCount(), 1);
  // A scan step right after the last reading waits; one after the interval reads again.
  page.scanStepped();
  EXPECT_EQ(page.table()->model()->rowCount(), 1);
  // Advancing the ticks by exactly the least interval makes the next scan step read the disk
  // again.
  clock.advanceTicks(JobList::kLeastRefreshIntervalMs);
  page.scanStepped();
  EXPECT_EQ(page.table()->model()->rowCount(), 2);
  // A hidden page is not read at all.
  page.hide();
  // If the hidden page read the disk, the missing ticket would drop a row and the count would
  // change.
  std::filesystem::remove(work + "a-held.ini");
  clock.advanceTicks(JobList::kLeastRefreshIntervalMs);
  page.scanStepped();
  EXPECT_EQ(page.table()->model()->rowCount(), 2);
}

TEST_F(JobsPageTest, CancelArchivesTheSelectedJobAsFaxjobDoes) {
  writeHeldJob("a-held");
  writeWaitingJob("b-waiting");
  // With a notification program set, cancelling asks the shell to start it; NoShell only records
  // the request.
  settings.notifyAp = "/bin/true";
  JobsPage page(settings, clock, shell, prompter,
                [this](const std::string& text) { statuses.push_back(text); });
  page.show();
  // A job is selected by its ticket's path; selecting it enables Cancel.
  ASSERT_TRUE(page.selectTicket(work + "b-waiting.ini"));
  ASSERT_TRUE(page.cancelButton()->isEnabled());
  QTest::mouseClick(page.cancelButton(), Qt::LeftButton);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_NE(prompter.asked[0].find("b-waiting"), std::string::npos);
  EXPECT_TRUE(prompter.told.empty()) << prompter.told[0];
  // Document, fax file and ticket in the backup directory, the outcome recorded, the log
  // line written and the notification program started.
  for (const char* ext : {".ini", ".txt", ".apf"}) {
    EXPECT_TRUE(fs::exists(backup + "b-waiting" + ext)) << ext;
    EXPECT_FALSE(fs::exists(work + "b-waiting" + ext)) << ext;
  }
  // The archived ticket keeps the outcome under the same base name in the backup directory.
  EXPECT_EQ(TFileRecObj(backup + "b-waiting").GetOutcome(), "cancelled");
  EXPECT_NE(testsupport::readText(backup + "transfer.log").find("\"result\":\"cancelled\""),
            std::string::npos);
  EXPECT_EQ(shell.started, std::vector<std::string>{"/bin/true"});
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "b-waiting cancelled and archived");
  // After the cancel the list is read again, so only the held job remains.
  ASSERT_EQ(page.table()->model()->rowCount(), 1);
  EXPECT_EQ(cell(page, 0, JobListModel::Job), "a-held");
}

TEST_F(JobsPageTest, CancelAnsweredNoLeavesTheJob) {
  writeWaitingJob("b-waiting");
  // Every question is answered no, so the cancel must stop before it moves any file.
  prompter.answer = false;
  JobsPage page(settings, clock, shell, prompter, [](const std::string&) {});
  page.show();
  ASSERT_TRUE(page.selectTicket(work + "b-waiting.ini"));
  QTest::mouseClick(page.cancelButton(), Qt::LeftButton);
  EXPECT_TRUE(fs::exists(work + "b-waiting.ini"));
  EXPECT_EQ(page.table()->model()->rowCount(), 1);
}

TEST_F(JobsPageTest, RetryReleasesTheHeldJobAndARefusalIsShown) {
  writeHeldJob("a-held");
  writeWaitingJob("b-waiting");
  JobsPage page(settings, clock, shell, prompter,
                [this](const std::string& text) { statuses.push_back(text); });
  page.show();
  ASSERT_TRUE(page.selectTicket(work + "a-held.ini"));
  QTest::mouseClick(page.retryButton(), Qt::LeftButton);
  EXPECT_TRUE(prompter.told.empty()) << prompter.told[0];
  const TFileRecObj held(work + "a-held");
  EXPECT_FALSE(job_hold::isHeld(held));
  // Releasing the job also clears its stored reason.
  EXPECT_EQ(held.GetReason(), "");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "a-held will be tried again");
  // The selection stays on the same ticket after the list is read again.
  EXPECT_EQ(page.selectedTicket(), work + "a-held.ini");
  // Its document is still missing: the list says, as faxstat would, that the next pass
  // holds it again and what to do.
  EXPECT_EQ(cell(page, 0, JobListModel::State), "held");
  EXPECT_NE(cell(page, 0, JobListModel::Reason).find("put the document there"), std::string::npos)
      << cell(page, 0, JobListModel::Reason);

  // A job that is being transmitted is refused, with faxjob's words.
  platform::profile::writeString(work + "b-waiting.ini", "Status", "InFax", "1");
  page.refresh();
  ASSERT_TRUE(page.selectTicket(work + "b-waiting.ini"));
  QTest::mouseClick(page.cancelButton(), Qt::LeftButton);
  ASSERT_EQ(prompter.told.size(), 1u);
  EXPECT_EQ(prompter.told[0], "b-waiting is being transmitted; try again when it ends");
  EXPECT_TRUE(fs::exists(work + "b-waiting.ini"));
}

TEST_F(JobsPageTest, AMissingWorkFolderIsSaidInsteadOfAnEmptyList) {
  settings.workPath = dir.path() + "nowhere/";
  // Uses the list without a page, so refresh and problem can be checked directly.
  JobList list(settings, clock, shell);
  list.refresh();
  EXPECT_TRUE(list.rows().empty());
  EXPECT_EQ(list.problem(), "The work folder " + dir.path() + "nowhere/ does not exist");
  // An empty path gives a different message from a path that does not exist.
  settings.workPath.clear();
  list.refresh();
  EXPECT_EQ(list.problem(), "No work folder is set (Server > Setup)");
}

TEST(SetupTexts, RetrySliderShowsMinutes) {
  // Under 60 there is only the count, with "minute" singular for 1. From 60 on, hours are added,
  // and minutes too when they are not zero: for example 90 gives 1 h 30 min.
  const std::pair<int, const char*> cases[] = {
      {1, "1 minute"},
      {10, "10 minutes"},
      {59, "59 minutes"},
      {60, "60 minutes (1 h)"},
      {90, "90 minutes (1 h 30 min)"},
      {1440, "1440 minutes (24 h)"},
  };
  for (const auto& [minutes, text] : cases) {
    EXPECT_EQ(retryMinutesText(minutes), text) << minutes;
  }
}

TEST(SetupTexts, ARefusedFolderIsNamed) {
  SetupForm form;
  form.workDirectory = "/srv/fax/wrok";
  form.backupDirectory = "/srv/fax/bakup";
  // Each outcome names the folder that was refused and how much of the form was kept; Taken gives
  // an empty string.
  EXPECT_EQ(setupRefusal(SetupOutcome::Refused, form),
            "The work folder \"/srv/fax/wrok\" does not exist. Create it or choose another; "
            "nothing was taken.");
  EXPECT_EQ(setupRefusal(SetupOutcome::WorkPathOnly, form),
            "The backup folder \"/srv/fax/bakup\" does not exist. Create it or choose another; "
            "only the work folder was taken.");
  EXPECT_EQ(setupRefusal(SetupOutcome::Taken, form), "");
}

TEST(SetupTexts, AboutNamesTheProgramAndItsVersion) {
  // A prefix check: the text must begin with the program name, the version and a newline.
  EXPECT_EQ(aboutText().rfind(std::string("Corvide ") + kGatewayVersion + "\n", 0), 0u)
      << aboutText();
}

}  // namespace
