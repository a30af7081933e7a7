// The real server process, headless, against a work directory of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

namespace {

const std::string kCorvide = std::string(GATEWAY_BIN_DIR) + "/corvide";

class CorvideProcessTest : public ::testing::Test {
 protected:
  CorvideProcessTest() {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(backup);
    std::filesystem::create_directories(dir.path() + "run");
    chmod((dir.path() + "run").c_str(), 0700);
    // The stand-in converter records what it was started with.
    writeText(converter, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + dir.file("converted") +
                             ".tmp\" && mv \"" + dir.file("converted") + ".tmp\" \"" +
                             dir.file("converted") + "\"\n");
    chmod(converter.c_str(), 0755);
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
    key->writeString("workpath", work);
    key->writeString("backupPath", backup);
    key->writeInteger("suspend", 0);
    registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true)->writeString("txt", converter);
  }

  std::unique_ptr<ChildProcess> start() {
    return std::make_unique<ChildProcess>(
        kCorvide, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                           {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                                           {"XDG_RUNTIME_DIR", dir.path() + "run"}},
        dir.file("corvide.log"));
  }

  TempDir dir;
  std::string work = dir.path() + "work dir/";
  std::string backup = dir.path() + "backup/";
  std::string converter = dir.file("convert");
  platform::Registry registry{dir.path() + "registry"};
};

TEST_F(CorvideProcessTest, StartsTheConverterWithTheDocumentPath) {
  writeText(work + "letter one.txt", "Dear Bob");
  writeText(work + "letter.ini", "[information]\r\nFaxNumber=0123\r\nFaxFile=letter one.txt\r\n");
  auto corvide = start();
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir.file("converted")); }))
      << readText(dir.file("corvide.log"));
  EXPECT_EQ(readText(dir.file("converted")), "1|" + work + "letter one.txt");
}

TEST_F(CorvideProcessTest, ArchivesAFinishedJob) {
  writeText(work + "done.txt", "sent");
  writeText(work + "done.apf", "fax");
  writeText(work + "done.ini",
            "[information]\r\nFaxFile=done.txt\r\n[Status]\r\nInfax=0\r\nFaxProgress=100\r\n");
  auto corvide = start();
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(backup + "done.ini"); }))
      << readText(dir.file("corvide.log"));
  EXPECT_TRUE(std::filesystem::exists(backup + "done.txt"));
  EXPECT_TRUE(std::filesystem::exists(backup + "done.apf"));
  EXPECT_FALSE(std::filesystem::exists(work + "done.ini"));
}

TEST_F(CorvideProcessTest, StopsCleanlyOnTerminationAndSavesItsSettings) {
  auto corvide = start();
  ASSERT_TRUE(waitUntil([&] {
    return readText(dir.file("corvide.log")).find("corvide: running") != std::string::npos;
  }));
  corvide->signal(SIGTERM);
  const auto status = corvide->waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->readString("workpath"), work);
  EXPECT_EQ(key->readString("LoginID"), "guest");
  EXPECT_EQ(key->readInteger("suspend"), 0u);
}

TEST(CorvideCommandLineTest, AnswersHelpAndRefusesUnknownArguments) {
  std::string output;
  EXPECT_EQ(testsupport::runProgram(kCorvide, {"--help"}, {}, &output), 0);
  EXPECT_NE(output.find("usage: corvide"), std::string::npos);
  EXPECT_EQ(testsupport::runProgram(kCorvide, {"--bogus"}, {}, &output), 2);
}

}  // namespace
