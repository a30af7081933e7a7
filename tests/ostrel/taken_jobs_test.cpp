// The post-man's job loop without a window: the search, the one pending job and the mail
// job's gates, driven by an injected clock.
#include "ostrel/taken_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "ostrel/job_intake.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::DateTime;
using platform::encodeDateTime;
using platform::formatDateTime;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

const DateTime kStart = encodeDateTime({2026, 3, 4, 12, 0, 0, 0});

DateTime secondsAfter(DateTime from, double seconds) {
  return from + seconds / 86400.0;
}

// The window's part: WM_MAILJOB runs the taken-jobs handler, as the event loop would.
struct LoopHost final : JobIntakeHost {
  explicit LoopHost(const platform::Clock& clock) : taken(clock) {}
  void showStatus(const std::string&) override {}
  void note(const std::string&) override {}
  void setCaption(const std::string& text) override { captions.push_back(text); }
  void postMailJob() override { ++posted; }
  void MailJob(const std::string& path) override { gates.push_back(taken.take(path)); }

  TakenJobs taken;
  int posted = 0;
  std::vector<std::string> captions;
  std::vector<MailGate> gates;
};

class JobLoopTest : public ::testing::Test {
 protected:
  JobLoopTest() {
    std::filesystem::create_directories(search);
    clock.setTickCount(100000);
    clock.setNow(kStart);
    EXPECT_TRUE(intake.DirectoryEditChange(search));
  }

  std::string job(const std::string& name, const std::string& status) {
    writeText(search + name + ".apf", "fax");
    writeText(search + name + ".ini",
              "[information]\r\nFaxNumber=bob@example.com\r\n[Status]\r\n" + status);
    return search + name + ".ini";
  }

  // One pass of the timer: the ticks move on, the search takes a step, and a posted
  // WM_MAILJOB is handled.
  void tick(std::uint32_t ms) {
    clock.advanceTicks(ms);
    const int before = host.posted;
    intake.searchStep();
    if (host.posted != before) {
      intake.WMMailJob();
    }
  }

  TempDir dir;
  std::string search = dir.path() + "search/";
  platform::ManualClock clock;
  LoopHost host{clock};
  JobIntake intake{host, clock};
};

TEST_F(JobLoopTest, AFoundJobIsTakenOnlyTenMinutesAfterItsLastAttempt) {
  const std::string path =
      job("late", "InFax=0\r\nFaxTime=" + formatDateTime(secondsAfter(kStart, -9 * 60)) + "\r\n");
  const std::string before = readText(path);
  const struct {
    double secondsLater;  // wall clock since the start of the test
    std::uint32_t ticks;  // tick count since the last step
    std::size_t captions;
    std::vector<MailGate> gates;
  } steps[] = {
      // The search passes a job that is too early by without taking it.
      {0, 0, 1, {}},                    // found at once, 9 minutes after
      {59, 2000, 1, {}},                // end of the pass
      {59.999, 2000, 2, {}},            // found again, still early
      {60, 1999, 2, {}},                // gate open, step not due
      {60, 1, 2, {}},                   // end of the pass
      {60, 2000, 3, {MailGate::Open}},  // found, due, taken
  };
  for (const auto& s : steps) {
    clock.setNow(secondsAfter(kStart, s.secondsLater));
    tick(s.ticks);
    EXPECT_EQ(host.captions.size(), s.captions) << s.secondsLater;
    EXPECT_EQ(host.gates, s.gates) << s.secondsLater;
    EXPECT_EQ(intake.pendingJob(), "") << "the slot is free after every mail job";
  }
  EXPECT_EQ(host.taken.jobs(), std::deque<std::string>{path});
  EXPECT_EQ(host.captions.back(), "Process : " + path);
  EXPECT_EQ(readText(path), before) << "taking a job writes nothing yet";
}

TEST_F(JobLoopTest, JobsBeingSentFinishedOrWithoutTheirFaxAreFoundButNotMailed) {
  // Jobs being sent or finished are passed by at the search; jobs a person may have to
  // look at reach the mail job, which says why it does not mail them.
  const struct {
    const char* name;
    std::string status;
    bool removeFax;
    MailGate gate;
    int reachesMailJob;
  } cases[] = {
      {"sending", "InFax=1\r\n", false, MailGate::Transmitting, 0},
      {"finished", "FaxProgress=100\r\n", false, MailGate::Finished, 0},
      {"nofax", "", true, MailGate::NoAttachment, 1},
      {"badtime", "FaxTime=noon\r\n", false, MailGate::BadFaxTime, 1},
      {"fresh", "", false, MailGate::Open, 1},
  };
  for (const auto& c : cases) {
    job(c.name, c.status);
    if (c.removeFax) {
      std::filesystem::remove(search + c.name + ".apf");
    }
  }
  // One pass over the five, whatever order the folder lists them in.
  tick(0);
  for (int i = 0; i < 4; ++i) {
    tick(2000);
  }
  EXPECT_EQ(host.captions.size(), std::size(cases)) << "every job is found";
  ASSERT_EQ(host.gates.size(), 3u);
  for (const auto& c : cases) {
    EXPECT_EQ(std::count(host.gates.begin(), host.gates.end(), c.gate), c.reachesMailJob) << c.name;
  }
  EXPECT_EQ(host.taken.jobs(), std::deque<std::string>{search + "fresh.ini"});
}

TEST_F(JobLoopTest, OnlyTheMostRecentTakenJobsAreKept) {
  TakenJobs taken(clock);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < TakenJobs::kKept + 3; ++i) {
    paths.push_back(job("job" + std::to_string(i), ""));
    ASSERT_EQ(taken.take(paths.back()), MailGate::Open);
  }
  ASSERT_EQ(taken.jobs().size(), TakenJobs::kKept);
  EXPECT_EQ(taken.jobs().front(), paths[3]);
  EXPECT_EQ(taken.jobs().back(), paths.back());
  EXPECT_EQ(taken.take(search + "missing.ini"), MailGate::NoJobFile);
  EXPECT_EQ(taken.take(""), MailGate::NoJobFile);
  EXPECT_EQ(taken.jobs().size(), TakenJobs::kKept);
}

}  // namespace
