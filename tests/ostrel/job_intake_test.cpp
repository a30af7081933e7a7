// Tests of ostrel/job_intake: hand-overs, the one pending job and the paced search.
#include "ostrel/job_intake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// Records every call the intake makes to its host, so each test can check what was shown, noted,
// captioned, posted and mailed. MailJob records the path first and only then throws when failMail
// is set, so a failing job still shows up in mailed.
struct FakeHost final : JobIntakeHost {
  void showStatus(const std::string& text) override { statuses.push_back(text); }
  void note(const std::string& text) override { notes.push_back(text); }
  void setCaption(const std::string& text) override { captions.push_back(text); }
  void postMailJob() override { ++mailJobsPosted; }
  void MailJob(const std::string& path) override {
    mailed.push_back(path);
    // The throw comes after the push_back, which lets AFailedMailJobStillFreesTheSlot show that
    // the intake clears its slot even when the host's mailing throws.
    if (failMail) {
      throw std::runtime_error("mail failed");
    }
  }

  int mailJobsPosted = 0;
  bool failMail = false;
  std::vector<std::string> statuses;
  std::vector<std::string> notes;
  std::vector<std::string> captions;
  std::vector<std::string> mailed;
};

// Each test gets a fresh temporary folder with a "search in/" subfolder whose name has a space in
// it, a manual clock and a JobIntake wired to the fake host and that clock. The members are built
// in declaration order: dir comes before search, and host and clock come before intake. Moving
// intake above them would hand it references to objects that are not yet built.
class JobIntakeTest : public ::testing::Test {
 protected:
  JobIntakeTest() {
    std::filesystem::create_directories(search);
    // The tick count starts away from zero. The wrap test later sets its own value close to the
    // 32-bit limit.
    clock.setTickCount(100000);
  }

  // Writes the least ticket the intake takes as a job, an [information] section with one FaxNumber
  // line and CRLF line ends, and returns its full path.
  std::string ticket(const std::string& folder, const std::string& name) {
    writeText(folder + name, "[information]\r\nFaxNumber=ann@example.com\r\n");
    return folder + name;
  }

  TempDir dir;
  // The trailing slash is part of the expected form: DirectoryEditChange is given the folder
  // without it and searchPath() still returns it with it.
  std::string search = dir.path() + "search in/";
  FakeHost host;
  platform::ManualClock clock;
  JobIntake intake{host, clock};
};

// The path ends at the first zero byte, and a block without one is taken whole. Bytes after the
// zero are ignored, even 9000 of them. The limit applies to the path and not to the block:
// longPath plus its zero byte is kMaxJobPathBytes + 1 bytes and is accepted, while longPath plus
// one 'p' gives nullopt.
TEST(CopyDataPathTest, IsTheBytesUpToTheFirstZeroByteWithinTheBlock) {
  const std::string longPath(JobIntake::kMaxJobPathBytes, 'p');
  const struct {
    const char* what;
    std::string block;
    std::optional<std::string> expected;
  } cases[] = {
      {"path and zero byte", std::string("/a.ini\0", 7), "/a.ini"},
      {"no zero byte: nothing is cut", "/a.ini", "/a.ini"},
      {"bytes after the zero byte", std::string("/a.ini\0/b.ini", 13), "/a.ini"},
      {"only a zero byte", std::string("\0", 1), ""},
      {"empty block", "", ""},
      {"longest path", longPath, longPath},
      {"longest path and zero byte", longPath + '\0', longPath},
      {"too long", longPath + "p", std::nullopt},
      {"short path in a big block", "/a.ini" + std::string(1, '\0') + std::string(9000, 'x'),
       "/a.ini"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobPathFromCopyData(c.block.data(), static_cast<std::uint32_t>(c.block.size())),
              c.expected)
        << c.what;
  }
  // A null block gives an empty path and not nullopt, whatever size is claimed. TakeJob then
  // answers it as Empty, not Refused.
  EXPECT_EQ(jobPathFromCopyData(nullptr, 10), std::string()) << "no block at all";
}

// Only one job can be pending. A second path offered while one is pending gets Busy and is
// dropped, not queued. postMailJob is called once for each Taken and never for Empty or Busy.
TEST_F(JobIntakeTest, OneJobIsPendingAtATime) {
  const std::string first = ticket(search, "first.ini");
  const std::string second = ticket(search, "second.ini");
  EXPECT_EQ(intake.TakeJob(""), Intake::Empty);
  EXPECT_EQ(host.mailJobsPosted, 0);
  EXPECT_EQ(intake.TakeJob(first), Intake::Taken);
  EXPECT_EQ(intake.pendingJob(), first);
  EXPECT_EQ(host.mailJobsPosted, 1);
  EXPECT_EQ(intake.TakeJob(second), Intake::Busy);
  EXPECT_EQ(intake.pendingJob(), first) << "a job offered while one is pending is dropped";
  EXPECT_EQ(host.mailJobsPosted, 1);

  // WMMailJob hands the pending path to the host's MailJob and clears the slot, so the path that
  // was dropped before can now be taken.
  intake.WMMailJob();
  EXPECT_EQ(host.mailed, std::vector<std::string>{first});
  EXPECT_EQ(intake.pendingJob(), "");
  EXPECT_EQ(intake.TakeJob(second), Intake::Taken);
}

// The slot is cleared even when the host's MailJob throws, and the exception still leaves
// WMMailJob.
TEST_F(JobIntakeTest, AFailedMailJobStillFreesTheSlot) {
  ASSERT_EQ(intake.TakeJob(ticket(search, "job.ini")), Intake::Taken);
  host.failMail = true;
  EXPECT_THROW(intake.WMMailJob(), std::runtime_error);
  EXPECT_EQ(intake.pendingJob(), "");
}

// Three kinds of non-job are tried: a missing .ini, a file that is not .ini, and a directory named
// like a ticket. Each one gets Refused with exactly one status that names the path, and nothing is
// left pending.
TEST_F(JobIntakeTest, APathThatIsNoJobFileIsRefusedWithAStatusAndNothingWritten) {
  writeText(search + "notes.txt", "text");
  std::filesystem::create_directories(search + "folder.ini");
  for (const std::string& path :
       {search + "missing.ini", search + "notes.txt", search + "folder.ini"}) {
    host.statuses.clear();
    EXPECT_EQ(intake.TakeJob(path), Intake::Refused) << path;
    ASSERT_EQ(host.statuses.size(), 1u) << path;
    EXPECT_NE(host.statuses[0].find(path), std::string::npos) << host.statuses[0];
    EXPECT_EQ(intake.pendingJob(), "");
  }
  // Refusing a path neither creates the missing file nor changes the existing one.
  EXPECT_FALSE(std::filesystem::exists(search + "missing.ini"));
  EXPECT_EQ(readText(search + "notes.txt"), "text");
  EXPECT_EQ(host.mailJobsPosted, 0);
}

// WMCopyData cuts the path out of the block and then answers as TakeJob does. The block's size
// counts the trailing zero byte.
TEST_F(JobIntakeTest, AHandOverIsTakenLikeAnyJobPath) {
  const std::string path = ticket(search, "handed.ini");
  const std::string block = path + '\0';
  platform::COPYDATASTRUCT copyData{0, static_cast<std::uint32_t>(block.size()), block.data()};
  EXPECT_EQ(intake.WMCopyData(copyData), Intake::Taken);
  EXPECT_EQ(intake.pendingJob(), path);
  EXPECT_EQ(intake.WMCopyData(copyData), Intake::Busy);

  const std::string huge(JobIntake::kMaxJobPathBytes + 10, 'x');
  platform::COPYDATASTRUCT tooLong{0, static_cast<std::uint32_t>(huge.size()), huge.data()};
  // A block longer than kMaxJobPathBytes is refused outright, not cut down to a shorter path.
  EXPECT_EQ(intake.WMCopyData(tooLong), Intake::Refused);
}

// Only an existing directory is accepted, and it is stored with a trailing slash. An empty text, a
// folder that does not exist, or a file each return false and keep the earlier search path.
TEST_F(JobIntakeTest, OnlyAnExistingDirectoryBecomesTheSearchPath) {
  EXPECT_TRUE(intake.DirectoryEditChange(search.substr(0, search.size() - 1)));
  EXPECT_EQ(intake.searchPath(), search);
  EXPECT_TRUE(intake.searchPathExists());
  for (const std::string& text :
       {std::string(), dir.path() + "typed hal", ticket(search, "x.ini")}) {
    EXPECT_FALSE(intake.DirectoryEditChange(text)) << text;
    EXPECT_EQ(intake.searchPath(), search) << "the previous search path stays in force";
  }
  // searchPathExists checks the disk when it is called, so removing the folder afterwards turns it
  // false.
  std::filesystem::remove_all(search);
  EXPECT_FALSE(intake.searchPathExists());
}

// The first step is due at once. After that the steps are spaced by 2000 ticks. other.txt and
// .hidden.ini never produce a caption.
TEST_F(JobIntakeTest, TheSearchTakesOneEntryEvery2000Ms) {
  ASSERT_TRUE(intake.DirectoryEditChange(search));
  const std::string job = ticket(search, "a.ini");
  writeText(search + "other.txt", "x");
  writeText(search + ".hidden.ini", "[information]\r\n");

  EXPECT_EQ(intake.msUntilNextStep(), 0u);
  // A step that finds a.ini captions it as "Process : <path>", takes it and posts a mail job.
  intake.searchStep();
  EXPECT_EQ(host.captions, std::vector<std::string>{"Process : " + job});
  EXPECT_EQ(intake.pendingJob(), job);
  EXPECT_EQ(host.mailJobsPosted, 1);

  // Freeing the slot lets a later pass take the same ticket again, which it is still there to be
  // found.
  intake.WMMailJob();
  const struct {
    std::uint32_t advance;
    std::uint32_t waitAfter;
    std::size_t captions;
  } steps[] = {
      {1999, 1, 1},     // too early: nothing happens
      {1, 2000, 1},     // a step: the end of the pass, the enumeration closes
      {2000, 2000, 2},  // a step: a new pass finds the job again
  };
  // Trace from the last step at tick 100000: at 101999 the step is 1 tick early and does nothing.
  // At 102000 it runs, finds no more entries and closes the pass, and the next step is 2000 ticks
  // away. At 104000 a new pass finds a.ini again.
  for (const auto& s : steps) {
    clock.advanceTicks(s.advance);
    intake.searchStep();
    EXPECT_EQ(intake.msUntilNextStep(), s.waitAfter) << s.advance;
    EXPECT_EQ(host.captions.size(), s.captions) << s.advance;
  }
  // The second post is a.ini taken again by the new pass, since its slot was freed.
  EXPECT_EQ(host.mailJobsPosted, 2);
}

// While a job is pending, the search still captions what it finds but does not offer it to
// TakeJob.
TEST_F(JobIntakeTest, TheSearchLeavesThePendingJobAlone) {
  ASSERT_TRUE(intake.DirectoryEditChange(search));
  const std::string handed = ticket(dir.path(), "handed.ini");
  const std::string found = ticket(search, "found.ini");
  ASSERT_EQ(intake.TakeJob(handed), Intake::Taken);
  intake.searchStep();
  EXPECT_EQ(host.captions, std::vector<std::string>{"Process : " + found});
  EXPECT_EQ(intake.pendingJob(), handed);
  EXPECT_EQ(host.mailJobsPosted, 1);
  // Only the handed job produced a "Job received" note, which shows the found ticket never went
  // through TakeJob.
  EXPECT_EQ(host.notes, std::vector<std::string>{"Job received: " + handed})
      << "a find is not even offered while a job is pending";
}

// The wall clock is set to 9:00. a-sending is transmitting, b-done is finished, and c-soon was
// tried five minutes ago, which is under the ten-minute wait. The search passes all three without
// posting, noting or showing a status. The .apf files beside them are not tickets.
TEST_F(JobIntakeTest, TheSearchPassesJobsThatAreNotDueQuietly) {
  clock.setNow(platform::encodeDateTime({2026, 12, 12, 9, 0, 0, 0}));
  const auto job = [&](const std::string& name, const std::string& status) {
    writeText(search + name + ".ini",
              "[information]\r\nFaxNumber=ann@example.com\r\n[Status]\r\n" + status);
    writeText(search + name + ".apf", "APF");
  };
  job("a-sending", "Infax=1\r\n");
  job("b-done", "FaxProgress=100\r\n");
  job("c-soon", "FaxTime=2026-12-12 08:55:00\r\n");
  ASSERT_TRUE(intake.DirectoryEditChange(search));
  // Each step is followed by an advance of kSearchIntervalMs, so every next step is due.
  for (int step = 0; step < 4; ++step) {
    intake.searchStep();
    clock.advanceTicks(JobIntake::kSearchIntervalMs);
  }
  EXPECT_EQ(host.mailJobsPosted, 0);
  EXPECT_TRUE(host.notes.empty()) << host.notes.front();
  EXPECT_TRUE(host.statuses.empty()) << host.statuses.front();

  // Due again: taken on the next pass.
  job("c-soon", "FaxTime=2026-12-12 08:50:00\r\n");
  // The new FaxTime of 08:50 is exactly ten minutes before 09:00, which the gate lets through. The
  // loop stops at the first post.
  for (int step = 0; step < 4 && host.mailJobsPosted == 0; ++step) {
    intake.searchStep();
    clock.advanceTicks(JobIntake::kSearchIntervalMs);
  }
  EXPECT_EQ(host.mailJobsPosted, 1);
  EXPECT_EQ(intake.pendingJob(), search + "c-soon.ini");
}

TEST_F(JobIntakeTest, ThePacingSurvivesTheTickCountsWrap) {
  ASSERT_TRUE(intake.DirectoryEditChange(search));
  ticket(search, "a.ini");
  // 0xFFFFFC00 is 2^32 − 1024.
  clock.setTickCount(0xFFFFFC00);  // 1024 ms before the wrap
  intake.searchStep();
  ASSERT_EQ(host.captions.size(), 1u);
  intake.WMMailJob();
  // 0xFFFFFC00 + 1999 wraps to 975. Elapsed time taken modulo 2^32 is still 1999, so one tick is
  // left to wait and not some huge or negative count.
  clock.advanceTicks(1999);  // wraps
  intake.searchStep();
  EXPECT_EQ(intake.msUntilNextStep(), 1u);
  clock.advanceTicks(1);
  // This step is due and ends the pass that a.ini began. The step after it, 2000 ticks later,
  // starts a new pass that finds a.ini again.
  intake.searchStep();  // end of the pass
  clock.advanceTicks(2000);
  intake.searchStep();
  EXPECT_EQ(host.captions.size(), 2u);
}

// b.ini in the first folder is never reached. Once the search path changes, the next due step
// reads the new folder from its start and captions c.ini.
TEST_F(JobIntakeTest, ANewSearchPathStartsANewPass) {
  const std::string other = dir.path() + "other/";
  std::filesystem::create_directories(other);
  ticket(search, "a.ini");
  ticket(search, "b.ini");
  const std::string elsewhere = ticket(other, "c.ini");
  ASSERT_TRUE(intake.DirectoryEditChange(search));
  intake.searchStep();
  intake.WMMailJob();
  ASSERT_TRUE(intake.DirectoryEditChange(other));
  clock.advanceTicks(2000);
  intake.searchStep();
  EXPECT_EQ(host.captions.back(), "Process : " + elsewhere);
}

// With no search path set, a step captions nothing and posts nothing.
TEST_F(JobIntakeTest, WithoutASearchPathNoFolderIsRead) {
  intake.searchStep();
  EXPECT_TRUE(host.captions.empty());
  EXPECT_EQ(host.mailJobsPosted, 0);
}

}  // namespace
