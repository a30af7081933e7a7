// faxstat --server against a real Corvide, as a monitoring script runs it.
#include "tools/installed/faxstat/server_health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <memory>
#include <sstream>

#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tools/installed/faxstat/health_report.h"

using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

namespace {

namespace fs = std::filesystem;
// Folder of the built programs, given at compile time by GATEWAY_BIN_DIR.
const std::string kBin = GATEWAY_BIN_DIR;

// Runs the real server programs and faxstat against a registry and runtime folder inside a
// temporary folder. All of them share one environment, so faxstat sees what the servers see.
class ServerHealthTest : public ::testing::Test {
 protected:
  // The XDG base directory rules expect the runtime folder to be private to its user (mode 0700),
  // so it is created with that mode before any program uses it.
  ServerHealthTest() {
    fs::create_directories(dir.path() + "run");
    chmod((dir.path() + "run").c_str(), 0700);
  }

  // The folders are created only when asked for, which lets a case leave either one missing. The
  // registry values are written every time, so each case overrides the one before.
  void configure(bool suspended, bool withWork, bool withBackup) {
    if (withWork) {
      fs::create_directories(work);
    }
    if (withBackup) {
      fs::create_directories(backup);
    }
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
    key->writeString("workpath", work);
    key->writeString("backupPath", backup);
    key->writeInteger("suspend", suspended ? 1 : 0);
  }

  // Each child gets the same registry and runtime folder. With QT_QPA_PLATFORM set to offscreen,
  // no display is needed.
  std::map<std::string, std::string> environment() const {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
            {"XDG_RUNTIME_DIR", dir.path() + "run"}};
  }

  void startCorvide() {
    corvide = std::make_unique<ChildProcess>(kBin + "/corvide", std::vector<std::string>{},
                                             environment(), dir.file("corvide.log"));
  }
  void startOstrel() {
    ostrel = std::make_unique<ChildProcess>(kBin + "/ostrel", std::vector<std::string>{},
                                            environment(), dir.file("ostrel.log"));
  }
  // On a clean stop the pointer is cleared, so a second call does nothing. A failing ASSERT here
  // leaves only this helper, not the calling test.
  static void stop(std::unique_ptr<ChildProcess>& program) {
    if (program) {
      program->signal(SIGTERM);
      ASSERT_TRUE(program->waitForExit(std::chrono::seconds(20)));
      program.reset();
    }
  }

  // faxstat --server --json: its exit status and what it said.
  std::pair<int, QJsonObject> health() const {
    std::string output;
    const int status =
        runProgram(kBin + "/faxstat", {"--server", "--json"}, environment(), &output);
    return {status, QJsonDocument::fromJson(QByteArray::fromStdString(output)).object()};
  }

  // A missing program entry, or a missing "running" key, reads as false.
  static bool running(const QJsonObject& report, const char* program) {
    return report[program].toObject()["running"].toBool();
  }

  TempDir dir;
  // dir.path() ends in a separator, as the plain concatenation here and in the constructor relies
  // on.
  std::string work = dir.path() + "work/";
  std::string backup = dir.path() + "backup/";
  platform::Registry registry{dir.path() + "registry"};
  std::unique_ptr<ChildProcess> corvide;
  std::unique_ptr<ChildProcess> ostrel;
};

TEST_F(ServerHealthTest, ReportsRunningSuspendedAndMissingFoldersAsTheyAre) {
  struct Case {
    const char* name;
    bool running;
    bool postMan;
    bool suspended;
    bool withWork;
    bool withBackup;
    int status;
  };
  const Case cases[] = {
      {"healthy", true, false, false, true, true, 0},
      {"healthy, the post-man up too", true, true, false, true, true, 0},
      // The post-man alone does not make a working gateway.
      {"not running", false, true, false, true, true, 1},
      {"suspended", true, false, true, true, true, 1},
      {"backup folder missing", true, false, false, true, false, 1},
      {"work folder missing, nothing running", false, false, false, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folders are removed before configure, so a case that wants a folder missing really has
    // none.
    fs::remove_all(work);
    fs::remove_all(backup);
    configure(c.suspended, c.withWork, c.withBackup);
    if (c.running) {
      startCorvide();
      // Polls faxstat until it reports the program running. On a timeout the program's log is
      // printed.
      ASSERT_TRUE(waitUntil([&] { return running(health().second, "corvide"); }))
          << readText(dir.file("corvide.log"));
    }
    if (c.postMan) {
      startOstrel();
      ASSERT_TRUE(waitUntil([&] { return running(health().second, "ostrel"); }))
          << readText(dir.file("ostrel.log"));
    }
    // health() returns a pair, unpacked here into the exit status and the JSON report.
    const auto [status, report] = health();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(report["healthy"].toBool(), c.status == 0);
    EXPECT_EQ(running(report, "corvide"), c.running);
    EXPECT_EQ(running(report, "ostrel"), c.postMan);
    EXPECT_EQ(report["suspended"].toBool(), c.suspended);
    const QJsonObject workFolder = report["work_folder"].toObject();
    const QJsonObject backupFolder = report["backup_folder"].toObject();
    EXPECT_EQ(workFolder["path"].toString().toStdString(), work);
    EXPECT_EQ(workFolder["exists"].toBool(), c.withWork);
    EXPECT_EQ(workFolder["writable"].toBool(), c.withWork);
    EXPECT_EQ(backupFolder["exists"].toBool(), c.withBackup);
    // A healthy report lists no problems, and an unhealthy one lists at least one.
    EXPECT_EQ(report["problems"].toArray().isEmpty(), c.status == 0);
    // Both programs are stopped so the next case starts with nothing running.
    stop(corvide);
    stop(ostrel);
  }
}

TEST_F(ServerHealthTest, CountsWaitingJobsAndNamesTheOldestButNotEndedOnes) {
  // Suspended, with no server program started, so the status must be 1 whatever the queue holds.
  configure(true, true, true);
  writeText(work + "letter.txt", "Dear Bob");
  // The tickets use CRLF line ends.
  writeText(work + "letter.ini", "[information]\r\nFaxNumber=0123\r\nFaxFile=letter.txt\r\n");
  writeText(work + "done.txt", "done");
  // A ticket with an Outcome has ended, so it is neither counted nor named.
  writeText(work + "done.ini",
            "[information]\r\nFaxNumber=0123\r\nFaxFile=done.txt\r\n[Status]\r\n"
            "Outcome=cancelled\r\n");
  const auto [status, report] = health();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(report["waiting_jobs"].toInt(), 1);
  EXPECT_EQ(report["oldest_waiting_job"].toString(), "letter");
  // The job was written moments ago, so its age must be from 0 up to some minutes. A missing field
  // reads as -1 and fails.
  EXPECT_GE(report["oldest_waiting_seconds"].toInt(-1), 0);
  EXPECT_LT(report["oldest_waiting_seconds"].toInt(-1), 600);

  // The table says the same, one "check: value" line each.
  std::string table;
  EXPECT_EQ(runProgram(kBin + "/faxstat", {"--server"}, environment(), &table), 1);
  for (const char* line : {"corvide:        not running", "suspended:      yes",
                           "work folder:    ", "waiting jobs:   1, the oldest letter for ",
                           "health:         not healthy: Corvide is not running"}) {
    EXPECT_NE(table.find(line), std::string::npos) << line << "\n" << table;
  }
}

TEST_F(ServerHealthTest, ARuntimeFolderOfAnotherUserCannotTellRatherThanSayingNotRunning) {
  configure(false, true, true);
  const std::string runtime = dir.path() + "run/vantrel";
  fs::create_directories(runtime);
  // Giving the folder to another user id needs root. Without it the case is skipped rather than
  // failed.
  if (chown(runtime.c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "giving a folder away needs root";
  }
  const auto [status, report] = health();
  EXPECT_EQ(status, 1);
  const std::string detail = report["corvide"].toObject()["detail"].toString().toStdString();
  // Not being able to look into the folder must be reported as such, together with the folder's
  // path, and not taken as "not running".
  EXPECT_EQ(detail.rfind("cannot tell: ", 0), 0u) << detail;
  EXPECT_NE(detail.find(runtime), std::string::npos) << detail;
}

TEST_F(ServerHealthTest, ABadCombinationIsAUsageError) {
  // The two options do not go together, so faxstat exits with the usage status 2 rather than 1.
  EXPECT_EQ(runProgram(kBin + "/faxstat", {"--server", "--all"}, environment()), 2);
}

TEST(ServerHealthParts, TheOldestWaitingJobIsTheEarliestArrivalAmongWaitingOnes) {
  const auto row = [](const char* name, bool waiting, std::int64_t since) {
    JobRow r;
    r.name = name;
    r.waiting = waiting;
    r.since = since;
    return r;
  };
  // The call uses now = 1000. "ended" is not waiting and is not counted. "unknown" has since 0: it
  // is counted but never named oldest. Of the rest, 400 is earlier than 500, so "first" is oldest,
  // at 1000 − 400 = 600 seconds.
  const std::vector<JobRow> rows = {row("ended", false, 100), row("second", true, 500),
                                    row("first", true, 400), row("unknown", true, 0)};
  const WaitingJobs waiting = oldestWaiting(rows, 1000);
  EXPECT_EQ(waiting.count, 3u);
  EXPECT_EQ(waiting.oldest, "first");
  EXPECT_EQ(waiting.oldestSeconds, 600);
  // With no waiting job there is no oldest age at all, not zero.
  EXPECT_FALSE(oldestWaiting({rows[0]}, 1000).oldestSeconds);
}

TEST(ServerHealthParts, WaitingTimesReadAsPeopleSayThem) {
  // Under a minute gives seconds, and under an hour whole minutes. Under a day gives hours with
  // two-digit minutes, and beyond that days and hours. So 90061 s, which is 1 d 1 h 1 min 1 s,
  // shows only "1 d 1 h".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 s"},           {59, "59 s"},         {60, "1 min"},      {3599, "59 min"},
      {3600, "1 h 00 min"}, {7500, "2 h 05 min"}, {86400, "1 d 0 h"}, {90061, "1 d 1 h"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(waitingTime(seconds), text) << seconds;
  }
}

}  // namespace
