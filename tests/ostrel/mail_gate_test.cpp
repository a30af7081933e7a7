// Tests of ostrel/mail_gate: when a job may be mailed.
#include "ostrel/mail_gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "jobs/FileInfo.h"
#include "jobs/job_hold.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::DateTime;
using platform::encodeDateTime;
using platform::formatDateTime;
using testsupport::TempDir;
using testsupport::writeText;

// DateTime counts days, as minutesBefore shows by dividing seconds by 86400.0, so kNow + 1.0 / 24
// is one hour later.
const DateTime kNow = encodeDateTime({2026, 3, 4, 12, 0, 0, 0});

// For example, minutesBefore(9, 59) is 599 seconds, 599 / 86400 of a day, before kNow.
DateTime minutesBefore(int minutes, int seconds = 0) {
  return kNow - (minutes * 60 + seconds) / 86400.0;
}

// Every call to job() rewrites the same job.ini and job.apf in one temporary folder, so cases do
// not build up files.
class MailGateTest : public ::testing::Test {
 protected:
  // A job file in the job folder with the given Status lines; its fax file exists.
  std::string job(const std::string& status, const std::string& information = "") {
    // The fax file is written first, so a fresh job has its attachment unless the test removes it.
    writeText(dir.file("job.apf"), "fax");
    writeText(dir.file("job.ini"), "[information]\r\nFaxNumber=ann@example.com\r\n" + information +
                                       "[Status]\r\n" + status);
    return dir.file("job.ini");
  }

  TempDir dir;
};

// The table sets the order of checks. Transmitting beats Finished and Ended, as "being sent and
// finished" and "being sent and cancelled" show. Ended beats TooSoon. The InFax key matches in any
// case, and a value of 256 counts as not transmitting. FaxProgress of 100 or more is Finished. A
// FaxTime less than ten minutes old or in the future is TooSoon, and exactly ten minutes is Open.
// An empty FaxTime is Open, an unreadable one is BadFaxTime, and a Reason alone holds nothing.
TEST_F(MailGateTest, TheFirstReasonThatHoldsDecides) {
  const struct {
    const char* what;
    std::string status;
    MailGate expected;
  } cases[] = {
      {"new job", "", MailGate::Open},
      {"being sent", "Infax=1\r\n", MailGate::Transmitting},
      {"being sent and finished", "InFax=1\r\nFaxProgress=100\r\n", MailGate::Transmitting},
      {"InFax 256 holds 0", "InFax=256\r\n", MailGate::Open},
      {"finished", "FaxProgress=100\r\n", MailGate::Finished},
      {"more than finished", "FaxProgress=250\r\n", MailGate::Finished},
      {"half sent", "FaxProgress=99\r\n", MailGate::Open},
      {"tried 9:59 ago", "FaxTime=" + formatDateTime(minutesBefore(9, 59)) + "\r\n",
       MailGate::TooSoon},
      {"tried exactly 10 minutes ago", "FaxTime=" + formatDateTime(minutesBefore(10)) + "\r\n",
       MailGate::Open},
      {"tried an hour ago", "FaxTime=" + formatDateTime(minutesBefore(60)) + "\r\n",
       MailGate::Open},
      {"tried in the future", "FaxTime=" + formatDateTime(kNow + 1.0 / 24) + "\r\n",
       MailGate::TooSoon},
      {"empty FaxTime", "FaxTime=\r\n", MailGate::Open},
      {"FaxTime not a date", "FaxTime=yesterday\r\n", MailGate::BadFaxTime},
      {"cancelled", "Outcome=cancelled\r\n", MailGate::Ended},
      {"given up and tried just now",
       "Outcome=failed\r\nFaxTime=" + formatDateTime(minutesBefore(1)) + "\r\n", MailGate::Ended},
      {"being sent and cancelled", "Infax=1\r\nOutcome=cancelled\r\n", MailGate::Transmitting},
      {"a reason without a hold", "Reason=the server was busy\r\n", MailGate::Open},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mailGate(job(c.status), kNow), c.expected) << c.what;
  }
}

// By default the attachment is the .apf beside the ticket. With MailOriginal=1 it is the FaxFile's
// file name looked up in the ticket's own folder, and the directory part is dropped.
TEST_F(MailGateTest, TheAttachmentIsTheFaxFileOrTheDocumentBesideTheJob) {
  std::string attachment;
  EXPECT_EQ(mailGate(job(""), kNow, &attachment), MailGate::Open);
  EXPECT_EQ(attachment, dir.file("job.apf"));
  std::filesystem::remove(dir.file("job.apf"));
  // The attachment pointer is optional, and this call leaves it out.
  EXPECT_EQ(mailGate(dir.file("job.ini"), kNow), MailGate::NoAttachment);

  // The document is looked for beside the job file, whatever folder the ticket names.
  const std::string path = job("", "MailOriginal=1\r\nFaxFile=/elsewhere/report.pdf\r\n");
  std::filesystem::remove(dir.file("job.apf"));
  EXPECT_EQ(mailGate(path, kNow, &attachment), MailGate::NoAttachment);
  // The expected attachment path is reported even when the gate says NoAttachment.
  EXPECT_EQ(attachment, dir.file("report.pdf"));
  writeText(dir.file("report.pdf"), "%PDF");
  EXPECT_EQ(mailGate(path, kNow), MailGate::Open);

  // A second name of the document or of the fax file is no attachment of the job.
  ASSERT_EQ(::link(dir.file("report.pdf").c_str(), dir.file("Corvide.reg").c_str()), 0);
  EXPECT_EQ(mailGate(path, kNow), MailGate::NoAttachment);
  const std::string fax = job("");
  ASSERT_EQ(mailGate(fax, kNow), MailGate::Open);
  ASSERT_EQ(::link(dir.file("job.apf").c_str(), dir.file("other.apf").c_str()), 0);
  EXPECT_EQ(mailGate(fax, kNow), MailGate::NoAttachment);
}

// A job held with job_hold::hold stays Held through repeated checks. It is released once the
// ticket's modification time changes or the missing attachment appears.
TEST_F(MailGateTest, AHeldJobWaitsUntilItsTicketOrItsAttachmentChanges) {
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"the ticket is touched",
       [&] { ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("job.ini").c_str(), nullptr, 0), 0); }},
      {"the fax file is put there", [&] { writeText(dir.file("job.apf"), "fax"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = job("");
    std::filesystem::remove(dir.file("job.apf"));
    // TFileRecObj is built from the job's path without its extension.
    TFileRecObj record(dir.file("job"));
    ASSERT_TRUE(job_hold::hold(record, "the fax file is missing"));
    // Within the same clock tick too: the change below follows at once.
    EXPECT_EQ(mailGate(path, kNow), MailGate::Held);
    EXPECT_EQ(mailGate(path, kNow), MailGate::Held) << "looking changes nothing";
    c.change();
    // The check is only that the job is no longer Held. Which gate result follows depends on the
    // case.
    EXPECT_NE(mailGate(path, kNow), MailGate::Held);
  }
}

// An empty return from jobFileProblem means the path is a job file. The cases refused are an empty
// path, a missing file, a directory, a file with a zero byte, a name without .ini, an empty file
// and a hard link. The uppercase .INI case is accepted. Any path that is not a job file makes
// mailGate answer NoJobFile.
TEST_F(MailGateTest, OnlyReadableJobFilesAreJobs) {
  std::filesystem::create_directories(dir.file("folder.ini"));
  writeText(dir.file("binary.ini"), std::string("[information]\0", 14));
  writeText(dir.file("notes.txt"), "[information]\r\n");
  writeText(dir.file("UPPER.INI"), "[information]\r\n");
  // A ticket still being written, or one truncated: the server's scan skips it too.
  writeText(dir.file("empty.ini"), "");
  // Another file of the system under a job's name.
  writeText(dir.file("Ostrel.reg"), "[information]\r\nFaxNumber=ann@example.com\r\n");
  // linked.ini and the registry-style file now share one inode with a link count of two.
  ASSERT_EQ(::link(dir.file("Ostrel.reg").c_str(), dir.file("linked.ini").c_str()), 0);
  const struct {
    std::string path;
    bool job;
  } cases[] = {
      {"", false},
      {dir.file("missing.ini"), false},
      {dir.file("folder.ini"), false},
      {dir.file("binary.ini"), false},
      {dir.file("notes.txt"), false},
      {dir.file("UPPER.INI"), true},
      {dir.file("empty.ini"), false},
      {dir.file("linked.ini"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobFileProblem(c.path).empty(), c.job) << c.path << ": " << jobFileProblem(c.path);
    if (!c.job) {
      EXPECT_EQ(mailGate(c.path, kNow), MailGate::NoJobFile) << c.path;
    }
  }
  EXPECT_EQ(jobFileProblem(dir.file("linked.ini")), "has more than one name (a hard link)");
  EXPECT_EQ(jobFileProblem(dir.file("empty.ini")), "is empty");
}

// The span crosses midnight. 23:55 to 00:05 is 600000 ms, and one millisecond less is 599999, so
// the ten-minute bound is not blurred by rounding.
TEST(MailGateClockTest, TenMinutesAreCountedInWholeMilliseconds) {
  const DateTime start = encodeDateTime({2026, 3, 4, 23, 55, 0, 0});
  EXPECT_EQ(millisecondsBetween(start, encodeDateTime({2026, 3, 5, 0, 5, 0, 0})), 600000);
  EXPECT_EQ(millisecondsBetween(start, encodeDateTime({2026, 3, 5, 0, 4, 59, 999})), 599999);
}

}  // namespace
