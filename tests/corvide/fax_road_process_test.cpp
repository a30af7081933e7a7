// The whole fax road with real processes: a job dropped with faxsubmit is converted by
// faxprint (the fax printer driver stand-in), reported over the driver link, given its cover
// page, sent to faxserverd, and archived with its outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include "common/apf/apf_reader.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/faxclient/fax_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

const std::string kBin = GATEWAY_BIN_DIR;

class FaxRoadProcessTest : public ::testing::Test {
 protected:
  FaxRoadProcessTest() {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(backup);
    std::filesystem::create_directories(run);
    chmod(run.c_str(), 0700);
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
    key->writeString("workpath", work);
    key->writeString("backupPath", backup);
    key->writeString("FaxServerIp", "127.0.0.1:" + std::to_string(server.port()));
    key->writeInteger("RetryInterval", 0);
    key->writeInteger("suspend", 0);
    registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true)
        ->writeString("txt", kBin + "/faxprint");
  }

  std::map<std::string, std::string> environment() const {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
            {"XDG_RUNTIME_DIR", run}};
  }

  faxtest::FaxServer server{script()};
  // The fax server's script for each connection in turn; tests pick theirs by name.
  static std::string script() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (test.find("Failures") != std::string::npos)
      return "refuse-login,close-mid-transfer,busy,ok";
    if (test.find("Closing") != std::string::npos)
      return "slow-status";
    return "ok";
  }
  TempDir dir;
  std::string work = dir.path() + "work/";
  std::string backup = dir.path() + "backup/";
  std::string run = dir.path() + "run";
  platform::Registry registry{dir.path() + "registry"};

  std::unique_ptr<ChildProcess> startServer() {
    auto corvide = std::make_unique<ChildProcess>(kBin + "/corvide", std::vector<std::string>{},
                                                  environment(), dir.file("corvide.log"));
    EXPECT_TRUE(waitUntil([&] {
      return readText(dir.file("corvide.log")).find("corvide: running") != std::string::npos;
    }));
    return corvide;
  }

  // Drops a text job with a cover text; its name in the work directory.
  std::string submit() {
    writeText(dir.file("letter.txt"), "Dear Bob,\n\nthe offer stands.\n\nAnn\n");
    std::string base;
    EXPECT_EQ(testsupport::runProgram(
                  kBin + "/faxsubmit",
                  {"--to", "0301234", "--title", "Offer", "--sender", "Ann", "--receiver", "Bob",
                   "--cover-text", "For $R from $F", "--workdir", work, dir.file("letter.txt")},
                  environment(), &base),
              0)
        << base;
    return std::filesystem::path(base.substr(0, base.size() - 1)).filename();
  }

  std::string status(const std::string& ticket, const std::string& key) {
    auto document = platform::profile::IniDocument::parse(readText(ticket));
    return document.value("Status", key).value_or("");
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
  EXPECT_TRUE(std::filesystem::is_empty(work)) << readText(dir.file("corvide.log"));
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

}  // namespace
