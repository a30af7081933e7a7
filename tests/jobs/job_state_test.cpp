/*
 * Tests the path from a ticket to the state an administrator sees: readTicket takes a snapshot of
 * the ticket, and planJob picks the next step either from the job's folder or from given file
 * facts, a time and a limit. jobStanding turns snapshot and plan into a state with a reason and
 * any retry time. retryGateOpen decides whether a retry's wait has run out, letting an equal
 * elapsed time through.
 */
#include "jobs/job_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "faxpages/format/apf_format.h"
#include "tests/support/temp_dir.h"

using testsupport::TempDir;
using testsupport::writeText;

namespace {

// Each state an administrator can see, from a prepared ticket and the files beside it.
TEST(JobStateTest, StandingOfPreparedTickets) {
  const platform::DateTime now = platform::encodeDateTime({2026, 12, 11, 12, 0, 0, 0});
  struct Case {
    const char* name;
    const char* ticket;
    bool document;
    bool faxFile;
    bool converting;
    JobState expected;
  };
  // Times are judged against 12:00 with the 10-minute wait passed to jobStanding: a FaxTime of
  // 11:55 gives a retry at 12:05, while 11:50 reaches 12:00 exactly and is ready to send.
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
    const TicketSnapshot ticket = readTicket(dir.file("job.ini"));
    const JobPlan plan = planJob(ticket, dir.path());
    const JobStanding standing = jobStanding(ticket, plan, 10, now, c.converting);
    EXPECT_EQ(jobStateName(standing.state), std::string(jobStateName(c.expected)));
    // A reason is given exactly when the job is held.
    EXPECT_EQ(standing.reason.empty(), c.expected != JobState::Held) << standing.reason;
    if (c.expected == JobState::WaitingForRetry) {
      ASSERT_TRUE(standing.retryAt.has_value());
      EXPECT_EQ(platform::formatDateTime(*standing.retryAt), "2026-12-11 12:05:00");
    }
  }
}

// The decision itself reads nothing: the same snapshot and facts give the same step, whatever
// lies on the disk.
TEST(JobStateTest, PlanDecidesFromTheSnapshotAndTheFactsAlone) {
  // Every snapshot points into a folder the test never creates and is modified at now, so the
  // steps can come only from the snapshot and the facts.
  const std::time_t now = 1'800'000'000;
  const auto ticket = [&](const std::string& number) {
    TicketSnapshot snapshot;
    snapshot.path = "/nowhere/job.ini";
    snapshot.faxNumber = number;
    snapshot.faxFile = "job.txt";
    snapshot.modified.tv_sec = now;
    return snapshot;
  };
  JobFileFacts documentOnly;
  documentOnly.document = "/nowhere/job.txt";
  JobFileFacts converted = documentOnly;
  converted.faxFileExists = true;
  JobFileFacts noDocument = documentOnly;
  noDocument.documentProblem = "is missing";

  struct Case {
    const char* name;
    TicketSnapshot ticket;
    JobFileFacts facts;
    JobStep expected;
    const char* problemPart;
  };
  std::vector<Case> cases;
  // A number with a space still converts; only text that cannot be dialled, like "call me", is
  // held.
  cases.push_back({"new fax", ticket("030 1234"), documentOnly, JobStep::Convert, ""});
  cases.push_back({"converted", ticket("0301234"), converted, JobStep::Transmit, ""});
  {
    TicketSnapshot ended = ticket("0301234");
    ended.outcome = "cancelled";
    cases.push_back({"ended", ended, converted, JobStep::Archive, ""});
  }
  {
    TicketSnapshot sending = ticket("0301234");
    sending.inFax = "1";
    sending.faxProgress = "100";
    cases.push_back({"progress of a live send", sending, converted, JobStep::Transmit, ""});
    // The same send, last modified two hours before now, is archived instead of transmitted.
    sending.modified.tv_sec = now - 2 * 3600;
    cases.push_back({"progress of an abandoned send", sending, converted, JobStep::Archive, ""});
  }
  {
    JobFileFacts held = converted;
    held.held = true;
    cases.push_back({"held", ticket("0301234"), held, JobStep::Held, ""});
  }
  {
    TicketSnapshot tired = ticket("0301234");
    tired.failTimes = "3";
    // A FailTimes of 3 against the 3 passed to planJob gives up.
    cases.push_back({"given up", tired, converted, JobStep::GiveUp, ""});
  }
  cases.push_back({"no number", ticket("call me"), converted, JobStep::Hold, "cannot be dialled"});
  {
    JobFileFacts linked = converted;
    linked.placeProblem = "the document /nowhere/job.txt is a symbolic link";
    cases.push_back({"linked document", ticket("0301234"), linked, JobStep::Hold,
                     "is a symbolic link; only regular files"});
  }
  {
    JobFileFacts broken = converted;
    broken.faxFileReadable = false;
    cases.push_back({"unreadable fax file", ticket("0301234"), broken, JobStep::Hold,
                     "is not a readable fax file"});
  }
  cases.push_back({"fax without document", ticket("0301234"), noDocument, JobStep::Hold,
                   "the document /nowhere/job.txt is missing"});
  // The same missing document that holds a fax hands a mail job over.
  cases.push_back(
      {"mail without document", ticket("a@b.example"), noDocument, JobStep::HandOver, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JobPlan plan = planJob(c.ticket, c.facts, now, 3);
    EXPECT_EQ(static_cast<int>(plan.step), static_cast<int>(c.expected));
    // An empty problemPart is found in any string, so those cases make no claim about the problem
    // text.
    EXPECT_NE(plan.problem.find(c.problemPart), std::string::npos) << plan.problem;
  }
}

// DateTime counts days, so 1/1440 is one minute: 9 minutes elapsed against a 10-minute wait stays
// closed, exactly 10 opens, a wait of 0 opens at once, and a last try at 0 opens even a day-long
// wait.
TEST(JobStateTest, RetryGateLetsAnEqualElapsedTimePass) {
  const platform::DateTime now = 46000.5;
  EXPECT_TRUE(retryGateOpen(0, now, now));
  EXPECT_FALSE(retryGateOpen(10, now - 9.0 / 1440, now));
  EXPECT_TRUE(retryGateOpen(10, now - 10.0 / 1440, now));
  EXPECT_TRUE(retryGateOpen(1440, 0, now)) << "never tried passes every gate";
}

}  // namespace
