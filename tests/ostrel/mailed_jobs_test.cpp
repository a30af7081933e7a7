/*
 * Checks MailedJobs, a list of mail attempts with a fixed capacity. add() turns a MailJobResult,
 * its ticket path and a time into a MailedJob with a shown outcome, a reason, a job name taken
 * from the ticket's file name and a formatted time. A skipped result is refused, and the oldest
 * entries are dropped beyond the capacity.
 */
#include "ostrel/mailed_jobs.h"

#include <gtest/gtest.h>

namespace {

// Builds a result with only the outcome and the problem set; every other field keeps its default.
MailJobResult resultOf(MailOutcome outcome, const std::string& problem = std::string()) {
  MailJobResult result;
  result.outcome = outcome;
  result.problem = problem;
  return result;
}

const platform::DateTime kAt = platform::encodeDateTime({2026, 3, 2, 9, 30, 5, 0});

TEST(MailedJobs, EachAttemptWithItsOutcomeAndReason) {
  MailedJobs jobs(10);
  struct Case {
    MailOutcome outcome;
    const char* problem;
    const char* shown;
    const char* reason;
  };
  // The last case shows that a failure with an empty problem still gets a reason of its own.
  const Case cases[] = {
      {MailOutcome::Sent, "", "Mailed", ""},
      {MailOutcome::Failed, "550 no such user", "Failed", "550 no such user"},
      {MailOutcome::Held, "the document is missing", "Held", "the document is missing"},
      {MailOutcome::Failed, "", "Failed", "no reason was given"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(jobs.add(resultOf(c.outcome, c.problem), "/srv/fax/work/letter.ini", kAt));
    const MailedJob& job = jobs.jobs().back();
    EXPECT_EQ(job.outcome, c.shown);
    EXPECT_EQ(job.reason, c.reason);
    EXPECT_EQ(job.job, "letter");
    EXPECT_EQ(job.ticket, "/srv/fax/work/letter.ini");
    EXPECT_EQ(job.time, "2026-03-02 09:30:05");
  }
  EXPECT_EQ(jobs.jobs().size(), std::size(cases));
}

TEST(MailedJobs, AJobPassedByAtItsGateIsNoAttempt) {
  MailedJobs jobs(10);
  EXPECT_FALSE(jobs.add(resultOf(MailOutcome::Skipped), "/w/a.ini", kAt));
  EXPECT_TRUE(jobs.jobs().empty());
}

TEST(MailedJobs, KeepsTheMostRecentOnes) {
  MailedJobs jobs(3);
  for (int i = 1; i <= 5; ++i) {
    jobs.add(resultOf(MailOutcome::Sent), "/w/job" + std::to_string(i) + ".ini", kAt);
  }
  ASSERT_EQ(jobs.jobs().size(), 3u);
  // With a capacity of 3 and five adds, job1 and job2 are dropped, so job3 comes first.
  EXPECT_EQ(jobs.jobs().front().job, "job3");
  EXPECT_EQ(jobs.jobs().back().job, "job5");
}

}  // namespace
