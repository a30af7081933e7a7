// Trouble on the fax road with the real programs: a disk that fills up, a document that never
// finishes converting, a fax server that chatters, a ticket that asks for too much. Each holds
// at most its own job, and none makes a fax go twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "tests/corvide/fax_road_fixture.h"
#include "tests/support/small_disk.h"

namespace {

using testsupport::readText;
using testsupport::waitUntil;
using testsupport::writeText;

class FaxRoadTroubleTest : public faxroad::FaxRoadFixture {
 protected:
  FaxRoadTroubleTest() : FaxRoadFixture(script()) {}

  static std::string script() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (test.find("Chatter") != std::string::npos)
      return "chatter";
    if (test.find("FullDisk") != std::string::npos)
      return "slow-status";
    return "ok";
  }

  // A mail job that needs no conversion, handed to a recording mail program.
  std::string mailJob(const std::string& name) {
    writeText(work + name + ".txt", "letter");
    writeText(work + name + ".ini", "[information]\nFaxNumber=ann@example.com\nFaxFile=" + name +
                                        ".txt\nMailOriginal=1\n");
    return work + name + ".ini";
  }

  int faxesReceived() {
    int faxes = 0;
    if (std::filesystem::exists(server.outbox())) {
      for (const auto& entry : std::filesystem::directory_iterator(server.outbox())) {
        faxes += entry.path().extension() == ".apf" ? 1 : 0;
      }
    }
    return faxes;
  }
};

TEST_F(FaxRoadTroubleTest, AFullDiskAfterTheFaxWentKeepsItsOutcomeAndNeverSendsItTwice) {
  testsupport::SmallDisk disk(work, 8 * 1024 * 1024);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.problem();
  }
  auto corvide = startServer();
  const std::string name = submit();
  const std::string ticket = work + name + ".ini";
  // The fax is on its way (slow status lines): the disk fills up before its outcome comes.
  ASSERT_TRUE(waitUntil([&] { return status(ticket, "InFax") == "1"; }, std::chrono::seconds(60)))
      << log();
  ASSERT_TRUE(testsupport::SmallDisk::fill(work + ".filler"));
  ASSERT_TRUE(waitUntil([&] { return log().find("not recorded yet") != std::string::npos; },
                        std::chrono::seconds(30)))
      << log();
  EXPECT_EQ(status(ticket, "InFax"), "1");
  EXPECT_EQ(faxesReceived(), 1);
  // An hour-old mark would be taken for a stopped program's: the waiting outcome keeps the
  // ticket fresh, and the scan leaves the job alone meanwhile.
  const std::time_t longAgo = std::time(nullptr) - 2 * 3600;
  const struct timespec times[2] = {{longAgo, 0}, {longAgo, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ticket.c_str(), times, 0), 0);
  ASSERT_TRUE(waitUntil([&] {
    struct stat info {};
    return ::stat(ticket.c_str(), &info) == 0 && info.st_mtime > longAgo + 3600;
  })) << log();
  EXPECT_EQ(status(ticket, "InFax"), "1");
  EXPECT_EQ(faxesReceived(), 1) << "not released and sent again";
  EXPECT_EQ(count(log(), "not recorded yet"), 1u) << "said once, not on every pass";

  std::filesystem::remove(work + ".filler");
  ASSERT_TRUE(archived(name)) << log();
  EXPECT_EQ(status(backup + name + ".ini", "FaxProgress"), "100");
  EXPECT_EQ(status(backup + name + ".ini", "InFax"), "0");
  EXPECT_EQ(faxesReceived(), 1) << "sent once";
  EXPECT_EQ(transferLogLines(), 1) << readText(backup + "transfer.log");
  EXPECT_NE(log().find("recorded now"), std::string::npos) << log();
}

TEST_F(FaxRoadTroubleTest, ALoopingDocumentHoldsOnlyItsOwnJob) {
  // faxprint's own bounds stop the converter that never ends.
  // Long enough for the scan to reach the other jobs meanwhile, one step every two seconds.
  extraEnvironment["FAXPRINT_CPU_SECONDS"] = "20";
  extraEnvironment["FAXPRINT_WALL_SECONDS"] = "20";
  const std::string mailer = recorder("ostrel");
  registry.openKey("SOFTWARE\\Vantrel\\Corvide", true)->writeString("MailAp", mailer);
  registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true)
      ->writeString("ps", faxroad::kBin + "/faxprint");
  const std::string looping = dir.file("loop.ps");
  writeText(looping, "%!PS\n{ 1 pop } loop\n");
  auto corvide = startServer();
  const std::string stuck = submit(looping);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work + ".corvide-converting"); },
                        std::chrono::seconds(30)))
      << log();
  const auto converting = std::chrono::steady_clock::now();
  const std::string good = submit();
  const std::string mail = mailJob("mail");

  // The mail job is handed over while the document still converts.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(mailer + ".calls"); },
                        std::chrono::seconds(20)))
      << log();
  EXPECT_EQ(readText(mailer + ".calls"), mail + "\n");
  EXPECT_TRUE(status(work + stuck + ".ini", "Reason").empty()) << "still converting";

  // The good fax follows as soon as the looping one is stopped and held.
  ASSERT_TRUE(archived(good, std::chrono::seconds(90))) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - converting, std::chrono::seconds(60));
  const std::string reason = status(work + stuck + ".ini", "Reason");
  EXPECT_NE(reason.find("seconds"), std::string::npos) << reason << "\n" << log();
  EXPECT_FALSE(std::filesystem::exists(backup + stuck + ".ini"));
}

TEST_F(FaxRoadTroubleTest, AChatteringFaxServerNeitherFloodsTheJournalNorHoldsOtherJobs) {
  extraEnvironment["CORVIDE_MAX_SEND_SECONDS"] = "10";
  const std::string mailer = recorder("ostrel");
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
  key->writeString("MailAp", mailer);
  key->writeInteger("RetryInterval", 60);  // one attempt
  auto corvide = startServer();
  const std::string name = submit();
  ASSERT_TRUE(waitUntil([&] { return status(work + name + ".ini", "InFax") == "1"; },
                        std::chrono::seconds(60)))
      << log();
  const std::size_t linesBefore = count(log(), "\n");
  const std::string mail = mailJob("mail");
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(mailer + ".calls"); },
                        std::chrono::seconds(10)))
      << log();
  EXPECT_EQ(status(work + name + ".ini", "InFax"), "1") << "handed over during the send";
  ASSERT_TRUE(waitUntil(
      [&] {
        return readText(backup + "transfer.log").find("\"result\":\"cut\"") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << log();
  // Ten seconds of a server answering every request at once.
  EXPECT_LT(count(log(), "\n") - linesBefore, 20u) << log();
  // A server that answers at once is asked again only after a pause.
  ASSERT_TRUE(server.waitClosed()) << readText(server.transcriptFile());
  const std::string transcript = readText(server.transcriptFile());
  const std::size_t said = transcript.find("answered \"Status\" ");
  ASSERT_NE(said, std::string::npos) << transcript;
  EXPECT_LT(std::atoi(transcript.c_str() + said + 19), 30) << transcript;
}

TEST_F(FaxRoadTroubleTest, ATicketThatAsksForTooMuchIsHeldAndNothingIsDialled) {
  // A number that is a shell word, and a document that is also the server's registry file.
  writeText(work + "shell.txt", "letter");
  writeText(work + "shell.ini", "[information]\nFaxNumber=030 $(id);*\nFaxFile=shell.txt\n");
  const std::string registryFile =
      dir.path() + "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide.reg";
  ASSERT_TRUE(std::filesystem::exists(registryFile));
  std::filesystem::create_hard_link(registryFile, work + "linked.txt");
  writeText(work + "linked.ini", "[information]\nFaxNumber=0301234\nFaxFile=linked.txt\n");
  auto corvide = startServer();
  ASSERT_TRUE(waitUntil([&] {
    return !status(work + "shell.ini", "Reason").empty() &&
           !status(work + "linked.ini", "Reason").empty();
  })) << log();
  EXPECT_NE(status(work + "shell.ini", "Reason").find("cannot be dialled"), std::string::npos);
  EXPECT_NE(status(work + "linked.ini", "Reason").find("more than one name"), std::string::npos);
  EXPECT_EQ(faxesReceived(), 0);
  EXPECT_FALSE(std::filesystem::exists(work + "shell.apf")) << "never converted";
  EXPECT_FALSE(std::filesystem::exists(work + "linked.apf"));
}

}  // namespace
