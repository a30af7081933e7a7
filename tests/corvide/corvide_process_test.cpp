// The real server process, headless, against a work directory of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/FileInfo.h"
#include "platform/clock.h"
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

// GATEWAY_BIN_DIR comes from the build, so the tests start the server binary that was built with
// them.
const std::string kCorvide = std::string(GATEWAY_BIN_DIR) + "/corvide";

class CorvideProcessTest : public ::testing::Test {
 protected:
  // The work folder's name contains a space, so every test also checks that document paths are
  // passed on without being split; the runtime folder is made owner-only, as XDG runtime
  // directories are expected to be.
  CorvideProcessTest() {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(backup);
    std::filesystem::create_directories(dir.path() + "run");
    chmod((dir.path() + "run").c_str(), 0700);
    // The stand-in converter records what it was started with.
    writeText(converter, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + dir.file("converted") +
                             ".tmp\" && mv \"" + dir.file("converted") + ".tmp\" \"" +
                             dir.file("converted") + "\"\n");
    // The converter script writes to a .tmp file and renames it, so once "converted" exists its
    // contents are complete; it must be executable for the server to start it.
    chmod(converter.c_str(), 0755);
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
    key->writeString("workpath", work);
    key->writeString("backupPath", backup);
    key->writeInteger("suspend", 0);
    registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true)->writeString("txt", converter);
  }

  // offscreen lets the Qt server run without a display, and the registry and runtime folders point
  // into the test directory; the default log is corvide.log, and tests that start a second process
  // pass their own log.
  std::unique_ptr<ChildProcess> start(const std::string& log = "") {
    return std::make_unique<ChildProcess>(
        kCorvide, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                           {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                                           {"XDG_RUNTIME_DIR", dir.path() + "run"}},
        log.empty() ? dir.file("corvide.log") : log);
  }

  // Declared first, because every member after it is built from dir.path().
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
  // "1|" is the argument count: the path with a space arrives as one argument, not two.
  EXPECT_EQ(readText(dir.file("converted")), "1|" + work + "letter one.txt");
}

TEST_F(CorvideProcessTest, ArchivesAFinishedJob) {
  writeText(work + "done.txt", "sent");
  writeText(work + "done.apf", "fax");
  // Infax=0 with FaxProgress=100 marks the job as finished, so the server moves the ticket, its
  // document and the .apf with the same base name into the backup folder.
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
  // Waiting for "corvide: running" makes sure SIGTERM arrives after start-up and not during it.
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
  // The fixture never wrote LoginID, so "guest" shows that the server writes the values it ran
  // with when it closes.
  EXPECT_EQ(key->readString("LoginID"), "guest");
  EXPECT_EQ(key->readInteger("suspend"), 0u);
}

// The log once the server has said it runs (nullopt: it never did).
std::optional<std::string> logOnceRunning(const std::string& log) {
  // Returns nullopt when waitUntil's default timeout passes without the marker in the log.
  if (!waitUntil([&] { return readText(log).find("corvide: running") != std::string::npos; })) {
    return std::nullopt;
  }
  return readText(log);
}

TEST_F(CorvideProcessTest, AnEditOfTheSettingsMadeWhileRunningSurvivesTermination) {
  auto corvide = start();
  ASSERT_TRUE(logOnceRunning(dir.file("corvide.log")));
  // The administrator edits both keys by hand while the server runs.
  const std::string settingsFile = registry.keyFile("SOFTWARE\\Vantrel\\Corvide").string();
  const std::string tableFile = registry.keyFile("SOFTWARE\\Vantrel\\Corvide\\FileType").string();
  // Appended by hand: a comment line and two values; dword 0000002d is read back as 45 below.
  writeText(settingsFile, readText(settingsFile) +
                              "; the new fax server\n"
                              "\"FaxServerIp\"=\"fax2.example\"\n"
                              "\"RetryInterval\"=dword:0000002d\n");
  writeText(tableFile, readText(tableFile) + "\"pdf\"=\"" + converter + "\"\n");

  corvide->signal(SIGTERM);
  const auto status = corvide->waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string log = readText(dir.file("corvide.log"));
  EXPECT_EQ(log.find("not saved"), std::string::npos) << log;
  const auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->readString("FaxServerIp"), "fax2.example") << readText(settingsFile);
  EXPECT_EQ(key->readInteger("RetryInterval"), 45u);
  EXPECT_EQ(key->readString("workpath"), work);
  EXPECT_EQ(key->readString("LoginID"), "guest") << "a missing value is stored as it ran";
  // Saving on exit keeps the administrator's comment line and the values the fixture wrote, and
  // adds its own defaults.
  EXPECT_NE(readText(settingsFile).find("; the new fax server\n"), std::string::npos);
  const auto table = registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", false);
  ASSERT_TRUE(table);
  // The hand-added "pdf" row stays after the existing "txt" row.
  EXPECT_EQ(table->valueNames(), (std::vector<std::string>{"txt", "pdf"}));
}

TEST_F(CorvideProcessTest, AFifoAsTheSettingsFileNeitherHoldsUpTheStartNorIsReplaced) {
  const std::string settingsFile = registry.keyFile("SOFTWARE\\Vantrel\\Corvide").string();
  std::filesystem::remove(settingsFile);
  // Opening a FIFO for reading blocks until a writer appears, so the server must notice the file
  // type instead of opening it, or start-up would hang.
  ASSERT_EQ(mkfifo(settingsFile.c_str(), 0600), 0);
  writeText(work + "letter.txt", "Dear Bob");
  writeText(work + "letter.ini", "[information]\r\nFaxNumber=0123\r\nFaxFile=letter.txt\r\n");
  auto corvide = start();
  const auto log = logOnceRunning(dir.file("corvide.log"));
  ASSERT_TRUE(log) << "start-up hangs: " << readText(dir.file("corvide.log"));
  EXPECT_NE(log->find(settingsFile + " is a FIFO"), std::string::npos) << *log;
  // Without a readable key there is no work path, so the server stays suspended and no job runs.
  EXPECT_NE(log->find("Suspended: the work path"), std::string::npos) << *log;

  corvide->signal(SIGTERM);
  const auto status = corvide->waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Closing must not write its settings over the FIFO.
  EXPECT_TRUE(std::filesystem::is_fifo(settingsFile)) << "the administrator's file was replaced";
  EXPECT_FALSE(std::filesystem::exists(dir.file("converted"))) << "a job ran without settings";
}

TEST_F(CorvideProcessTest, AMalformedFolderLeavesTheServerSuspendedAndSaysWhichValue) {
  const std::string settingsFile = registry.keyFile("SOFTWARE\\Vantrel\\Corvide").string();
  const struct {
    const char* value;
    const char* what;
  } cases[] = {{"workpath", "work path"}, {"backupPath", "backup path"}};
  for (const auto& c : cases) {
    const std::string name = c.value;
    // The closing quote is missing.
    const std::string malformed = "\"" + name + "\"=\"" + (name == "workpath" ? work : backup);
    const std::string good =
        name == "workpath" ? "\"backupPath\"=\"" + backup + "\"" : "\"workpath\"=\"" + work + "\"";
    writeText(settingsFile, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n" + malformed +
                                "\n" + good + "\n\"suspend\"=dword:00000000\n");
    writeText(work + "letter.txt", "Dear Bob");
    writeText(work + "letter.ini", "[information]\r\nFaxNumber=0123\r\nFaxFile=letter.txt\r\n");
    const std::string logFile = dir.file(name + ".log");
    auto corvide = start(logFile);
    const std::string expected = std::string("Suspended: the ") + c.what + " (registry value \"" +
                                 name + "\") cannot be read: line 2 of " + settingsFile +
                                 " is malformed";
    // The message names the setting, the registry value, the line number and the file.
    ASSERT_TRUE(waitUntil([&] { return readText(logFile).find(expected) != std::string::npos; }))
        << readText(logFile);
    // A running server starts the converter at its first scan step, within a fraction of
    // this; with an unread work path it would look elsewhere, so the backup path shows it.
    EXPECT_FALSE(waitUntil([&] { return std::filesystem::exists(dir.file("converted")); },
                           std::chrono::seconds(3)))
        << name << ": the server did not stay suspended";

    corvide->signal(SIGTERM);
    const auto status = corvide->waitForExit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // Closing neither drops the line nor puts a guessed folder in its place, nor stores the
    // suspension it was forced into.
    const std::string saved = readText(settingsFile);
    // The malformed line is saved back unchanged, with its newline.
    EXPECT_NE(saved.find(malformed + "\n"), std::string::npos) << saved;
    std::string ignored;
    // The parse problem goes into ignored, and the key still opens, with the malformed value
    // absent.
    const auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", false, &ignored);
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->valueExists(name)) << saved;
    // The server ran suspended, but it must not store that state: suspend stays 0 on disk.
    EXPECT_EQ(key->readInteger("suspend"), 0u) << saved;
  }
}

TEST(CorvideCommandLineTest, AnswersHelpAndRefusesUnknownArguments) {
  std::string output;
  // Exit code 0 for --help and 2 for an unknown argument.
  EXPECT_EQ(testsupport::runProgram(kCorvide, {"--help"}, {}, &output), 0);
  EXPECT_NE(output.find("usage: corvide"), std::string::npos);
  EXPECT_EQ(testsupport::runProgram(kCorvide, {"--bogus"}, {}, &output), 2);
}

TEST_F(CorvideProcessTest, ASecondServerOnTheSameWorkFolderRefusesToStart) {
  auto first = start();
  ASSERT_TRUE(logOnceRunning(dir.file("corvide.log")));
  auto second = start(dir.file("second.log"));
  // The second server must exit by itself, with code 1, naming the first server's pid and the
  // shared work folder, and it must never report that it is running.
  const auto status = second->waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << readText(dir.file("second.log"));
  EXPECT_EQ(*status, 1);
  const std::string log = readText(dir.file("second.log"));
  EXPECT_NE(log.find("Another Corvide (process " + std::to_string(first->pid()) +
                     ") already serves the work folder " + work),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("corvide: running"), std::string::npos) << log;

  // The first one still serves: a job dropped now is converted.
  writeText(work + "late.txt", "text");
  writeText(work + "late.ini", "[information]\r\nFaxNumber=0123\r\nFaxFile=late.txt\r\n");
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(dir.file("converted")); }))
      << readText(dir.file("corvide.log"));

  // Once it ends, the folder is free again, however it ended.
  first->signal(SIGKILL);
  ASSERT_TRUE(first->waitForExit(std::chrono::seconds(20)).has_value());
  auto third = start(dir.file("third.log"));
  EXPECT_TRUE(logOnceRunning(dir.file("third.log"))) << readText(dir.file("third.log"));
}

TEST_F(CorvideProcessTest, ALinkInPlaceOfTheLockFileIsReplacedNotFollowed) {
  const std::string target = dir.file("elsewhere");
  writeText(target, "keep");
  // A link placed where the lock file goes, pointing outside the work folder.
  std::filesystem::create_symlink(target, work + ".corvide.lock");
  auto corvide = start();
  ASSERT_TRUE(logOnceRunning(dir.file("corvide.log"))) << readText(dir.file("corvide.log"));
  // The target keeps its contents and the link is gone: the server put its own file in the link's
  // place.
  EXPECT_EQ(readText(target), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(work + ".corvide.lock"));
}

TEST_F(CorvideProcessTest, HangupReloadsTheSettingsAndKeepsRunning) {
  // A mail job whose last attempt was five minutes ago waits out an hour's retry interval.
  const std::string marker = dir.file("mail started");
  const std::string mailer = dir.file("mailer");
  writeText(mailer, "#!/bin/sh\ntouch \"" + marker + "\"\n");
  chmod(mailer.c_str(), 0755);
  {
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", false);
    key->writeString("MailAp", mailer);
    key->writeInteger("RetryInterval", 60);
  }
  writeText(work + "note.txt", "text");
  writeText(work + "note.ini",
            "[information]\r\nFaxNumber=a@b.example\r\nMailOriginal=1\r\nFaxFile=note.txt\r\n");
  // The clock counts in days, so 5.0 / 1440 is five minutes; with RetryInterval 60 (minutes) the
  // retry is not yet due.
  TFileRecObj(work + "note").SetFaxTime(platform::systemClock().now() - 5.0 / 1440);
  auto corvide = start();
  ASSERT_TRUE(logOnceRunning(dir.file("corvide.log")));
  // Three scan steps: the only ticket in the folder is looked at in each of them.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_FALSE(std::filesystem::exists(marker)) << readText(dir.file("corvide.log"));

  // With a one-minute interval, the attempt five minutes ago is overdue once SIGHUP makes the
  // server read the key again.
  registry.openKey("SOFTWARE\\Vantrel\\Corvide", false)->writeInteger("RetryInterval", 1);
  corvide->signal(SIGHUP);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(marker); }))
      << readText(dir.file("corvide.log"));
  const std::string log = readText(dir.file("corvide.log"));
  EXPECT_NE(log.find("settings reloaded"), std::string::npos) << log;
  // Still running after 200 ms: the reload did not end the process.
  EXPECT_FALSE(corvide->waitForExit(std::chrono::milliseconds(200)).has_value())
      << "a reload does not end the server";

  corvide->signal(SIGTERM);
  const auto status = corvide->waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // On exit the server saves the value from the reload, not the 60 it started with.
  EXPECT_EQ(registry.openKey("SOFTWARE\\Vantrel\\Corvide", false)->readInteger("RetryInterval"), 1u)
      << "closing keeps the value the reload read";
}

// The service manager's end of the notification socket: a datagram socket in the test folder.
class NotifySocket {
 public:
  // A non-blocking datagram socket bound at the given path; snprintf cuts the path to fit
  // sun_path.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~NotifySocket() { ::close(fd_); }
  // Every notice received so far, one per line.
  const std::string& notices() {
    char buffer[4096];
    ssize_t n;
    // recv returns -1 once no datagram is waiting, because the socket is non-blocking; each
    // datagram becomes one line, and the lines pile up across calls.
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
      received_.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
    }
    return received_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string received_;
};

TEST_F(CorvideProcessTest, TellsTheServiceManagerItIsReadyAliveAndStopping) {
  NotifySocket manager(dir.file("notify"));
  // The converter shows whether the server's notification variables reached it.
  writeText(converter, "#!/bin/sh\nenv > \"" + dir.file("converter env") + "\"\n");
  writeText(work + "page.txt", "text");
  writeText(work + "page.ini", "[information]\r\nFaxNumber=0123\r\nFaxFile=page.txt\r\n");
  // WATCHDOG_USEC of 400000 is 0.4 s, so the server has to send WATCHDOG=1 well within the wait
  // below.
  ChildProcess corvide(kCorvide, {},
                       {{"QT_QPA_PLATFORM", "offscreen"},
                        {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                        {"XDG_RUNTIME_DIR", dir.path() + "run"},
                        {"NOTIFY_SOCKET", manager.path()},
                        {"WATCHDOG_USEC", "400000"}},
                       dir.file("corvide.log"));
  ASSERT_TRUE(waitUntil([&] {
    return manager.notices().find("WATCHDOG=1") != std::string::npos &&
           std::filesystem::exists(dir.file("converter env"));
  })) << manager.notices();
  EXPECT_NE(manager.notices().find("READY=1"), std::string::npos);
  EXPECT_NE(manager.notices().find("STATUS=Running"), std::string::npos) << manager.notices();
  // The shell creates the file before env writes to it, so the test waits until the file has
  // contents.
  ASSERT_TRUE(waitUntil([&] { return !readText(dir.file("converter env")).empty(); }));
  const std::string childEnvironment = readText(dir.file("converter env"));
  // The server removes its notification variables before starting a converter, so children never
  // send messages to the service manager.
  EXPECT_EQ(childEnvironment.find("NOTIFY_SOCKET"), std::string::npos) << childEnvironment;
  EXPECT_EQ(childEnvironment.find("WATCHDOG_USEC"), std::string::npos) << childEnvironment;

  corvide.signal(SIGTERM);
  ASSERT_TRUE(corvide.waitForExit(std::chrono::seconds(20)).has_value());
  EXPECT_NE(manager.notices().find("STOPPING=1"), std::string::npos) << manager.notices();
}

TEST_F(CorvideProcessTest, JournalLinesCarryTheirPriorityWhenStderrIsTheJournal) {
  // A job without its document is held: a warning.
  writeText(work + "lost.ini", "[information]\r\nFaxNumber=0123\r\nFaxFile=lost.txt\r\n");
  const std::string log = dir.file("journal.log");
  writeText(log, "");
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // JOURNAL_STREAM holds the device and inode of the log file, which is the child's stderr, so the
  // server takes stderr for the journal and puts a priority in front of each line: <4> for the
  // held-job warning, <6> for "running".
  ChildProcess corvide(
      kCorvide, {},
      {{"QT_QPA_PLATFORM", "offscreen"},
       {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
       {"XDG_RUNTIME_DIR", dir.path() + "run"},
       {"JOURNAL_STREAM", std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)}},
      log);
  ASSERT_TRUE(waitUntil([&] { return readText(log).find("<4>Held ") != std::string::npos; }))
      << readText(log);
  EXPECT_NE(readText(log).find("<6>corvide: running"), std::string::npos) << readText(log);

  // Elsewhere the lines stay plain.
  corvide.signal(SIGTERM);
  ASSERT_TRUE(corvide.waitForExit(std::chrono::seconds(20)).has_value());
  auto plain = start();
  ASSERT_TRUE(logOnceRunning(dir.file("corvide.log")));
  // start() sets no JOURNAL_STREAM, so no line carries a priority.
  EXPECT_EQ(readText(dir.file("corvide.log")).find("<6>"), std::string::npos);
}

}  // namespace
