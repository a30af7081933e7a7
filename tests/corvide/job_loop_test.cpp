#include "corvide/job_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>

#include "corvide/abandoned_temporaries.h"
#include "faxpages/format/apf_format.h"
#include "jobs/FileInfo.h"
#include "jobs/job_hold.h"
#include "platform/profile.h"
#include "tests/support/temp_dir.h"

using testsupport::TempDir;
using testsupport::writeText;

namespace {

struct FakeHost final : JobLoopHost {
  bool IsBusy() const override { return busy; }
  void SetBusy(bool value) override { busy = value; }
  void showJobStatus(const std::string&, const std::string& text) override { showStatus(text); }
  void showStatus(const std::string& text) override { statuses.push_back(text); }
  void setCaption(const std::string& text) override { caption = text; }
  void postFaxJob() override { ++faxJobsPosted; }
  void logLine(const std::string&) override {}

  bool busy = false;
  int faxJobsPosted = 0;
  std::string caption;
  std::vector<std::string> statuses;
};

// Starts nothing; the converter's end is played by the test.
struct FakeShell final : platform::Shell, ConverterRunner {
  platform::Status startProgram(const std::string& program, const std::string& argument) override {
    started.push_back({program, argument});
    return failStart ? platform::Status::failure("spawn failed") : platform::Status::success();
  }
  platform::Status start(const std::string& program, const std::string& document, Line,
                         Ended onEnded) override {
    ended = std::move(onEnded);
    return startProgram(program, document);
  }
  void stop() override { ++stops; }
  int process() const override { return 0; }
  Ended ended;
  int stops = 0;
  platform::Status openDocument(const std::string& target) override {
    opened.push_back(target);
    return platform::Status::success();
  }
  std::vector<std::pair<std::string, std::string>> started;
  std::vector<std::string> opened;
  bool failStart = false;
};

std::string emptyFaxFile() {
  const apf::FileHeaderBytes header = apf::makeFileHeader(0, "TEST", 0, 64);
  return std::string(header.begin(), header.end());
}

void makeExecutable(const std::string& path) {
  writeText(path, "#!/bin/sh\n");
  chmod(path.c_str(), 0755);
}

class JobLoopTest : public ::testing::Test {
 protected:
  JobLoopTest() {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(backup);
    settings.workPath = work;
    settings.backupPath = backup;
    settings.mailAp = dir.file("ostrel");
    makeExecutable(settings.mailAp);
    makeExecutable(dir.file("faxprint"));
    converters.AddFileType("txt", dir.file("faxprint"));
    clock.setTickCount(100000);
    clock.setNow(platform::encodeDateTime({2026, 12, 11, 12, 0, 0, 0}));
  }

  std::string ticket(const std::string& name, const std::string& text) {
    writeText(work + name, text);
    return work + name;
  }
  std::string reasonOf(const std::string& ticketName) const {
    return platform::profile::readString(work + ticketName, "Status", "Reason")
        .value_or(std::string());
  }
  bool inWork(const std::string& name) const { return std::filesystem::exists(work + name); }
  bool inBackup(const std::string& name) const { return std::filesystem::exists(backup + name); }

  TempDir dir;
  std::string work = dir.path() + "work/";
  std::string backup = dir.path() + "backup/";
  ServerSettings settings;
  ConverterTable converters;
  FakeHost host;
  FakeShell shell;
  platform::ManualClock clock;
  JobLoop loop{settings, converters, host, shell, shell, clock};
};

// What ProcessJob does with each state a job can be in.
TEST_F(JobLoopTest, DecisionTableOfJobStates) {
  enum class Outcome { Archived, Converted, FaxQueued, MailStarted, Held, Nothing };
  enum FaxFile { None, Good, Unreadable };
  struct Case {
    const char* name;
    const char* information;
    const char* status;
    bool document;
    int faxFile;
    Outcome expected;
  };
  const Case cases[] = {
      {"finished", "FaxNumber=123", "InFax=0\nFaxProgress=100", true, true, Outcome::Archived},
      {"finished over 100", "FaxNumber=123", "FaxProgress=150", true, false, Outcome::Archived},
      // A job with a fax file is queued; the sender's own gate leaves a transmitting job alone.
      {"transmitting and done", "FaxNumber=123", "Infax=1\nFaxProgress=100", true, true,
       Outcome::FaxQueued},
      {"transmitting", "FaxNumber=123", "InFax=1\nFaxProgress=20", true, true, Outcome::FaxQueued},
      {"transmitting mail", "FaxNumber=a@b", "InFax=1\nFaxProgress=20", true, true,
       Outcome::Nothing},
      {"converted fax", "FaxNumber=123", "FaxProgress=0", true, true, Outcome::FaxQueued},
      {"converted mail", "FaxNumber=bob@example.com", "", true, true, Outcome::MailStarted},
      {"new fax", "FaxNumber=123", "", true, false, Outcome::Converted},
      {"new mail", "FaxNumber=bob@example.com", "", true, false, Outcome::Converted},
      {"mail original", "FaxNumber=123\nMailOriginal=1", "", true, false, Outcome::MailStarted},
      // A fax job without its document can only fail: it waits for somebody to bring it.
      {"document missing", "FaxNumber=123", "", false, false, Outcome::Held},
      {"document missing, mailed as it is", "FaxNumber=123\nMailOriginal=1", "", false, false,
       Outcome::MailStarted},
      {"mail document missing", "FaxNumber=a@b", "", false, false, Outcome::MailStarted},
      {"new but marked in fax", "FaxNumber=123", "InFax=1", true, false, Outcome::Nothing},
      {"waiting for retry", "FaxNumber=123", "FailTimes=2\nFaxProgress=40", true, true,
       Outcome::FaxQueued},
      {"fax file unreadable", "FaxNumber=123", "", true, Unreadable, Outcome::Held},
      {"cancelled", "FaxNumber=123", "Outcome=cancelled\nFaxProgress=10", true, true,
       Outcome::Archived},
      {"given up", "FaxNumber=123", "Outcome=failed\nFailTimes=10", true, false, Outcome::Archived},
      // Failures never end a job unless a limit is set.
      {"failed often, no limit", "FaxNumber=123", "FailTimes=500", true, true, Outcome::FaxQueued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work);
    std::filesystem::remove_all(backup);
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(backup);
    host = FakeHost();
    shell.started.clear();
    loop.clearPendingFaxJob();

    const std::string path =
        ticket("job.ini", std::string("[information]\nFaxFile=job.txt\n") + c.information +
                              "\n[Status]\n" + c.status + "\n");
    if (c.document)
      writeText(work + "job.txt", "hello");
    if (c.faxFile == Good)
      writeText(work + "job.apf", emptyFaxFile());
    if (c.faxFile == Unreadable)
      writeText(work + "job.apf", "APF");
    loop.ProcessJob(path);
    const std::string reason =
        platform::profile::readString(path, "Status", "Reason").value_or(std::string());

    const bool archived = inBackup("job.ini") && !inWork("job.ini");
    const bool converted =
        shell.started.size() == 1 && shell.started[0].first == dir.file("faxprint");
    const bool mailStarted = shell.started.size() == 1 && shell.started[0].first == settings.mailAp;
    const Outcome actual = archived             ? Outcome::Archived
                           : converted          ? Outcome::Converted
                           : host.faxJobsPosted ? Outcome::FaxQueued
                           : mailStarted        ? Outcome::MailStarted
                           : !reason.empty()    ? Outcome::Held
                                                : Outcome::Nothing;
    EXPECT_EQ(static_cast<int>(actual), static_cast<int>(c.expected));
    if (c.expected == Outcome::Converted) {
      EXPECT_EQ(shell.started[0].second, work + "job.txt");
      EXPECT_TRUE(host.busy);
      EXPECT_EQ(loop.currentJob(), path);
    }
    if (c.expected == Outcome::MailStarted) {
      EXPECT_EQ(shell.started[0].second, path);
    }
    if (c.expected == Outcome::FaxQueued) {
      EXPECT_EQ(loop.pendingFaxJob(), path);
    }
    if (c.expected == Outcome::Archived) {
      EXPECT_TRUE(inBackup("job.txt"));
      EXPECT_EQ(inBackup("job.apf"), c.faxFile != None);
      EXPECT_FALSE(platform::profile::readString(backup + "job.ini", "Status", "Outcome")
                       .value_or(std::string())
                       .empty());
    }
    if (c.expected == Outcome::Held) {
      EXPECT_TRUE(shell.started.empty());
      ASSERT_EQ(host.statuses.size(), 1u) << "a hold is told once";
      EXPECT_NE(host.statuses[0].find(reason), std::string::npos);
      // Held means left alone: the next pass neither tells nor tries anything.
      loop.ProcessJob(path);
      EXPECT_EQ(host.statuses.size(), 1u);
      EXPECT_TRUE(shell.started.empty());
    }
  }
}

TEST_F(JobLoopTest, OnlyTicketsWithTheIniExtensionAreProcessed) {
  writeText(work + "a.txt", "x");
  ticket("A.INI", "[information]\nFaxNumber=1\nFaxFile=a.txt\n");
  ticket("b.inix", "[information]\nFaxNumber=1\nFaxFile=a.txt\n");
  loop.ProcessJob(work + "b.inix");
  EXPECT_TRUE(shell.started.empty());
  loop.ProcessJob(work + "A.INI");
  ASSERT_EQ(shell.started.size(), 1u);
  EXPECT_EQ(shell.started[0].second, work + "a.txt");
}

TEST_F(JobLoopTest, DocumentPathWithBlanksReachesTheConverterAsOneArgument) {
  writeText(work + "my report (final).txt", "x");
  ticket("job.ini", "[information]\nFaxNumber=1\nFaxFile=" + work + "my report (final).txt\n");
  loop.ProcessJob(work + "job.ini");
  ASSERT_EQ(shell.started.size(), 1u);
  EXPECT_EQ(shell.started[0].second, work + "my report (final).txt");
}

TEST_F(JobLoopTest, ConverterThatCannotStartLeavesBusyWithAReason) {
  writeText(work + "job.txt", "x");
  ticket("job.ini", "[information]\nFaxNumber=1\nFaxFile=job.txt\n");
  shell.failStart = true;
  loop.ProcessJob(work + "job.ini");
  EXPECT_FALSE(host.busy);
  ASSERT_FALSE(host.statuses.empty());
  EXPECT_NE(host.statuses.back().find("spawn failed"), std::string::npos);
}

TEST_F(JobLoopTest, UnknownTypeOrMissingConverterHoldsTheJobUntilRetried) {
  writeText(work + "job.odt", "x");
  ticket("job.ini", "[information]\nFaxNumber=1\nFaxFile=job.odt\n");
  loop.ProcessJob(work + "job.ini");
  EXPECT_NE(reasonOf("job.ini").find("no converter for documents of type \".odt\""),
            std::string::npos);
  // A new converter row alone does not wake the job; a retry does.
  converters.AddFileType("odt", dir.file("no-such-program"));
  loop.ProcessJob(work + "job.ini");
  EXPECT_EQ(host.statuses.size(), 1u);
  TFileRecObj record(work + "job");
  ASSERT_TRUE(job_hold::release(record));
  loop.ProcessJob(work + "job.ini");
  EXPECT_NE(reasonOf("job.ini").find("no-such-program is not an executable file"),
            std::string::npos);
  EXPECT_TRUE(shell.started.empty());
  EXPECT_FALSE(host.busy);
  EXPECT_EQ(host.statuses.size(), 2u);
}

TEST_F(JobLoopTest, AConverterThatEndsWithoutAFaxHoldsItsJobWithItsLastWords) {
  writeText(work + "job.txt", "x");
  ticket("job.ini", "[information]\nFaxNumber=1\nFaxFile=job.txt\n");
  loop.ProcessJob(work + "job.ini");
  ASSERT_TRUE(host.busy);
  ASSERT_TRUE(shell.ended);
  shell.ended(1, "faxprint: ghostscript cannot read job.txt: Unrecoverable error");
  EXPECT_FALSE(host.busy) << "the scan goes on at once";
  EXPECT_NE(reasonOf("job.ini").find("Unrecoverable error"), std::string::npos);

  shell.started.clear();
  loop.ProcessJob(work + "job.ini");
  EXPECT_TRUE(shell.started.empty()) << "a held job's converter is not run again";
  // A new document wakes the job.
  writeText(work + "job.txt", "better");
  loop.ProcessJob(work + "job.ini");
  EXPECT_EQ(shell.started.size(), 1u);
}

TEST_F(JobLoopTest, AHeldJobNamesItsConverterNotTheEntrysOptions) {
  converters.AddFileType("txt", dir.file("faxprint") + " --standard --log=/var/log/x");
  writeText(work + "job.txt", "x");
  ticket("job.ini", "[information]\nFaxNumber=1\nFaxFile=job.txt\n");
  loop.ProcessJob(work + "job.ini");
  ASSERT_TRUE(shell.ended);
  shell.ended(1, "");
  EXPECT_NE(reasonOf("job.ini").find("the converter faxprint produced no fax"), std::string::npos)
      << reasonOf("job.ini");
}

TEST_F(JobLoopTest, AConverterEndingAfterItsFaxCameBackChangesNothing) {
  writeText(work + "job.txt", "x");
  ticket("job.ini", "[information]\nFaxNumber=1\nFaxFile=job.txt\n");
  loop.ProcessJob(work + "job.ini");
  writeText(work + "job.apf", emptyFaxFile());
  shell.ended(0, "done");
  EXPECT_TRUE(reasonOf("job.ini").empty());
}

TEST_F(JobLoopTest, TheWatchdogStopsTheConverterAndHoldsTheJob) {
  writeText(work + "job.txt", "x");
  ticket("job.ini", "[information]\nFaxNumber=1\nFaxFile=job.txt\n");
  loop.ProcessJob(work + "job.ini");
  loop.converterTimedOut(360000);
  EXPECT_EQ(shell.stops, 1);
  EXPECT_NE(reasonOf("job.ini").find("within 360 seconds"), std::string::npos);
  // The stopped converter's end comes later and belongs to no conversion any more.
  const std::size_t told = host.statuses.size();
  shell.ended(143, "Terminated");
  EXPECT_EQ(host.statuses.size(), told);
}

TEST_F(JobLoopTest, AJobThatFailedMaxFailTimesIsArchivedAsFailedAndNotifiedOnce) {
  settings.maxFailTimes = 3;
  settings.notifyAp = dir.file("notify");
  makeExecutable(settings.notifyAp);
  writeText(work + "job.txt", "x");
  writeText(work + "job.apf", emptyFaxFile());
  ticket("job.ini",
         "[information]\nFaxNumber=123\nFaxFile=job.txt\n[Status]\nFailTimes=2\nReason=busy\n");
  loop.ProcessJob(work + "job.ini");
  EXPECT_EQ(host.faxJobsPosted, 1) << "below the limit the job is still sent";
  loop.clearPendingFaxJob();

  platform::profile::writeString(work + "job.ini", "Status", "FailTimes", "3");
  loop.ProcessJob(work + "job.ini");
  ASSERT_TRUE(inBackup("job.ini"));
  EXPECT_TRUE(inBackup("job.apf"));
  EXPECT_TRUE(inBackup("job.txt"));
  EXPECT_EQ(platform::profile::readString(backup + "job.ini", "Status", "Outcome"), "failed");
  EXPECT_EQ(platform::profile::readString(backup + "job.ini", "Status", "Reason"), "busy");
  ASSERT_EQ(shell.started.size(), 1u);
  EXPECT_EQ(shell.started[0], std::make_pair(settings.notifyAp, backup + "job.ini"));
}

TEST_F(JobLoopTest, AFinishedJobIsArchivedAsSentAndNotified) {
  settings.notifyAp = dir.file("notify");
  makeExecutable(settings.notifyAp);
  writeText(work + "job.txt", "x");
  ticket("job.ini", "[information]\nFaxNumber=1\nFaxFile=job.txt\n[Status]\nFaxProgress=100\n");
  loop.ProcessJob(work + "job.ini");
  EXPECT_EQ(platform::profile::readString(backup + "job.ini", "Status", "Outcome"), "sent");
  ASSERT_EQ(shell.started.size(), 1u);
  EXPECT_EQ(shell.started[0].second, backup + "job.ini");
}

TEST_F(JobLoopTest, BadTicketsGetAStatusAndStayUntouched) {
  const std::pair<std::string, std::string> cases[] = {
      {"empty.ini", ""},
      {"binary.ini", std::string("[information]\nFaxFile=x\0\x01\x02", 27)},
      {"huge.ini", std::string(2 * 1024 * 1024, 'x')},
  };
  for (const auto& [name, content] : cases) {
    writeText(work + name, content);
    loop.ProcessJob(work + name);
    EXPECT_TRUE(inWork(name)) << name;
  }
  std::filesystem::create_directories(work + "folder.ini");
  loop.ProcessJob(work + "folder.ini");
  loop.ProcessJob(work + "gone.ini");
  // A ticket that is a link to a file elsewhere is neither read nor written.
  const std::string elsewhere = dir.file("elsewhere.ini");
  writeText(elsewhere, "[information]\nFaxNumber=1\nFaxFile=x\n[Status]\nFaxProgress=100\n");
  std::filesystem::create_symlink(elsewhere, work + "linked.ini");
  loop.ProcessJob(work + "linked.ini");
  EXPECT_TRUE(shell.started.empty());
  EXPECT_EQ(host.statuses.size(), 6u);
  EXPECT_NE(host.statuses[0].find("empty"), std::string::npos);
  EXPECT_NE(host.statuses[1].find("not a text file"), std::string::npos);
  EXPECT_NE(host.statuses[2].find("too large"), std::string::npos);
  EXPECT_NE(host.statuses[4].find("missing"), std::string::npos);
  EXPECT_NE(host.statuses[5].find("is a symbolic link"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(work + "linked.ini"));
  EXPECT_FALSE(inBackup("linked.ini"));
}

TEST_F(JobLoopTest, ArchivingNeverOverwritesAndKeepsTheJobToRetry) {
  ticket("job.ini", "[information]\nFaxNumber=1\nFaxFile=job.txt\n[Status]\nFaxProgress=100\n");
  writeText(work + "job.txt", "new");
  writeText(backup + "job.ini", "older job of the same name");
  loop.ProcessJob(work + "job.ini");
  EXPECT_TRUE(inWork("job.ini"));
  EXPECT_EQ(testsupport::readText(backup + "job.ini"), "older job of the same name");
  EXPECT_FALSE(host.statuses.empty());
}

TEST_F(JobLoopTest, FinishedJobWithEmptyFaxFileMovesTicketAndFaxFileOnly) {
  ticket("job.ini", "[information]\nFaxNumber=1\nFaxFile=\n[Status]\nFaxProgress=100\n");
  writeText(work + "job.apf", "APF");
  writeText(work + "other.txt", "keep");
  loop.ProcessJob(work + "job.ini");
  EXPECT_TRUE(inBackup("job.ini"));
  EXPECT_TRUE(inBackup("job.apf"));
  EXPECT_TRUE(inWork("other.txt"));
}

TEST_F(JobLoopTest, TicketCannotArchiveFilesOutsideTheWorkDirectoryOrOfOtherJobs) {
  writeText(dir.file("precious.txt"), "outside");
  ticket("a.ini", "[information]\nFaxNumber=1\nFaxFile=" + dir.file("precious.txt") +
                      "\n[Status]\nFaxProgress=100\n");
  loop.ProcessJob(work + "a.ini");
  EXPECT_TRUE(std::filesystem::exists(dir.file("precious.txt")));
  EXPECT_TRUE(inBackup("a.ini"));

  // b's ticket names c's ticket and the document c still waits to send.
  ticket("c.ini", "[information]\nFaxNumber=1\nFaxFile=shared.txt\n");
  writeText(work + "shared.txt", "c needs me");
  ticket("b.ini", "[information]\nFaxNumber=1\nFaxFile=shared.txt\n[Status]\nFaxProgress=100\n");
  loop.ProcessJob(work + "b.ini");
  EXPECT_TRUE(inBackup("b.ini"));
  EXPECT_TRUE(inWork("shared.txt"));
  ticket("d.ini", "[information]\nFaxNumber=1\nFaxFile=c.ini\n[Status]\nFaxProgress=100\n");
  loop.ProcessJob(work + "d.ini");
  EXPECT_TRUE(inWork("c.ini"));
  // A path that climbs out of the work directory names a file that really is there.
  writeText(dir.file("escaped.txt"), "outside too");
  ticket("e.ini", "[information]\nFaxNumber=1\nFaxFile=" + work +
                      "../escaped.txt\n[Status]\nFaxProgress=100\n");
  loop.ProcessJob(work + "e.ini");
  EXPECT_TRUE(inBackup("e.ini"));
  EXPECT_EQ(testsupport::readText(dir.file("escaped.txt")), "outside too");
  EXPECT_FALSE(inBackup("escaped.txt"));
}

TEST_F(JobLoopTest, ATicketReachesOnlyRegularFilesOfItsOwnFolder) {
  writeText(dir.file("secret.txt"), "password");
  std::filesystem::create_directories(dir.path() + "outside");
  writeText(dir.path() + "outside/doc.txt", "not yours");
  struct Case {
    const char* name;
    std::string faxFile;
    const char* destination;
    std::function<void()> prepare;
  };
  const std::string link = work + "link.txt";
  const Case cases[] = {
      {"climbing out", "../outside/doc.txt", "123", [] {}},
      {"climbing out by a full path", work + "../outside/doc.txt", "123", [] {}},
      {"another folder", dir.path() + "outside/doc.txt", "123", [] {}},
      {"a link to a secret", "link.txt", "123",
       [&] { std::filesystem::create_symlink(dir.file("secret.txt"), link); }},
      {"a link mailed as it is", "link.txt", "evil@example.com\nMailOriginal=1",
       [&] { std::filesystem::create_symlink(dir.file("secret.txt"), link); }},
      {"a fax file that is a link", "job.txt", "123",
       [&] {
         writeText(work + "job.txt", "x");
         writeText(backup + "old.apf", emptyFaxFile());
         std::filesystem::create_symlink(backup + "old.apf", work + "job.apf");
       }},
      {"a hard link to a secret", "link.txt", "123",
       [&] { std::filesystem::create_hard_link(dir.file("secret.txt"), link); }},
      {"a hard link mailed as it is", "link.txt", "evil@example.com\nMailOriginal=1",
       [&] { std::filesystem::create_hard_link(dir.file("secret.txt"), link); }},
      {"a fax file that is a hard link", "job.txt", "123",
       [&] {
         writeText(work + "job.txt", "x");
         writeText(backup + "old.apf", emptyFaxFile());
         std::filesystem::create_hard_link(backup + "old.apf", work + "job.apf");
       }},
      {"a pipe for a document", "pipe.txt", "123",
       [&] { ASSERT_EQ(::mkfifo((work + "pipe.txt").c_str(), 0600), 0); }},
      {"climbing out and back in", work + "../work/doc.txt", "123",
       [&] { writeText(work + "doc.txt", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    host = FakeHost();
    shell.started.clear();
    loop.clearPendingFaxJob();
    c.prepare();
    ticket("job.ini", "[information]\nFaxNumber=" + std::string(c.destination) +
                          "\nFaxFile=" + c.faxFile + "\n");
    loop.ProcessJob(work + "job.ini");
    EXPECT_TRUE(shell.started.empty()) << "nothing may convert or mail it";
    EXPECT_EQ(host.faxJobsPosted, 0);
    EXPECT_FALSE(reasonOf("job.ini").empty());
    EXPECT_EQ(testsupport::readText(dir.file("secret.txt")), "password");
    EXPECT_EQ(testsupport::readText(dir.path() + "outside/doc.txt"), "not yours");
  }
  EXPECT_TRUE(std::filesystem::exists(backup + "old.apf"));
}

TEST_F(JobLoopTest, AFaxJobWhoseNumberOrNameCannotGoToTheFaxServerIsHeld) {
  struct Case {
    const char* name;
    const char* stem;
    const char* number;
    const char* reason;
  };
  const Case cases[] = {
      {"a shell word", "job", "030 $(id);*", "cannot be dialled"},
      {"letters", "job", "0301234ABC", "cannot be dialled"},
      {"empty", "job", "", "cannot be dialled"},
      {"too long to be carried", "job", "+49 30 1234 567890", "longer than 14"},
      {"a line break in the name", "job\nFax Out End", "0301234", "control character"},
      {"an escape in the name", "job\x1b[31m", "0301234", "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    shell.started.clear();
    const std::string stem = c.stem;
    ticket(stem + ".ini",
           "[information]\nFaxNumber=" + std::string(c.number) + "\nFaxFile=" + stem + ".txt\n");
    writeText(work + stem + ".txt", "letter");
    loop.ProcessJob(work + stem + ".ini");
    EXPECT_TRUE(shell.started.empty()) << "not converted";
    EXPECT_EQ(host.faxJobsPosted, 0);
    EXPECT_NE(reasonOf(stem + ".ini").find(c.reason), std::string::npos) << reasonOf(stem + ".ini");
  }
}

TEST_F(JobLoopTest, AHardLinkedTicketIsNotTaken) {
  writeText(dir.file("registry.reg"), "[information]\nFaxNumber=1\n[Status]\nFaxProgress=100\n");
  std::filesystem::create_hard_link(dir.file("registry.reg"), work + "linked.ini");
  loop.ProcessJob(work + "linked.ini");
  EXPECT_FALSE(inBackup("linked.ini"));
  ASSERT_EQ(host.statuses.size(), 1u);
  EXPECT_NE(host.statuses[0].find("more than one name"), std::string::npos) << host.statuses[0];
}

TEST_F(JobLoopTest, StartFaxQueuesOneJobAtATime) {
  for (const char* name : {"a", "b"}) {
    ticket(std::string(name) + ".ini", "[information]\nFaxNumber=1\n");
    writeText(work + name + ".apf", emptyFaxFile());
  }
  loop.StartFax(work + "a.ini");
  loop.StartFax(work + "b.ini");
  EXPECT_EQ(host.faxJobsPosted, 1);
  EXPECT_EQ(loop.pendingFaxJob(), work + "a.ini");
  loop.clearPendingFaxJob();
  loop.StartFax(work + "b.ini");
  EXPECT_EQ(loop.pendingFaxJob(), work + "b.ini");
}

TEST_F(JobLoopTest, MailHandOverWaitsForTheRetryInterval) {
  settings.retryInterval = 10;
  const std::string path = ticket("job.ini", "[information]\nFaxNumber=a@b\nMailOriginal=1\n");
  TFileRecObj record(work + "job");
  const platform::DateTime now = clock.now();
  record.SetFaxTime(now - 9.0 / 1440);
  loop.StartMail(path);
  EXPECT_TRUE(shell.started.empty());
  record.SetFaxTime(now - 10.0 / 1440);
  loop.StartMail(path);
  EXPECT_EQ(shell.started.size(), 1u) << "an elapsed time equal to the interval passes";

  record.WriteStatus("FaxTime", "garbage");
  loop.StartMail(path);
  EXPECT_EQ(shell.started.size(), 2u) << "an unreadable time counts as never tried";
}

TEST_F(JobLoopTest, MailProgramMustBeAnExecutableFile) {
  const std::string path = ticket("job.ini", "[information]\nFaxNumber=a@b\nMailOriginal=1\n");
  settings.mailAp = "";
  loop.StartMail(path);
  settings.mailAp = dir.path();
  loop.StartMail(path);
  EXPECT_TRUE(shell.started.empty());
  EXPECT_EQ(host.statuses.size(), 2u);
}

TEST_F(JobLoopTest, ScanPacesOneEntryEveryTwoSecondsAndNeedsNPlusOneSteps) {
  for (const char* name : {"a", "b", "c"}) {
    ticket(std::string(name) + ".ini", "[information]\nFaxNumber=1\n");
    writeText(work + name + ".apf", emptyFaxFile());
  }
  ticket(".hidden.ini", "[information]\nFaxNumber=1\n");
  std::vector<std::string> seen;
  for (int step = 0; step < 4; ++step) {
    loop.scanStep();
    loop.scanStep();  // too early: ignored
    if (!loop.pendingFaxJob().empty()) {
      seen.push_back(loop.pendingFaxJob());
      loop.clearPendingFaxJob();
    }
    EXPECT_EQ(loop.msUntilNextStep(), JobLoop::kScanIntervalMs);
    clock.advanceTicks(1999);
    EXPECT_EQ(loop.msUntilNextStep(), 1u);
    clock.advanceTicks(1);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(host.faxJobsPosted, 3);
  loop.scanStep();  // a new pass starts
  EXPECT_EQ(host.faxJobsPosted, 4);
}

TEST_F(JobLoopTest, ScanSurvivesTheTickCountWrap) {
  ticket("a.ini", "[information]\nFaxNumber=1\n");
  writeText(work + "a.apf", emptyFaxFile());
  clock.setTickCount(0xFFFFFFFFu - 500);
  loop.scanStep();
  EXPECT_EQ(host.faxJobsPosted, 1);
  loop.clearPendingFaxJob();
  clock.advanceTicks(1000);  // wrapped, only 1000 ms later
  loop.scanStep();
  clock.advanceTicks(1000);
  loop.scanStep();  // end of pass
  clock.advanceTicks(2000);
  loop.scanStep();
  EXPECT_EQ(host.faxJobsPosted, 2);
}

TEST_F(JobLoopTest, WhileADocumentConvertsOtherJobsGoOnAndOnlyConversionsWait) {
  ticket("a.ini", "[information]\nFaxNumber=1\n");
  writeText(work + "a.apf", emptyFaxFile());
  ticket("b.ini", "[information]\nFaxNumber=1\nFaxFile=b.txt\n");
  writeText(work + "b.txt", "letter");
  ticket("c.ini", "[information]\nFaxNumber=ann@example.com\nFaxFile=c.txt\nMailOriginal=1\n");
  writeText(work + "c.txt", "letter");
  ticket("converting.ini", "[information]\nFaxNumber=1\nFaxFile=converting.txt\n");
  writeText(work + "converting.txt", "letter");
  loop.ProcessJob(work + "converting.ini");
  ASSERT_TRUE(host.busy);
  ASSERT_EQ(shell.started.size(), 1u);

  loop.ProcessJob(work + "a.ini");
  loop.ProcessJob(work + "b.ini");
  loop.ProcessJob(work + "c.ini");
  EXPECT_EQ(host.faxJobsPosted, 1) << "a converted fax goes out";
  ASSERT_EQ(shell.started.size(), 2u) << "the mail job is handed over, b is not converted";
  EXPECT_EQ(shell.started[1].second, work + "c.ini");
  EXPECT_EQ(loop.currentJob(), work + "converting.ini") << "the driver's report stays its";
  EXPECT_FALSE(inWork("b.apf"));
  EXPECT_TRUE(reasonOf("b.ini").empty()) << "waiting is no problem";

  // Once the converter is free, the next pass converts b.
  host.busy = false;
  loop.conversionEnded();
  loop.ProcessJob(work + "b.ini");
  ASSERT_EQ(shell.started.size(), 3u);
  EXPECT_EQ(shell.started[2].second, work + "b.txt");
}

TEST_F(JobLoopTest, TheScanStepsWhileAConversionRuns) {
  ticket("a.ini", "[information]\nFaxNumber=1\n");
  writeText(work + "a.apf", emptyFaxFile());
  host.busy = true;
  loop.scanStep();
  EXPECT_EQ(host.faxJobsPosted, 1);
}

TEST_F(JobLoopTest, AnUnreadableTicketIsReportedOncePerChange) {
  ticket("bad.ini", "");
  for (int pass = 0; pass < 3; ++pass) {
    loop.ProcessJob(work + "bad.ini");
  }
  EXPECT_EQ(host.statuses.size(), 1u);
  // A changed ticket that is still bad is said again.
  writeText(work + "bad.ini", std::string("x\0y", 3));
  loop.ProcessJob(work + "bad.ini");
  loop.ProcessJob(work + "bad.ini");
  ASSERT_EQ(host.statuses.size(), 2u);
  EXPECT_NE(host.statuses[1].find("not a text file"), std::string::npos);
  // Mended and broken again: said again.
  writeText(work + "bad.ini", "[information]\nFaxNumber=1\nFaxFile=\n");
  loop.ProcessJob(work + "bad.ini");
  const std::size_t mended = host.statuses.size();
  writeText(work + "bad.ini", std::string("x\0y", 3));
  loop.ProcessJob(work + "bad.ini");
  EXPECT_EQ(host.statuses.size(), mended + 1);
}

TEST_F(JobLoopTest, AJobWhoseOutcomeWaitsForTheDiskIsLeftAlone) {
  ticket("a.ini", "[information]\nFaxNumber=1\n[Status]\nInfax=1\n");
  writeText(work + "a.apf", emptyFaxFile());
  const struct timespec longAgo[2] = {{std::time(nullptr) - 2 * 3600, 0},
                                      {std::time(nullptr) - 2 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (work + "a.ini").c_str(), longAgo, 0), 0);
  JobOutcome outcome;
  outcome.ticket = work + "a.ini";
  outcome.edit = [](platform::profile::IniDocument&) {
    return platform::Status::failure("No space left on device");
  };
  EXPECT_FALSE(loop.pendingOutcomes().record(std::move(outcome)));
  loop.ProcessJob(work + "a.ini");
  EXPECT_EQ(host.faxJobsPosted, 0) << "never released as abandoned and sent again";
  EXPECT_EQ(platform::profile::readString(work + "a.ini", "Status", "Infax"), "1");
}

TEST_F(JobLoopTest, ChangedWorkPathStartsANewPass) {
  const std::string other = dir.path() + "other/";
  std::filesystem::create_directories(other);
  for (const char* name : {"a", "b"}) {
    ticket(std::string(name) + ".ini", "[information]\nFaxNumber=1\n");
    writeText(work + name + ".apf", emptyFaxFile());
  }
  writeText(other + "z.ini", "[information]\nFaxNumber=1\n");
  writeText(other + "z.apf", emptyFaxFile());
  loop.scanStep();
  loop.clearPendingFaxJob();
  settings.workPath = other;
  clock.advanceTicks(2000);
  loop.scanStep();
  EXPECT_EQ(loop.pendingFaxJob(), other + "z.ini");
}

TEST_F(JobLoopTest, AnEndedPassClearsTemporariesStoppedProgramsLeft) {
  const std::string left = work + ".job.ini.a1B2c3";
  writeText(left, "[Status]\nInfax=1\n");
  const std::time_t old = std::time(nullptr) - kAbandonedTemporarySeconds - 60;
  const timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);
  const std::string live = work + ".other.ini.q9W8e7";
  writeText(live, "being written");

  loop.scanStep();  // the empty folder ends the pass at once
  EXPECT_FALSE(inWork(".job.ini.a1B2c3"));
  EXPECT_TRUE(inWork(".other.ini.q9W8e7"));
  ASSERT_FALSE(host.statuses.empty());
  EXPECT_NE(host.statuses.back().find("Removed 1 temporary file"), std::string::npos)
      << host.statuses.back();
}

TEST_F(JobLoopTest, AJobAStoppedProgramLeftFinishedButMarkedIsArchivedUnmarked) {
  const std::string path = ticket("done.ini",
                                  "[information]\nFaxNumber=1\nFaxFile=done.txt\n"
                                  "[Status]\nInfax=1\nFaxProgress=100\n");
  writeText(work + "done.txt", "letter");
  writeText(work + "done.apf", "APF");
  const std::time_t old = std::time(nullptr) - 2 * 60 * 60;
  const timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  loop.ProcessJob(path);
  ASSERT_TRUE(inBackup("done.ini"));
  EXPECT_NE(testsupport::readText(backup + "done.ini").find("Infax=0"), std::string::npos);
  EXPECT_NE(host.statuses.front().find("released"), std::string::npos) << host.statuses.front();
}

}  // namespace
