// The server's settings as the intake of received faxes takes them.
#include "corvide/received_fax_intake.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace {

// Each of the three spellings differs as text from the configured work or backup path, being
// without its delimiter, with one, or through "..". Every one must still be refused as the same
// folder. A refusal leaves the intake's receive path empty and adds exactly one problem.
TEST(ReceivedFaxIntakeSettings, AReceiveFolderThatIsTheWorkOrBackupFolderIsRefused) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.file("work"));
  std::filesystem::create_directories(dir.file("backup"));
  ServerSettings settings;
  settings.workPath = dir.file("work/");
  settings.backupPath = dir.file("backup/");
  for (const std::string& same :
       {dir.file("work"), dir.file("backup/"), dir.file("work/../work")}) {
    settings.receivePath = same;
    std::vector<std::string> problems;
    EXPECT_EQ(intakeSettings(settings, problems).receivePath, "") << same;
    ASSERT_EQ(problems.size(), 1u) << same;
    EXPECT_NE(problems[0].find("is the work or backup folder"), std::string::npos);
  }
}

// A receive folder that does not exist yet is kept, with a trailing delimiter added, and is only
// reported. The "called:" route passes without comment, while the route whose rule kind is unknown
// is reported as left out. The folder problem comes first and the route problem second.
TEST(ReceivedFaxIntakeSettings, AMissingFolderAndUnknownRulesAreNamed) {
  testsupport::TempDir dir;
  ServerSettings settings;
  settings.workPath = dir.path();
  settings.receivePath = dir.file("not-yet");
  settings.routes = {{"called:100", "a@example.com"}, {"fax:1", "b@example.com"}};
  std::vector<std::string> problems;
  const IntakeSettings intake = intakeSettings(settings, problems);
  EXPECT_EQ(intake.receivePath, dir.file("not-yet/"));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("does not exist"), std::string::npos);
  EXPECT_NE(problems[1].find("\"fax:1\" is left out"), std::string::npos);
  // No transfer log was set in the server settings, so the intake carries none either.
  EXPECT_EQ(intake.transferLog, "");
}

}  // namespace
