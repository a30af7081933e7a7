// faxjob and faxstat as an administrator runs them on jobs that ended, failed or were held.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "faxpages/format/apf_format.h"
#include "jobs/FileInfo.h"
#include "jobs/job_hold.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeText;

namespace {

// Folder holding the built programs under test, given by the GATEWAY_BIN_DIR macro.
const std::string kBin = GATEWAY_BIN_DIR;
namespace fs = std::filesystem;

class JobControlTest : public ::testing::Test {
 protected:
  // A retried job lies whole in the work directory again, with nothing of its end left.
  void expectTakenBack(const std::string& name, const std::string& documentExtension) {
    // Ticket, document and fax file must all be back in the work folder, and none may remain in
    // backup.
    for (const std::string& ext : {std::string(".ini"), documentExtension, std::string(".apf")}) {
      EXPECT_TRUE(fs::exists(work + name + ext)) << name + ext;
      EXPECT_FALSE(fs::exists(backup + name + ext)) << name + ext;
    }
    EXPECT_EQ(status(work + name + ".ini", "FailTimes"), "0");
    EXPECT_EQ(TFileRecObj(work + name).GetOutcome(), "");
    EXPECT_EQ(TFileRecObj(work + name).GetReason(), "");
  }

  JobControlTest() {
    fs::create_directories(work);
    fs::create_directories(backup);
    // A limit of 3 is why tickets with FailTimes=3 in later tests count as failed.
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
    key->writeInteger("MaxFailTimes", 3);
    // The notification program is the built mail-sender; the env entry below redirects its
    // sendmail to the script written next.
    key->writeString("NotifyAp", kBin + "/mail-sender");
    // Records what the notification mails, as a mail transfer agent would take it.
    writeText(sendmail,
              "#!/bin/sh\ncat > '" + mail + ".tmp' && mv '" + mail + ".tmp' '" + mail + "'\n");
    // The script writes to a .tmp file and renames it, so the mail file appears only when complete
    // and waitUntil on its existence never reads half a mail. chmod makes the script runnable.
    chmod(sendmail.c_str(), 0755);
  }

  int faxjob(std::vector<std::string> args, std::string* output = nullptr) {
    // The folder options go in front of the caller's arguments, so the subcommand and job names
    // follow them.
    args.insert(args.begin(), {"--workdir", work, "--backup", backup});
    return runProgram(kBin + "/faxjob", args, env, output);
  }
  int faxstat(std::vector<std::string> args, std::string* output) {
    // Also passes --all, so a caller's own --all is given twice.
    args.insert(args.begin(), {"--workdir", work, "--backup", backup, "--all"});
    return runProgram(kBin + "/faxstat", args, env, output);
  }
  std::string status(const std::string& ticket, const char* key) const {
    return platform::profile::readString(ticket, "Status", key).value_or("<none>");
  }
  // Only a fax-file header carrying the page count; faxjob's log reads the pages from it, so 2
  // here becomes "pages":2.
  void writeFaxFile(const std::string& path, int pages) {
    const apf::FileHeaderBytes header = apf::makeFileHeader(0, "TEST", pages, 64);
    writeText(path, std::string(header.begin(), header.end()));
  }
  // Gives a file a modification time this many minutes in the past.
  static void age(const std::string& path, int minutes) {
    // utimes takes access time then modification time, and both are set. For example, 61 minutes
    // puts the file 3660 seconds in the past.
    const timeval old{std::time(nullptr) - minutes * 60, 0};
    const timeval times[2] = {old, old};
    // A failed ASSERT here returns only from age, not from the test calling it.
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  }
  static bool oneLine(const std::string& output) {
    // A single message line ends in exactly one newline; empty output fails.
    return std::count(output.begin(), output.end(), '\n') == 1;
  }

  // dir must stay declared first: the members below read its path in their initializers, which run
  // in declaration order.
  TempDir dir;
  std::string work = dir.path() + "work/";
  std::string backup = dir.path() + "backup/";
  // The registry lives in the scratch folder; env hands its path to child programs, so they read
  // the settings the constructor wrote.
  platform::Registry registry{dir.path() + "registry"};
  std::string sendmail = dir.file("sendmail");
  std::string mail = dir.file("mail");
  std::map<std::string, std::string> env{{"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                                         {"MAIL_SENDER_SENDMAIL", sendmail}};
};

TEST_F(JobControlTest, CancelArchivesTheJobAndRetryBringsItBack) {
  writeText(work + "letter.ini",
            "[information]\nFaxTitle=Offer\nSender=ann@example.com\nFaxNumber=0123\n"
            "FaxFile=letter.txt\n[Status]\nInfax=0\nFailTimes=2\nReason=line busy\n");
  writeText(work + "letter.txt", "Dear Sir");
  writeFaxFile(work + "letter.apf", 2);

  std::string output;
  // The streamed output is printed only when the assertion fails.
  ASSERT_EQ(faxjob({"cancel", "letter"}, &output), 0) << output;
  for (const char* name : {"letter.ini", "letter.txt", "letter.apf"}) {
    EXPECT_FALSE(fs::exists(work + name)) << name;
    EXPECT_TRUE(fs::exists(backup + name)) << name;
  }
  EXPECT_EQ(readText(backup + "letter.txt"), "Dear Sir");
  EXPECT_EQ(status(backup + "letter.ini", "Outcome"), "cancelled");
  // rfind at position 0 returns 0 only when Reason starts with "cancelled by ".
  EXPECT_EQ(status(backup + "letter.ini", "Reason").rfind("cancelled by ", 0), 0u);
  // The cancellation is logged in the backup folder as one JSON-style record with the job name,
  // result and page count.
  const std::string log = readText(backup + "transfer.log");
  EXPECT_NE(log.find("\"job\":\"letter\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"result\":\"cancelled\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"pages\":2"), std::string::npos) << log;

  // The notification program got the archived ticket and mailed the sender.
  ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(mail); })) << output;
  const std::string sent = readText(mail);
  EXPECT_NE(sent.find("To: ann@example.com"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Outcome:      cancelled"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Destination:  0123"), std::string::npos) << sent;

  // show finds an archived job by its bare name, and its output includes the log record.
  ASSERT_EQ(faxjob({"show", "letter"}, &output), 0) << output;
  EXPECT_NE(output.find("state         cancelled"), std::string::npos) << output;
  EXPECT_NE(output.find("\"result\":\"cancelled\""), std::string::npos) << output;
  // Cancelling keeps the FailTimes=2 the ticket had.
  EXPECT_NE(output.find("fail times    2"), std::string::npos) << output;

  ASSERT_EQ(faxjob({"retry", "letter"}, &output), 0) << output;
  expectTakenBack("letter", ".txt");
  // show also accepts the ticket's full path.
  ASSERT_EQ(faxjob({"show", work + "letter.ini"}, &output), 0) << output;
  EXPECT_NE(output.find("state         converted, waiting to send"), std::string::npos) << output;
}

// With a 60-minute interval and a failure stamped now, the scan would not retry before an hour
// passes; retry must make the job sendable at once.
TEST_F(JobControlTest, RetryTriesAFailedJobNowNotAfterTheRetryInterval) {
  // The key already exists from the fixture, so it is opened without the create flag.
  registry.openKey("SOFTWARE\\Vantrel\\Corvide", false)->writeInteger("RetryInterval", 60);
  writeText(work + "call.txt", "text");
  writeFaxFile(work + "call.apf", 1);
  writeText(work + "call.ini", "[information]\nFaxNumber=0123\nFaxFile=call.txt\n");
  TFileRecObj record(work + "call");
  record.SetFailTimes(1);
  record.SetReason("line busy");
  record.SetFaxTime(platform::systemClock().now());
  std::string output;
  ASSERT_EQ(faxjob({"show", "call"}, &output), 0) << output;
  EXPECT_NE(output.find("waiting for retry"), std::string::npos) << output;

  ASSERT_EQ(faxjob({"retry", "call"}, &output), 0) << output;
  ASSERT_EQ(faxjob({"show", "call"}, &output), 0) << output;
  EXPECT_NE(output.find("state         converted, waiting to send"), std::string::npos) << output;
}

TEST_F(JobControlTest, TicketTextsAreShownInUtf8WhateverTheirCodePage) {
  // The ticket bytes below are in this code page; both outputs must turn them into UTF-8.
  registry.openKey("SOFTWARE\\Vantrel\\Corvide", false)->writeString("CodePage", "windows-1252");
  writeText(work + "note.txt", "text");
  writeText(work + "note.ini",
            "[information]\nFaxNumber=Zo\xEB Wei\xDF <zoe@example.com>\nFaxFile=note.txt\n");
  // JSON must be UTF-8; a terminal shows the same.
  for (const std::string& format : {std::string("--json"), std::string("--all")}) {
    std::string output;
    ASSERT_EQ(faxstat({format}, &output), 0) << output;
    EXPECT_NE(output.find("Zoë Weiß <zoe@example.com>"), std::string::npos) << output;
  }
}

TEST_F(JobControlTest, RetryBringsAFailedJobBackOnlyWhenItsNamesAreFree) {
  const std::string ticket =
      "[information]\nFaxNumber=0123\nFaxFile=report.pdf\n"
      "[Status]\nFailTimes=3\nOutcome=failed\nReason=no answer\n";
  // Each case puts an unrelated file in the work folder where the retried job needs a name, and
  // names the job in one of the accepted ways.
  struct Case {
    const char* takenName;  // a file of the work directory in the job's way
    std::vector<std::string> job;
  };
  // The cases cover a taken document name and fax file name given the bare job name, and a taken
  // ticket name given the archived ticket path or archived base path.
  const Case cases[] = {
      {"report.pdf", {"report"}},
      {"report.apf", {"report"}},
      {"report.ini", {backup + "report.ini"}},
      {"report.ini", {backup + "report"}},
  };
  for (const Case& c : cases) {
    // The archive is rewritten for each case, so every case starts from the same archived job.
    writeText(backup + "report.ini", ticket);
    writeText(backup + "report.pdf", "pdf");
    writeFaxFile(backup + "report.apf", 1);
    writeText(work + c.takenName, "somebody else's");
    std::string output;
    std::vector<std::string> args{"retry"};
    args.insert(args.end(), c.job.begin(), c.job.end());
    // Each refusal must exit 1 with one "already exists" line, leave the archived ticket
    // byte-for-byte the same, and leave the other file untouched.
    EXPECT_EQ(faxjob(args, &output), 1) << c.takenName;
    EXPECT_TRUE(oneLine(output)) << output;
    EXPECT_NE(output.find("already exists"), std::string::npos) << output;
    EXPECT_EQ(readText(backup + "report.ini"), ticket) << "the archived job was touched";
    EXPECT_EQ(readText(work + c.takenName), "somebody else's");
    // Freeing the name keeps the next case limited to its own conflict.
    fs::remove(work + c.takenName);
  }

  std::string output;
  // With every name free, the same archived job is now taken back.
  ASSERT_EQ(faxjob({"retry", "report"}, &output), 0) << output;
  expectTakenBack("report", ".pdf");

  // A job that went out has nothing to retry, archived or not.
  writeText(backup + "done.ini", "[information]\nFaxNumber=1\n[Status]\nOutcome=sent\n");
  writeText(work + "out.ini", "[information]\nFaxNumber=1\n[Status]\nFaxProgress=100\n");
  // An archived sent job, a work job with FaxProgress=100 and an unknown name each fail with exit
  // 1 and a one-line message.
  for (const char* job : {"done", "out", "missing"}) {
    EXPECT_EQ(faxjob({"retry", job}, &output), 1) << job;
    EXPECT_TRUE(oneLine(output)) << output;
  }
  EXPECT_TRUE(fs::exists(backup + "done.ini"));
}

TEST_F(JobControlTest, RetryReleasesAHeldOrGivenUpJobInPlace) {
  writeText(work + "held.ini", "[information]\nFaxNumber=1\nFaxFile=gone.txt\n");
  TFileRecObj held(work + "held");
  // hold must succeed for the test to hold a job at all; its reason is what retry should clear.
  ASSERT_TRUE(job_hold::hold(held, "the fax server refused the number"));
  // FailTimes=3 reaches the fixture's limit without any Outcome, so this job is given up while
  // still in the work folder.
  writeText(work + "tired.ini",
            "[information]\nFaxNumber=a@b.example\n[Status]\nFailTimes=3\n"
            "Reason=mail server down\n");
  std::string output;
  // Both jobs are released in one call and stay in the work folder.
  ASSERT_EQ(faxjob({"retry", "held", "tired"}, &output), 0) << output;
  EXPECT_EQ(held.GetReason(), "");
  EXPECT_FALSE(job_hold::isHeld(held));
  EXPECT_EQ(status(work + "tired.ini", "FailTimes"), "0");
  EXPECT_EQ(TFileRecObj(work + "tired").GetReason(), "");
  ASSERT_EQ(faxjob({"show", "held", "tired"}, &output), 0) << output;
  // After release, show prints neither the hold reason nor a failed state.
  EXPECT_EQ(output.find("refused the number"), std::string::npos) << output;
  EXPECT_EQ(output.find("state         failed"), std::string::npos) << output;
}

TEST_F(JobControlTest, CancelLeavesATransmittingJobAloneAndTakesAnAbandonedOne) {
  // One row per ticket: its Status lines, its age in minutes, faxjob's expected exit status, and a
  // phrase its message must contain.
  struct Case {
    const char* name;
    const char* status;
    int minutesOld;
    int exitStatus;
    const char* says;
  };
  // Ticket age separates a live transmission from an abandoned one: 59 minutes counts as live and
  // 61 as abandoned, so the cut-off lies between them.
  const Case cases[] = {
      {"busy", "Infax=1\nFaxProgress=40\n", 0, 1,
       "busy is being transmitted; try again when it ends"},
      {"alive", "Infax=1\n", 59, 1, "alive is being transmitted"},
      {"abandoned", "Infax=1\nFaxProgress=40\n", 61, 0, "cancelled"},
      {"sent", "FaxProgress=100\n", 0, 1, "has already ended (sent)"},
      {"given up", "Outcome=failed\n", 0, 1, "has already ended (failed)"},
  };
  for (const Case& c : cases) {
    const std::string ticket = work + c.name + ".ini";
    const std::string text = std::string("[information]\nFaxNumber=1\n[Status]\n") + c.status;
    writeText(ticket, text);
    // Age 0 stamps the ticket with the current time.
    age(ticket, c.minutesOld);
    std::string output;
    EXPECT_EQ(faxjob({"cancel", c.name}, &output), c.exitStatus) << c.name << ": " << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_TRUE(oneLine(output)) << output;
    // A refused cancel must leave the ticket byte-for-byte the same and keep it out of the
    // archive.
    if (c.exitStatus != 0) {
      EXPECT_EQ(readText(ticket), text) << c.name;
      EXPECT_FALSE(fs::exists(backup + c.name + ".ini")) << c.name;
    }
  }
  // The mark of the program that died goes with the job.
  EXPECT_EQ(status(backup + "abandoned.ini", "InFax"), "0");
  EXPECT_EQ(status(backup + "abandoned.ini", "Outcome"), "cancelled");
  std::string output;
  // A second cancel of the archived job reports how it already ended and exits 1.
  EXPECT_EQ(faxjob({"cancel", "abandoned"}, &output), 1) << output;
  EXPECT_NE(output.find("already ended (cancelled)"), std::string::npos) << output;
}

TEST_F(JobControlTest, StatusShowsEachEndAndHoldWithItsReason) {
  // Five jobs, one for each way a job ends or is held: held and too-often failed in work,
  // cancelled in work, failed and sent in backup.
  writeText(work + "held.ini", "[information]\nFaxNumber=1\nFaxFile=gone.txt\n");
  TFileRecObj held(work + "held");
  ASSERT_TRUE(job_hold::hold(held, "the fax server refused the number"));
  writeText(work + "tired.ini",
            "[information]\nFaxNumber=ann@example.com\n[Status]\n"
            "FailTimes=3\nReason=mail server down\n");
  writeText(work + "dropped.ini",
            "[information]\nFaxNumber=1\n[Status]\nOutcome=cancelled\n"
            "Reason=cancelled by ann\n");
  writeText(backup + "gaveup.ini",
            "[information]\nFaxNumber=1\n[Status]\nFailTimes=3\n"
            "Outcome=failed\nReason=no answer\n");
  writeText(backup + "done.ini",
            "[information]\nFaxNumber=1\n[Status]\nFaxProgress=100\n"
            "Outcome=sent\n");
  struct Expected {
    const char* name;
    const char* state;
    const char* reason;
    int fails;
  };
  // "-" is the table's mark for an empty reason; the JSON check below expects "" instead.
  const Expected expected[] = {
      {"held", "held", "the fax server refused the number", 0},
      {"tired", "failed", "mail server down", 3},
      {"dropped", "cancelled", "cancelled by ann", 0},
      {"gaveup", "failed", "no answer", 3},
      {"done", "sent", "-", 0},
  };

  std::string table;
  ASSERT_EQ(faxstat({}, &table), 0) << table;
  EXPECT_NE(table.find("REASON"), std::string::npos) << table;
  for (const Expected& e : expected) {
    // Matching a newline before the name finds the job's row by its first column. The header comes
    // first, so every job row has a newline in front of it.
    const std::size_t start = table.find("\n" + std::string(e.name) + " ");
    ASSERT_NE(start, std::string::npos) << e.name << "\n" << table;
    // Row from after that newline up to the next one; for example, with start 40 and the next
    // newline at 90, the length is 49.
    const std::string line = table.substr(start + 1, table.find('\n', start + 1) - start - 1);
    // Two spaces on each side mark a whole column, so "failed" cannot match inside a longer word.
    EXPECT_NE(line.find(std::string("  ") + e.state + "  "), std::string::npos) << line;
    EXPECT_NE(line.find("  " + std::to_string(e.fails) + "  "), std::string::npos) << line;
    // The reason is the last column, so the row must end with it.
    EXPECT_EQ(line.substr(line.size() - std::string(e.reason).size()), e.reason) << line;
  }

  std::string json;
  ASSERT_EQ(faxstat({"--json"}, &json), 0) << json;
  writeText(dir.file("status.json"), json);
  // Reads name, state, reason and fail count for each JSON job and compares them with a dict built
  // from the same table.
  std::string script =
      "import json,sys\n"
      "jobs = {j['name']: (j['state'], j['reason'], j['fail_times'])\n"
      "        for j in json.load(open(sys.argv[1]))}\n"
      "expected = {";
  for (const Expected& e : expected) {
    // Each entry becomes text such as 'gaveup': ('failed', 'no answer', 3), and Python accepts the
    // trailing comma.
    script += "'" + std::string(e.name) + "': ('" + e.state + "', '" +
              (std::string(e.reason) == "-" ? "" : e.reason) + "', " + std::to_string(e.fails) +
              "), ";
  }
  // On a mismatch print returns None, so "print(jobs) or 1" prints the jobs and exits 1.
  script += "}\nsys.exit(0 if jobs == expected else print(jobs) or 1)\n";
  std::string checked;
  EXPECT_EQ(runProgram("/usr/bin/python3", {"-c", script, dir.file("status.json")}, {}, &checked),
            0)
      << checked << json;

  // faxjob show tells the same for one job.
  std::string shown;
  ASSERT_EQ(faxjob({"show", "tired", "gaveup"}, &shown), 0) << shown;
  // In show output the state line is followed directly by the reason line.
  EXPECT_NE(shown.find("state         failed\nreason        mail server down\n"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("state         failed\nreason        no answer\n"), std::string::npos)
      << shown;
}

// Names and texts of tickets are anybody's bytes: a terminal gets them escaped as the
// journal has them, one job a line, while JSON carries them as they are.
TEST_F(JobControlTest, TicketTextsReachATerminalEscapedAndJsonAsTheyAre) {
  // Both names carry control bytes, one of them a newline, and both tickets get the same
  // control-laden destination and reason.
  const std::string escName = "esc\x1b]0;owned\x07name";
  const std::string breakName = "new\nline";
  for (const std::string& name : {escName, breakName}) {
    writeText(work + name + ".ini",
              "[information]\nFaxNumber=ann\x1b[2J@example.com\n[Status]\nFailTimes=3\n"
              "Outcome=failed\nReason=cut\rX\x1b[31m off\x7f\n");
  }
  // Fails on any byte below 0x20 other than newline, and on 0x7F, then checks the output's newline
  // count.
  const auto expectNoControls = [](const std::string& output, std::size_t lines) {
    for (const char byte : output) {
      const auto b = static_cast<unsigned char>(byte);
      EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7F) << int(b) << "\n" << output;
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')), lines)
        << output;
  };

  std::string table;
  ASSERT_EQ(faxstat({}, &table), 0) << table;
  // Three lines are the header and one row per job, so the newline in a name does not split a row.
  expectNoControls(table, 3);
  // The table must show each control byte as a literal backslash escape.
  for (const char* text : {"esc\\x1b]0;owned\\x07name", "new\\nline", "ann\\x1b[2J@example.com",
                           "cut\\rX\\x1b[31m off\\x7f"}) {
    EXPECT_NE(table.find(text), std::string::npos) << text << "\n" << table;
  }

  std::string shown;
  ASSERT_EQ(faxjob({"show", escName, breakName}, &shown), 0) << shown;
  // 23 newlines: eleven lines per job and one more.
  expectNoControls(shown, 2 * 11 + 1);
  EXPECT_NE(shown.find("job           esc\\x1b]0;owned\\x07name\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("reason        cut\\rX\\x1b[31m off\\x7f\n"), std::string::npos) << shown;

  std::string json;
  ASSERT_EQ(faxstat({"--json"}, &json), 0) << json;
  writeText(dir.file("status.json"), json);
  std::string names;
  // Python's repr prints control characters as escapes such as \x1b and \n, so matching that text
  // shows the JSON held the raw bytes themselves.
  ASSERT_EQ(runProgram("/usr/bin/python3",
                       {"-c",
                        "import json,sys; d=json.load(open(sys.argv[1])); "
                        "print(sorted((j['name'], j['destination'], j['reason']) for j in d))",
                        dir.file("status.json")},
                       {}, &names),
            0)
      << json;
  EXPECT_EQ(names,
            "[('esc\\x1b]0;owned\\x07name', 'ann\\x1b[2J@example.com', 'cut\\rX\\x1b[31m "
            "off\\x7f'), ('new\\nline', 'ann\\x1b[2J@example.com', 'cut\\rX\\x1b[31m "
            "off\\x7f')]\n")
      << json;
}

TEST_F(JobControlTest, BadUsageIsExitStatusTwoWithOneLine) {
  // No arguments, a command without its job, an unknown command, an unknown option, and an option
  // missing its value.
  const std::vector<std::string> cases[] = {
      {}, {"show"}, {"frobnicate", "job"}, {"--bogus", "show", "job"}, {"show", "job", "--workdir"},
  };
  for (const auto& args : cases) {
    std::string output;
    // faxjob runs without the fixture's folder options, so only argument parsing is tested.
    EXPECT_EQ(runProgram(kBin + "/faxjob", args, env, &output), 2) << output;
    EXPECT_TRUE(oneLine(output)) << output;
  }
  std::string help;
  // --help exits 0 and names all three commands.
  EXPECT_EQ(runProgram(kBin + "/faxjob", {"--help"}, env, &help), 0);
  EXPECT_NE(help.find("show|cancel|retry"), std::string::npos) << help;
}

}  // namespace
