/*
 * Tests two parts of job outcome recording. PendingOutcomes writes a finished attempt's ticket
 * edit and its transfer-log line at once, or holds both when the write fails and lands them on a
 * later retry(). attemptOutcomeEdit builds the Status edit that records one attempt's facts. The
 * fixture's outcome raises Status/Writes each time its edit runs, so a test can tell that the edit
 * landed exactly once. Every text passed to the PendingOutcomes callback collects in `said`. The
 * full-disk test needs a small mounted filesystem from SmallDisk and skips when none can be
 * mounted.
 */
#include "jobs/pending_outcome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/profile.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

using testsupport::readText;
using testsupport::SmallDisk;
using testsupport::TempDir;
using testsupport::writeText;

namespace {

// Returns the modification time in whole seconds, or 0 when stat fails, so a missing file reads as
// the oldest possible time.
std::time_t modified(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

// Sets both the access time (first entry) and the modification time (second entry) to `when`. The
// ASSERT ends only this helper on failure, not the calling test.
void setModified(const std::string& path, std::time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PendingOutcomesTest : public ::testing::Test {
 protected:
  // Builds the outcome of a sent fax for the fixture's ticket. The edit reads Writes (0 when
  // absent), stores it plus one, clears Infax and returns the result of that last set.
  JobOutcome sentOutcome() {
    JobOutcome outcome;
    outcome.ticket = ticket;
    // Counts as the real edits do: a count raised on the ticket as it is when written.
    outcome.edit = [](platform::profile::IniDocument& document) {
      const int written = std::stoi(document.value("Status", "Writes").value_or(std::string("0")));
      (void)document.set("Status", "Writes", std::to_string(written + 1));
      return document.set("Status", "Infax", "0");
    };
    outcome.transferLog = log;
    TransferRecord line;
    line.job = "job";
    line.kind = "fax";
    line.result = "sent";
    outcome.line = line;
    return outcome;
  }
  // Reads one Status key straight from the ticket file; an absent key or file gives "".
  std::string status(const std::string& key) {
    return platform::profile::readString(ticket, "Status", key).value_or("");
  }

  // Members initialise in declaration order, so each path below is built from the one before it,
  // and `outcomes` is built last.
  TempDir dir;
  std::string disk = dir.path() + "disk/";
  std::string ticket = disk + "job.ini";
  // The log lies outside `disk`, so only the held outcome, not a full disk, keeps its line from
  // being written.
  std::string log = dir.path() + "transfer.log";
  // Holds the second argument of each callback; the first argument is ignored.
  std::vector<std::string> said;
  PendingOutcomes outcomes{
      [this](const std::string&, const std::string& text) { said.push_back(text); }};
};

// A 256 KiB disk is filled so that the ticket edit cannot be written. record() must then return
// false, hold the outcome, leave Infax at 1 and write no log line.
TEST_F(PendingOutcomesTest, AnOutcomeTheFullDiskRefusedLandsOnceWhenSpaceReturns) {
  SmallDisk small(disk, 256 * 1024);
  if (!small.mounted()) {
    GTEST_SKIP() << small.problem();
  }
  writeText(ticket, "[information]\nFaxNumber=1\n[Status]\nInfax=1\n");
  ASSERT_TRUE(SmallDisk::fill(disk + "filler"));

  EXPECT_FALSE(outcomes.record(sentOutcome()));
  EXPECT_TRUE(outcomes.holds(ticket));
  EXPECT_EQ(status("Infax"), "1");
  EXPECT_FALSE(std::filesystem::exists(log)) << "the log line waits for the outcome";
  // While it waits its ticket never looks abandoned, and the journal is told only once.
  setModified(ticket, std::time(nullptr) - 2 * 3600);
  for (int pass = 0; pass < 5; ++pass) {
    outcomes.retry();
  }
  // Five retries while the disk is still full must have refreshed the ticket's time from two hours
  // back to within the last minute.
  EXPECT_GT(modified(ticket), std::time(nullptr) - 60);
  EXPECT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("not recorded yet"), std::string::npos) << said[0];

  // Freeing the filler lets one retry land everything. Writes=1 shows the edit ran once, and
  // exactly one newline in the log shows one line.
  std::filesystem::remove(disk + "filler");
  outcomes.retry();
  EXPECT_FALSE(outcomes.holds(ticket));
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(status("Infax"), "0");
  EXPECT_EQ(status("Writes"), "1");
  const std::string lines = readText(log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[1].find("recorded now"), std::string::npos) << said[1];
  // A retry with nothing held must not apply the edit again or send another message.
  outcomes.retry();
  EXPECT_EQ(status("Writes"), "1");
  EXPECT_EQ(said.size(), 2u);
}

// With room on the disk, record() writes at once, returns true, holds nothing and sends no
// message.
TEST_F(PendingOutcomesTest, AnOutcomeIsWrittenAtOnceWhenItCanBe) {
  std::filesystem::create_directories(disk);
  writeText(ticket, "[Status]\nInfax=1\n");
  EXPECT_TRUE(outcomes.record(sentOutcome()));
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(status("Infax"), "0");
  EXPECT_TRUE(said.empty());
}

// No ticket was ever written. record() still returns true, does not create the ticket and sends
// one message about it.
TEST_F(PendingOutcomesTest, ATicketThatWentMeanwhileIsNotCreatedAgain) {
  std::filesystem::create_directories(disk);
  EXPECT_TRUE(outcomes.record(sentOutcome()));
  EXPECT_FALSE(std::filesystem::exists(ticket));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("the ticket is gone"), std::string::npos) << said[0];
  // The attempt still has its line in the log.
  EXPECT_TRUE(std::filesystem::exists(log));
}

}  // namespace

namespace {

// A fax attempt records what its call told; the next attempt replaces it, and what that one
// did not learn is cleared rather than left from before. A mail job's attempt records none.
TEST(AttemptFacts, EachAttemptRecordsItsCallAndClearsWhatItDidNotLearn) {
  TempDir dir;
  const std::string ticket = dir.file("job.ini");
  writeText(ticket, "[information]\nFaxNumber=0301234\n[Status]\nInfax=1\n");
  const auto status = [&](const char* key) {
    return platform::profile::readString(ticket, "Status", key);
  };
  // Applies the attempt edit through profile::modify with Creation::ExistingOnly. The ASSERT
  // returns only from this lambda.
  const auto write = [&](AttemptEnd end, std::optional<AttemptFacts> facts) {
    ASSERT_TRUE(platform::profile::modify(
        ticket, attemptOutcomeEdit(end, "Fax Out Fail: busy", "2026-12-13 16:00:00", facts),
        platform::profile::Creation::ExistingOnly));
  };

  AttemptFacts sent;
  sent.pages = 3;
  sent.pagesSent = 3;
  // A fractional number of seconds is stored with one decimal, so 41.26 becomes "41.3".
  sent.seconds = 41.26;
  sent.bitRate = 9600;
  // The carriage return must come back as a space (see the check below), so a value cannot break
  // the ini line it is written to.
  sent.remoteId = "+49 30 1234\rBcc: x";
  write(AttemptEnd::Failed, sent);
  EXPECT_EQ(status("Pages"), "3");
  EXPECT_EQ(status("PagesSent"), "3");
  EXPECT_EQ(status("Seconds"), "41.3");
  EXPECT_EQ(status("BitRate"), "9600");
  EXPECT_EQ(status("RemoteId"), "+49 30 1234 Bcc: x");
  // One Failed end on a fresh ticket gives FailTimes=1.
  EXPECT_EQ(status("FailTimes"), "1");

  // The second attempt knows no bit rate or remote id. Because an optional equals "" only when it
  // holds a value, the checks below show both keys kept but emptied. A PagesSent of 0 is still
  // written, and 2 seconds becomes "2.0".
  AttemptFacts busy;
  busy.pages = 3;
  busy.pagesSent = 0;
  busy.seconds = 2;
  write(AttemptEnd::Failed, busy);
  EXPECT_EQ(status("PagesSent"), "0");
  EXPECT_EQ(status("Seconds"), "2.0");
  EXPECT_EQ(status("BitRate"), "");
  EXPECT_EQ(status("RemoteId"), "");

  // An attempt without facts (a mail job's) leaves them as they are.
  write(AttemptEnd::Uncounted, std::nullopt);
  EXPECT_EQ(status("Pages"), "3");
  EXPECT_EQ(status("Seconds"), "2.0");
}

// On a fresh ticket only known facts are written. 0.5 seconds stays "0.5", and searching for each
// "Key=" shows the unknown keys were never added, not even empty.
TEST(AttemptFacts, AnUnknownValueAddsNoEmptyKey) {
  TempDir dir;
  const std::string ticket = dir.file("job.ini");
  writeText(ticket, "[information]\nFaxNumber=0301234\n[Status]\nInfax=1\n");
  AttemptFacts facts;
  facts.pages = 1;
  facts.seconds = 0.5;
  ASSERT_TRUE(platform::profile::modify(
      ticket, attemptOutcomeEdit(AttemptEnd::Sent, "", "2026-12-13 16:00:00", facts),
      platform::profile::Creation::ExistingOnly));
  const std::string text = readText(ticket);
  EXPECT_NE(text.find("Pages=1"), std::string::npos) << text;
  EXPECT_NE(text.find("Seconds=0.5"), std::string::npos) << text;
  for (const char* key : {"PagesSent=", "BitRate=", "RemoteId="}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key << "\n" << text;
  }
}

}  // namespace
