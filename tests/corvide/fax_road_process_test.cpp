// The whole fax road with real processes: a job dropped with faxsubmit is converted by
// faxprint (the fax printer driver stand-in), reported over the driver link, given its cover
// page, sent to faxserverd, and archived with its outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "faxpages/format/apf_format.h"
#include "faxpages/format/apf_reader.h"
#include "tests/corvide/fax_road_fixture.h"

namespace {

using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

using faxroad::kBin;

class FaxRoadProcessTest : public faxroad::FaxRoadFixture {
 protected:
  FaxRoadProcessTest() : FaxRoadFixture(script()) {}

  // The fax server's script for each connection in turn; tests pick theirs by name.
  static std::string script() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (test.find("Failures") != std::string::npos)
      return "refuse-login,close-mid-transfer,busy,ok";
    if (test.find("Closing") != std::string::npos)
      return "slow-status";
    if (test.find("GivenUp") != std::string::npos)
      return "refuse-login";
    if (test.find("Cut") != std::string::npos)
      return "endless-status";
    return "ok";
  }
};

TEST_F(FaxRoadProcessTest, ATextJobIsConvertedSentAndArchived) {
  auto corvide = startServer();
  const std::string name = submit();

  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(backup + name + ".ini"); },
                        std::chrono::seconds(60)))
      << readText(dir.file("corvide.log")) << "\n"
      << readText(server.transcriptFile());
  auto ticket = platform::profile::IniDocument::parse(readText(backup + name + ".ini"));
  EXPECT_EQ(ticket.value("Status", "FaxProgress").value_or(""), "100");
  EXPECT_EQ(ticket.value("Status", "InFax").value_or(""), "0");
  EXPECT_TRUE(std::filesystem::exists(backup + name + ".txt"));
  // One page of text and the cover page in front of it.
  EXPECT_EQ(apf::DeclaredPageCount(backup + name + ".apf"), 2);
  EXPECT_EQ(apf::DeclaredPageCount(server.outbox() + "fax-000001.apf"), 2);
  EXPECT_NE(server.record().find("0301234"), std::string::npos) << server.record();
  // Nothing of the driver's or the cover's is left behind.
  // Nothing is left but the server's lock on the folder.
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    EXPECT_EQ(entry.path().filename(), ".corvide.lock") << readText(dir.file("corvide.log"));
  }
}

TEST_F(FaxRoadProcessTest, FailuresAreCountedAndTheJobIsSentOnRetry) {
  auto corvide = startServer();
  const std::string name = submit();
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(backup + name + ".ini"); },
                        std::chrono::seconds(90)))
      << readText(dir.file("corvide.log")) << "\n"
      << readText(server.transcriptFile());
  // Refused login, a transfer cut off, and a busy server: three failed attempts, then sent.
  EXPECT_EQ(status(backup + name + ".ini", "FailTimes"), "3");
  EXPECT_EQ(status(backup + name + ".ini", "FaxProgress"), "100");
  EXPECT_TRUE(std::filesystem::exists(server.outbox() + "fax-000001.apf"));
  EXPECT_FALSE(std::filesystem::exists(server.outbox() + "fax-000002.apf")) << "sent once";
}

TEST_F(FaxRoadProcessTest, ClosingDuringASendWaitsForItsOutcome) {
  auto corvide = startServer();
  const std::string name = submit();
  ASSERT_TRUE(waitUntil([&] { return status(work + name + ".ini", "InFax") == "1"; },
                        std::chrono::seconds(60)))
      << readText(dir.file("corvide.log"));
  corvide->signal(SIGTERM);
  const auto exited = corvide->waitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(*exited, 0);
  EXPECT_EQ(status(work + name + ".ini", "InFax"), "0") << readText(dir.file("corvide.log"));
  EXPECT_EQ(status(work + name + ".ini", "FaxProgress"), "100");
}

TEST_F(FaxRoadProcessTest, ABrokenDocumentIsHeldWithTheConvertersWordsAndTheQueueGoesOn) {
  registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true)
      ->writeString("pdf", kBin + "/faxprint");
  writeText(dir.file("broken.pdf"), "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R");
  auto corvide = startServer();
  const std::string broken = submit(dir.file("broken.pdf"));
  const std::string good = submit();
  ASSERT_TRUE(archived(good)) << log();
  ASSERT_TRUE(waitUntil([&] { return !status(work + broken + ".ini", "Reason").empty(); }))
      << log();
  const std::string reason = status(work + broken + ".ini", "Reason");
  EXPECT_NE(reason.find("produced no fax"), std::string::npos) << reason;
  const std::string held = status(work + broken + ".ini", "Held");

  // Another job goes through all its steps; the scan passes the held job each time.
  const std::string later = submit();
  ASSERT_TRUE(archived(later)) << log();
  EXPECT_EQ(status(work + broken + ".ini", "Held"), held) << "held once, never tried again";
  EXPECT_EQ(count(log(), "Held " + work + broken + ".ini"), 1u) << log();
  EXPECT_FALSE(std::filesystem::exists(work + broken + ".apf"));
}

TEST_F(FaxRoadProcessTest, AFaxJobWithoutItsDocumentIsHeldAndStartsNoMailProgram) {
  const std::string mailAp = recorder("ostrel");
  registry.openKey("SOFTWARE\\Vantrel\\Corvide", true)->writeString("MailAp", mailAp);
  writeText(work + "lost.ini", "[information]\nFaxNumber=0301234\nFaxFile=lost.txt\n");
  auto corvide = startServer();
  ASSERT_TRUE(waitUntil([&] { return !status(work + "lost.ini", "Reason").empty(); })) << log();
  EXPECT_NE(status(work + "lost.ini", "Reason").find("lost.txt is missing"), std::string::npos);
  const std::string good = submit();
  ASSERT_TRUE(archived(good)) << log();
  EXPECT_FALSE(std::filesystem::exists(mailAp + ".calls")) << readText(mailAp + ".calls");
  // The document arrives: the job goes on by itself.
  writeText(work + "lost.txt", "found again\n");
  ASSERT_TRUE(archived("lost")) << log();
  EXPECT_EQ(status(backup + "lost.ini", "Outcome"), "sent");
}

TEST_F(FaxRoadProcessTest, DocumentsOutsideTheWorkDirectoryAreHeldAndLeftAlone) {
  const std::string outside = dir.path() + "outside/";
  std::filesystem::create_directories(outside);
  writeText(outside + "doc.txt", "not the gateway's\n");
  writeText(dir.file("secret.txt"), "password\n");
  std::filesystem::create_symlink(dir.file("secret.txt"), work + "pw.txt");
  const std::map<std::string, std::string> tickets = {
      {"climbs", "../outside/doc.txt"},
      {"absolute", outside + "doc.txt"},
      {"linked", "pw.txt"},
  };
  for (const auto& [name, faxFile] : tickets) {
    writeText(work + name + ".ini", "[information]\nFaxNumber=0301234\nFaxFile=" + faxFile + "\n");
  }
  auto corvide = startServer();
  for (const auto& [name, faxFile] : tickets) {
    ASSERT_TRUE(waitUntil([&] { return !status(work + name + ".ini", "Reason").empty(); }))
        << name << "\n"
        << log();
    EXPECT_FALSE(std::filesystem::exists(work + name + ".apf")) << name;
  }
  // Nothing was converted or sent, and the folders outside are as they were.
  const std::string good = submit();
  ASSERT_TRUE(archived(good)) << log();
  EXPECT_FALSE(std::filesystem::exists(server.outbox() + "fax-000002.apf"));
  EXPECT_EQ(readText(outside + "doc.txt"), "not the gateway's\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(readText(dir.file("secret.txt")), "password\n");
  EXPECT_TRUE(std::filesystem::is_symlink(work + "pw.txt"));
}

TEST_F(FaxRoadProcessTest, ATicketNamedWithALineBreakGivesOneJournalLine) {
  writeText(work + "evil\nFORGED: sent.ini",
            "[information]\nFaxNumber=0301234\nFaxFile=none.txt\n");
  auto corvide = startServer();
  // The fax server could not take its name as a line: held, and said once.
  ASSERT_TRUE(waitUntil([&] { return log().find("holds a line break") != std::string::npos; }))
      << log();
  // The journal line comes first, the ticket's reason right after it.
  EXPECT_TRUE(waitUntil([&] {
    return status(work + "evil\nFORGED: sent.ini", "Reason").find("line break") !=
           std::string::npos;
  }));
  EXPECT_NE(log().find("evil\\nFORGED: sent.ini"), std::string::npos) << log();
  EXPECT_EQ(log().find("\nFORGED"), std::string::npos) << log();
}

TEST_F(FaxRoadProcessTest, AFaxRefusedEveryTimeIsGivenUpArchivedAsFailedAndNotifiedOnce) {
  const std::string notify = recorder("notify");
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
  key->writeInteger("MaxFailTimes", 3);
  key->writeString("NotifyAp", notify);
  auto corvide = startServer();
  const std::string name = submit();
  ASSERT_TRUE(archived(name, std::chrono::seconds(90))) << log();
  EXPECT_EQ(status(backup + name + ".ini", "Outcome"), "failed");
  EXPECT_EQ(status(backup + name + ".ini", "FailTimes"), "3");
  EXPECT_NE(status(backup + name + ".ini", "Reason").find("Login"), std::string::npos)
      << status(backup + name + ".ini", "Reason");
  EXPECT_TRUE(std::filesystem::exists(backup + name + ".apf"));
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(notify + ".calls"); })) << log();
  EXPECT_EQ(readText(notify + ".calls"), backup + name + ".ini\n");
  EXPECT_EQ(transferLogLines(), 3) << readText(backup + "transfer.log");
}

TEST_F(FaxRoadProcessTest, ASendWithoutOutcomeIsCutAfterItsLimit) {
  extraEnvironment["CORVIDE_MAX_SEND_SECONDS"] = "2";
  // One attempt only, so the ticket holds still once it has ended.
  registry.openKey("SOFTWARE\\Vantrel\\Corvide", true)->writeInteger("RetryInterval", 60);
  auto corvide = startServer();
  const std::string name = submit();
  // The transfer log's line is the attempt's last word: the ticket is written by then.
  ASSERT_TRUE(waitUntil(
      [&] {
        return readText(backup + "transfer.log").find("\"result\":\"cut\"") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << log();
  EXPECT_EQ(status(work + name + ".ini", "FailTimes"), "1");
  EXPECT_EQ(status(work + name + ".ini", "Reason"),
            "no outcome from the fax server within 2 seconds");
  EXPECT_EQ(status(work + name + ".ini", "InFax"), "0");
}

// A converter of the test's own: writes the fax file named by its first argument's job and
// reports the path in REPORT (a file beside it) through faxprint, as a program it starts.
class ForgedReportTest : public FaxRoadProcessTest {
 protected:
  void SetUp() override {
    const apf::FileHeaderBytes header = apf::makeFileHeader(0, "TEST", 0, 64);
    writeText(dir.file("empty.apf"), std::string(header.begin(), header.end()));
    // An archived job whose fax must stay where it is.
    writeText(backup + "old.ini", "[information]\nFaxNumber=0301234\n[Status]\nOutcome=sent\n");
    writeText(backup + "old.apf", readText(dir.file("empty.apf")));
  }

  void useConverter(const std::string& body) {
    const std::string converter = dir.file("converter");
    writeText(converter, "#!/bin/sh\n" + body);
    chmod(converter.c_str(), 0755);
    registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true)->writeString("txt", converter);
  }

  std::string report(const std::string& path) {
    return "PF:IPCFaxMsgFile=" + path + ";IPCFaxMsgTitle=forged";
  }
};

TEST_F(ForgedReportTest, OnlyTheConverterOfTheJobMayHandInItsFax) {
  // The converter hangs: another program reports the archived job's fax meanwhile.
  useConverter("echo started > \"$1.started\"\nsleep 30\n");
  auto corvide = startServer();
  const std::string name = submit();
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work + name + ".txt.started"); }))
      << log();
  std::string output;
  testsupport::runProgram(kBin + "/faxprint", {"send-raw", report(backup + "old.apf")},
                          environment(), &output);
  ASSERT_TRUE(waitUntil([&] {
    return log().find("Reported fax file refused") != std::string::npos;
  })) << log();
  EXPECT_NE(log().find("is not the converter"), std::string::npos) << log();
  EXPECT_TRUE(std::filesystem::exists(backup + "old.apf")) << "the archived fax was taken";
  EXPECT_FALSE(std::filesystem::exists(work + name + ".apf"));
}

TEST_F(ForgedReportTest, AProgramTheConverterStartsReportsAFileOfTheJobsFolderOnly) {
  // First the converter reports the archived fax, then a fax of its own beside the job.
  useConverter("dir=$(dirname \"$1\")\n" + kBin + "/faxprint send-raw '" +
               report(backup + "old.apf") + "'\ncp " + dir.file("empty.apf") +
               " \"$dir/.mine.apf\"\n" + kBin +
               "/faxprint send-raw \"PF:IPCFaxMsgFile=$dir/.mine.apf;IPCFaxMsgTitle=t\"\n");
  auto corvide = startServer();
  const std::string name = submit();
  ASSERT_TRUE(archived(name)) << log();
  EXPECT_NE(log().find("lies outside the job's folder"), std::string::npos) << log();
  EXPECT_TRUE(std::filesystem::exists(backup + "old.apf"));
  EXPECT_EQ(status(backup + name + ".ini", "Outcome"), "sent");
}

}  // namespace
