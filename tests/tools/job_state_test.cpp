/*
 * Tests the job-state classification. Each case writes a ticket and, as needed, a document and a
 * readable fax file into a fresh folder. planJob turns the record into a plan, and jobStanding
 * rates it against a fixed clock, a 10-minute retry interval and a converting flag. retryGateOpen
 * is checked separately at its equality boundary.
 */
#include "corvide/job_state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "faxpages/format/apf_format.h"
#include "tests/support/temp_dir.h"

using testsupport::TempDir;
using testsupport::writeText;

namespace {

// Each state an administrator can see, from a prepared ticket and the files beside it.
TEST(JobStateTest, StandingOfPreparedTickets) {
  // A fixed clock of 12:00 makes the retry times exact.
  const platform::DateTime now = platform::encodeDateTime({2026, 12, 11, 12, 0, 0, 0});
  struct Case {
    const char* name;
    const char* ticket;
    bool document;
    bool faxFile;
    bool converting;
    JobState expected;
  };
  const Case cases[] = {
      {"new", "[information]\nFaxNumber=1\nFaxFile=job.txt\n", true, false, false, JobState::New},
      {"converting", "[information]\nFaxNumber=1\nFaxFile=job.txt\n", true, false, true,
       JobState::Converting},
      {"converted", "[information]\nFaxNumber=1\n", true, true, false, JobState::WaitingToSend},
      {"transmitting", "[information]\nFaxNumber=1\n[Status]\nInFax=1\n", true, true, false,
       JobState::Transmitting},
      {"retry", "[information]\nFaxNumber=1\n[Status]\nFailTimes=1\nFaxTime=2026-12-11 11:55:00\n",
       true, true, false, JobState::WaitingForRetry},
      {"retry passed",
       "[information]\nFaxNumber=1\n[Status]\nFailTimes=1\nFaxTime=2026-12-11 11:50:00\n", true,
       true, false, JobState::WaitingToSend},
      {"mail retry", "[information]\nFaxNumber=a@b\n[Status]\nFaxTime=2026-12-11 11:55:00\n", true,
       true, false, JobState::WaitingForRetry},
      // Gone out, not yet archived: what counts is how it ended.
      {"done", "[information]\nFaxNumber=1\n[Status]\nInFax=0\nFaxProgress=100\n", true, true,
       false, JobState::Sent},
      // A fax job without its document waits for somebody to bring it.
      {"document missing", "[information]\nFaxNumber=1\nFaxFile=gone.txt\n", false, false, false,
       JobState::Held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeText(dir.file("job.ini"), c.ticket);
    if (c.document)
      writeText(dir.file("job.txt"), "doc");
    if (c.faxFile) {
      // A fax file the server can read; an unreadable one holds the job.
      const apf::FileHeaderBytes header = apf::makeFileHeader(0, "TEST", 1, 64);
      writeText(dir.file("job.apf"), std::string(header.begin(), header.end()));
    }
    TFileRecObj record(dir.file("job"));
    const JobPlan plan = planJob(record, dir.file("job.ini"), dir.path());
    // With a 10-minute interval, a failure at 11:55 waits until 12:05, while one at 11:50 reaches
    // 12:00, which equals now and is sendable.
    const JobStanding standing = jobStanding(record, plan, 10, now, c.converting);
    EXPECT_EQ(jobStateName(standing.state), std::string(jobStateName(c.expected)));
    // Only a held job carries a reason.
    EXPECT_EQ(standing.reason.empty(), c.expected != JobState::Held) << standing.reason;
    if (c.expected == JobState::WaitingForRetry) {
      ASSERT_TRUE(standing.retryAt.has_value());
      EXPECT_EQ(platform::formatDateTime(*standing.retryAt), "2026-12-11 12:05:00");
    }
  }
}

TEST(JobStateTest, RetryGateLetsAnEqualElapsedTimePass) {
  // Dates are in days, so x/1440 is x minutes, as these expectations need: 9 minutes after a try
  // stays closed for a 10-minute gate, and exactly 10 opens it.
  const platform::DateTime now = 46000.5;
  EXPECT_TRUE(retryGateOpen(0, now, now));
  EXPECT_FALSE(retryGateOpen(10, now - 9.0 / 1440, now));
  EXPECT_TRUE(retryGateOpen(10, now - 10.0 / 1440, now));
  // A last try at 0 is the "never tried" case, which opens even a full-day gate.
  EXPECT_TRUE(retryGateOpen(1440, 0, now)) << "never tried passes every gate";
}

}  // namespace
