// The real server prunes its archive by itself once it has started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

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

namespace fs = std::filesystem;

// Sets both timestamps the given days back from now, on the entry itself rather than a link's
// target.
void ageDays(const std::string& path, int days) {
  const timespec then{std::time(nullptr) - days * 24 * 60 * 60, 0};
  const timespec times[2] = {then, then};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Starts the real server binary on a private registry with KeepDays 2 and waits for its log line.
// The job three days old must go with all three of its files, while the one a day old stays.
TEST(ArchiveRetentionProcess, CorvideRemovesAnOldArchivedJobAndKeepsAYoungOne) {
  TempDir dir;
  const std::string work = dir.path() + "work/";
  const std::string backup = dir.path() + "backup/";
  fs::create_directories(work);
  fs::create_directories(backup);
  fs::create_directories(dir.path() + "run");
  // Mode 0700 is the mode a runtime directory must have.
  chmod((dir.path() + "run").c_str(), 0700);
  platform::Registry registry{dir.path() + "registry"};
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
  key->writeString("workpath", work);
  key->writeString("backupPath", backup);
  key->writeInteger("suspend", 0);
  key->writeInteger("KeepDays", 2);

  // Only the .ini is aged while the .pdf and .apf stay new, so the job is judged by its ticket's
  // age and its other files go with it.
  for (const auto& [name, days] : {std::pair<std::string, int>{"old", 3}, {"young", 1}}) {
    writeText(backup + name + ".pdf", "document");
    writeText(backup + name + ".apf", "fax");
    writeText(backup + name + ".ini",
              "[information]\r\nFaxFile=" + name + ".pdf\r\n[Status]\r\nOutcome=sent\r\n");
    ageDays(backup + name + ".ini", days);
  }
  // transfer.log is thirty days old but is no job, so the prune must leave it.
  writeText(backup + "transfer.log", "{}\n");
  ageDays(backup + "transfer.log", 30);

  const std::string log = dir.file("corvide.log");
  // offscreen lets the server start without a display, and the registry variable points it at the
  // settings written above.
  ChildProcess server(std::string(GATEWAY_BIN_DIR) + "/corvide", {},
                      {{"QT_QPA_PLATFORM", "offscreen"},
                       {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                       {"XDG_RUNTIME_DIR", dir.path() + "run"}},
                      log);
  // Polls until the server has logged the count it removed; the log is printed if waiting gives
  // up.
  ASSERT_TRUE(waitUntil([&] {
    return readText(log).find("Removed 1 archived job older than 2 days") != std::string::npos;
  })) << readText(log);
  for (const char* gone : {"old.ini", "old.pdf", "old.apf"}) {
    EXPECT_FALSE(fs::exists(backup + gone)) << gone;
  }
  for (const char* kept : {"young.ini", "young.pdf", "young.apf", "transfer.log"}) {
    EXPECT_TRUE(fs::exists(backup + kept)) << kept;
  }
}

}  // namespace
