// The real post-man process, headless: single instance, hand-over, search, settings.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/registry.h"
#include "platform/winmsg.h"
#include "platform/winmsg_frame.h"
#include "platform/winmsg_ipc.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

namespace {

const std::string kOstrel = std::string(GATEWAY_BIN_DIR) + "/ostrel";

// Each test gets its own temporary folder with a runtime folder, job folders and a registry, so
// the post-man started here finds its socket and its key only there.
class OstrelProcessTest : public ::testing::Test {
 protected:
  OstrelProcessTest() {
    std::filesystem::create_directories(run);
    // The runtime folder is kept to its owner (mode 0700), as XDG_RUNTIME_DIR is expected to be.
    chmod(run.c_str(), 0700);
    std::filesystem::create_directories(jobs);
    std::filesystem::create_directories(search);
  }

  // Starts ostrel headless with the test's registry and runtime folders and sends its output to
  // the named log. It does not wait for the process to be ready.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                      const std::string& log) {
    return std::make_unique<ChildProcess>(
        kOstrel, arguments,
        std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                           {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                                           {"XDG_RUNTIME_DIR", run}},
        dir.file(log));
  }
  bool logged(const std::string& log, const std::string& text) const {
    return readText(dir.file(log)).find(text) != std::string::npos;
  }
  // Waits for the running message. On a timeout the test is marked failed, but the process is
  // still returned so it can be stopped.
  std::unique_ptr<ChildProcess> startRunning(const std::vector<std::string>& arguments = {},
                                             const std::string& log = "first.log") {
    auto ostrel = start(arguments, log);
    EXPECT_TRUE(waitUntil([&] { return logged(log, "ostrel: running"); }))
        << readText(dir.file(log));
    return ostrel;
  }
  // A mail job ready to be mailed: its job file and its fax file.
  std::string job(const std::string& folder, const std::string& name) {
    writeText(folder + name + ".apf", "fax");
    writeText(folder + name + ".ini",
              "[information]\r\nFaxTitle=Report\r\nFaxNumber=bob@example.com\r\n");
    return folder + name + ".ini";
  }
  // Keeps only the files in the vantrel folder whose names parseSocketFileName accepts.
  // directory_iterator throws if that folder does not exist.
  std::vector<std::string> windowSockets() const {
    std::vector<std::string> sockets;
    for (const auto& entry : std::filesystem::directory_iterator(run + "/vantrel")) {
      if (platform::ipc::parseSocketFileName(entry.path().filename().string())) {
        sockets.push_back(entry.path().string());
      }
    }
    return sockets;
  }

  TempDir dir;
  std::string run = dir.path() + "run";
  std::string jobs = dir.path() + "jobs/";
  // The name holds a space, so the search path is checked with a blank in it.
  std::string search = dir.path() + "search in/";
  platform::Registry registry{dir.path() + "registry"};
};

TEST_F(OstrelProcessTest, ASecondStartHandsItsJobToTheRunningInstanceAndEnds) {
  auto first = startRunning();
  const std::string path = job(jobs, "report");
  const std::string before = readText(path);

  const auto started = std::chrono::steady_clock::now();
  auto second = start({path}, "second.log");
  const auto status = second->waitForExit(20s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status) << readText(dir.file("second.log"));
  EXPECT_EQ(*status, 0) << readText(dir.file("second.log"));
  // A hand-over must not wait for the first instance to finish the job; one second bounds it.
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(logged("second.log", "handed to the running post-man"));

  ASSERT_TRUE(waitUntil([&] { return logged("first.log", "Job taken: " + path); }))
      << readText(dir.file("first.log"));
  // No mail server is set: the attempt fails and is recorded for a retry after the gate.
  ASSERT_TRUE(waitUntil([&] { return logged("first.log", "Mail Fail: " + path); }))
      << readText(dir.file("first.log"));
  const std::string after = readText(path);
  // The ticket only grows: its original text stays as a prefix, and the status values follow it.
  EXPECT_EQ(after.substr(0, before.size()), before) << "the job's information stays";
  EXPECT_NE(after.find("Infax=0"), std::string::npos) << after;
  EXPECT_NE(after.find("FaxTime="), std::string::npos) << after;
  EXPECT_FALSE(first->waitForExit(0ms)) << "the first instance keeps running";
  // After the second start has ended, only the first instance's socket remains.
  EXPECT_EQ(windowSockets().size(), 1u);
}

TEST_F(OstrelProcessTest, AJobOnTheFirstStartsCommandLineIsTakenAtOnce) {
  const std::string path = job(jobs, "first");
  auto first = startRunning({path});
  ASSERT_TRUE(waitUntil([&] { return logged("first.log", "Job taken: " + path); }));
}

TEST_F(OstrelProcessTest, APathThatIsNoJobFileIsRefusedAndNothingIsWritten) {
  auto first = startRunning();
  writeText(jobs + "notes.txt", "text");
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {jobs + "missing.ini", "is missing"},
      {jobs + "notes.txt", "is not a job file"},
  };
  for (const auto& c : cases) {
    auto second = start({c.path}, "second.log");
    ASSERT_EQ(second->waitForExit(20s), 0);
    EXPECT_TRUE(logged("second.log", "not taken"));
    ASSERT_TRUE(waitUntil([&] { return logged("first.log", "Refused " + c.path); }))
        << readText(dir.file("first.log"));
    EXPECT_TRUE(logged("first.log", c.why));
  }
  EXPECT_FALSE(std::filesystem::exists(jobs + "missing.ini"));
  EXPECT_EQ(readText(jobs + "notes.txt"), "text");
  EXPECT_FALSE(logged("first.log", "Job taken"));
}

TEST_F(OstrelProcessTest, SimultaneousStartsEndWithExactlyOneInstanceThatGetsBothJobs) {
  // Several rounds, because either start may win the race; every round must still end with exactly
  // one instance.
  for (int round = 0; round < 4; ++round) {
    const std::string a = job(jobs, "a" + std::to_string(round));
    const std::string b = job(jobs, "b" + std::to_string(round));
    const std::string logA = "a" + std::to_string(round) + ".log";
    const std::string logB = "b" + std::to_string(round) + ".log";
    auto first = start({a}, logA);
    auto second = start({b}, logB);

    std::optional<int> statusA, statusB;
    ASSERT_TRUE(waitUntil([&] {
      // Keeps the first status seen, so each start is polled only until it has ended.
      statusA = statusA ? statusA : first->waitForExit(0ms);
      statusB = statusB ? statusB : second->waitForExit(0ms);
      return statusA.has_value() || statusB.has_value();
    })) << "neither start ended";
    // Both ending would mean no instance kept the jobs. Neither ending is caught by the wait
    // above.
    ASSERT_TRUE(statusA.has_value() != statusB.has_value())
        << "round " << round << ": both ended\n"
        << readText(dir.file(logA)) << readText(dir.file(logB));
    // The winner is the one still running, the one with no exit status.
    const bool aWon = !statusA.has_value();
    auto& winner = aWon ? first : second;
    const std::string& winnerLog = aWon ? logA : logB;
    const std::string& loserJob = aWon ? b : a;
    EXPECT_EQ(aWon ? *statusB : *statusA, 0);
    ASSERT_TRUE(waitUntil([&] { return logged(winnerLog, "ostrel: running"); }));
    // The loser's job reached the winner: taken, or dropped because the winner's own job
    // was still pending.
    ASSERT_TRUE(waitUntil([&] {
      // Either message shows that the loser's job reached the winner.
      return logged(winnerLog, "Job received: " + loserJob) ||
             logged(winnerLog, "; " + loserJob + " is offered again later");
    })) << readText(dir.file(winnerLog));
    EXPECT_EQ(windowSockets().size(), 1u);

    winner->signal(SIGTERM);
    ASSERT_EQ(winner->waitForExit(20s), 0);
    EXPECT_TRUE(windowSockets().empty()) << "a closed instance removes its socket";
  }
}

TEST_F(OstrelProcessTest, AKilledInstanceIsReplacedByTheNextStart) {
  auto first = startRunning();
  const auto stale = windowSockets();
  ASSERT_EQ(stale.size(), 1u);
  // SIGKILL leaves the instance no chance to clean up, yet the next start must still become the
  // one instance.
  first->signal(SIGKILL);
  ASSERT_TRUE(first->waitForExit(20s));

  const std::string path = job(jobs, "after");
  auto second = startRunning({path}, "second.log");
  ASSERT_TRUE(waitUntil([&] { return logged("second.log", "Job taken: " + path); }));
  const auto sockets = windowSockets();
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_NE(sockets[0], stale[0]) << "the dead instance's socket is gone";
}

// Builds a Send frame of WM_COPYDATA to the given handle. Its data is the path followed by a
// terminating NUL, the form the hand-overs in these tests take.
platform::ipc::Frame handOver(platform::WindowHandle target, const std::string& path) {
  platform::ipc::Frame frame;
  frame.kind = platform::ipc::FrameKind::Send;
  frame.target = target;
  frame.message = platform::WM_COPYDATA;
  frame.hasCopyData = true;
  frame.data = path + '\0';
  return frame;
}

// Returns -1 when connect fails. A path longer than sun_path is cut short, and its last byte stays
// NUL from the zeroed address.
int connectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the peer answers before it closes the connection.
std::string answerOf(int fd) {
  std::string bytes;
  char buffer[256];
  ssize_t got;
  // Reads until end of file or an error, so it returns only after the peer has closed or failed
  // the connection.
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Runs one post-man and takes its only window socket, checking the socket's class name and handle.
// It also writes a job that the forged frames point at.
class OstrelForgedFrameTest : public OstrelProcessTest {
 protected:
  void SetUp() override {
    first = startRunning();
    const auto sockets = windowSockets();
    ASSERT_EQ(sockets.size(), 1u);
    socketPath = sockets[0];
    const auto name =
        platform::ipc::parseSocketFileName(std::filesystem::path(socketPath).filename().string());
    ASSERT_TRUE(name);
    EXPECT_EQ(name->className, "TOstrelMailPostMan");
    handle = name->handle;
    forgedJob = job(jobs, "forged");
  }
  // The post-man is unharmed and took nothing of the forged frames.
  void expectUnharmed() {
    const std::string real = job(jobs, "real");
    auto second = start({real}, "second.log");
    ASSERT_EQ(second->waitForExit(20s), 0) << readText(dir.file("second.log"));
    ASSERT_TRUE(waitUntil([&] { return logged("first.log", "Job taken: " + real); }));
    // The forged job's path must not appear in the log at all, not even as refused.
    EXPECT_FALSE(logged("first.log", forgedJob)) << readText(dir.file("first.log"));
  }

  std::unique_ptr<ChildProcess> first;
  std::string socketPath;
  platform::WindowHandle handle = 0;
  std::string forgedJob;
};

TEST_F(OstrelForgedFrameTest, ForgedFramesAreRefused) {
  // One frame of 64 bytes of 0xff that cannot be parsed, and one well-formed hand-over aimed at a
  // handle one past the post-man's own.
  const std::string forged[] = {
      std::string(64, '\xff'),
      platform::ipc::encodeFrame(handOver(handle + 1, forgedJob)),
  };
  for (const std::string& bytes : forged) {
    const int fd = connectTo(socketPath);
    ASSERT_GE(fd, 0);
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The half-close tells the peer that nothing more comes, so answerOf ends once the peer closes
    // too.
    shutdown(fd, SHUT_WR);
    // A refused frame gets no reply bytes at all.
    EXPECT_EQ(answerOf(fd), "");
    close(fd);
  }
  expectUnharmed();
  EXPECT_TRUE(logged("first.log", "refused a message to TOstrelMailPostMan"));
}

// A frame that announces a block of about 2 GiB is refused on its header: the peer drops
// the connection at once, while the sender still holds it open, long before the time a
// frame may take to arrive.
TEST_F(OstrelForgedFrameTest, AnOversizedFrameIsDroppedAtItsHeader) {
  std::string oversized = platform::ipc::encodeFrame(handOver(handle, forgedJob));
  // Sets three bytes of the header to 0x7f, which makes the announced size huge; the rest of the
  // frame is never sent.
  oversized[20] = oversized[21] = oversized[22] = '\x7f';
  const int fd = connectTo(socketPath);
  ASSERT_GE(fd, 0);
  const auto sent = std::chrono::steady_clock::now();
  // Only kFrameHeaderSize bytes go out, so the peer cannot wait for a body before it decides. This
  // side keeps the connection open.
  ASSERT_EQ(send(fd, oversized.data(), platform::ipc::kFrameHeaderSize, MSG_NOSIGNAL),
            static_cast<ssize_t>(platform::ipc::kFrameHeaderSize));
  pollfd wait{fd, POLLIN, 0};
  // A quarter of kFrameDeadline: a drop only at the full deadline would show a timeout, not a
  // refusal on the header.
  const auto bound = platform::ipc::kFrameDeadline / 4;
  ASSERT_EQ(poll(&wait, 1, static_cast<int>(bound.count())), 1)
      << "the connection was still open after " << bound.count() << " ms";
  char byte = 0;
  // After POLLIN, a read of 0 (closed) or -1 (reset) shows the drop; any byte would be an answer.
  EXPECT_LE(recv(fd, &byte, 1, 0), 0) << "dropped without an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, bound);
  close(fd);
  expectUnharmed();
  EXPECT_TRUE(logged("first.log", "refused a message to TOstrelMailPostMan"));
}

// A process of another user that may open the folder: only the credential check stands in
// its way. Acting as another user takes root and the right to change user.
TEST_F(OstrelForgedFrameTest, AnotherUsersHandOverIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  // This exit code means the child could not become another user, so the test is skipped rather
  // than failed.
  constexpr int kCannotChangeUser = 10;
  const std::string frame = platform::ipc::encodeFrame(handOver(handle, forgedJob));
  const pid_t child = fork();
  if (child == 0) {
    // PR_SET_KEEPCAPS keeps the permitted capabilities across the change of uid, so the effective
    // ones can be raised again below.
    prctl(PR_SET_KEEPCAPS, 1);
    // The group is changed first: once the uid is no longer 0, setresgid would fail.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(kCannotChangeUser);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &header, data);
    // These two capabilities get the child past file modes, such as the 0700 runtime folder, to
    // reach the socket.
    data[0].effective |= (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // The uid is checked again so that the child never goes on as root after a failed change of
    // user.
    if (syscall(SYS_capset, &header, data) != 0 || getuid() != 65534) {
      _exit(kCannotChangeUser);
    }
    const int fd = connectTo(socketPath);
    if (fd < 0) {
      // Exit codes 12 and 13 mark a failed connect or send; they fail the expectation below.
      _exit(12);
    }
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      // A pipe closed or reset during the send counts as refused, and so does a read with no
      // bytes. Exit 1 means the post-man answered.
      _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 13);
    }
    char answer[64];
    _exit(read(fd, answer, sizeof answer) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotChangeUser) {
    GTEST_SKIP() << "this machine does not let the test act as another user";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's hand-over was answered";
  // The refusal in the post-man's log names the uid of the peer.
  EXPECT_TRUE(waitUntil([&] { return logged("first.log", "from user 65534"); }))
      << readText(dir.file("first.log"));
  expectUnharmed();
}

TEST_F(OstrelProcessTest, SearchesItsDirectoryAndKeepsItsSettings) {
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
  key->writeString("SmtpServer", "smtp.example");
  key->writeString("LOGINID", "gateway");
  // SearchPath is stored without its trailing slash; after a run it must come back with one, and
  // the other values must be unchanged.
  key->writeString("SearchPath", search.substr(0, search.size() - 1));
  key->writeInteger("AutoSearch", 1);
  const std::string path = job(search, "found");

  auto ostrel = startRunning();
  ASSERT_TRUE(waitUntil([&] { return logged("first.log", "Job taken: " + path); }))
      << readText(dir.file("first.log"));
  ostrel->signal(SIGTERM);
  ASSERT_EQ(ostrel->waitForExit(20s), 0);

  key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->readString("SmtpServer"), "smtp.example");
  EXPECT_EQ(key->readString("LOGINID"), "gateway");
  EXPECT_EQ(key->readString("SearchPath"), search) << "saved with its trailing delimiter";
  EXPECT_EQ(key->readInteger("AutoSearch"), 1u);
}

// An administrator edits the key while the post-man runs (or before a restart): the edit
// survives its close, and so does every value the window did not change.
TEST_F(OstrelProcessTest, AnEditOfItsKeyWhileItRunsSurvivesItsClose) {
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
  key->writeString("SmtpServer", "old.example");
  key->writeString("LOGINID", "gateway");
  auto ostrel = startRunning();
  // The test edits the key's file text directly, not through Registry, while the post-man runs.
  const std::string file = registry.keyFile("SOFTWARE\\Vantrel\\Ostrel").string();
  std::string text = readText(file);
  const std::string old = "\"SmtpServer\"=\"old.example\"";
  ASSERT_NE(text.find(old), std::string::npos) << text;
  text.replace(text.find(old), old.size(), "\"SmtpServer\"=\"new.example\"");
  // Appends a new DWORD in the file's own text form; 00100000 must read back as 0x100000.
  text += "\"MaxMailBytes\"=dword:00100000\r\n";
  writeText(file, text);
  const std::string edited = readText(file);

  ostrel->signal(SIGTERM);
  ASSERT_EQ(ostrel->waitForExit(20s), 0) << readText(dir.file("first.log"));
  // Closing must not rewrite the file: it stays byte for byte as edited.
  EXPECT_EQ(readText(file), edited) << "nothing changed in the window, nothing written";
  key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", false);
  EXPECT_EQ(key->readString("SmtpServer"), "new.example");
  EXPECT_EQ(key->readInteger("MaxMailBytes"), 0x100000u);
}

TEST_F(OstrelProcessTest, AutoSearchWithoutAnExistingSearchPathIsSwitchedOff) {
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
  key->writeString("SearchPath", dir.path() + "no such folder");
  key->writeInteger("AutoSearch", 1);
  auto ostrel = startRunning();
  ostrel->signal(SIGTERM);
  ASSERT_EQ(ostrel->waitForExit(20s), 0);
  key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", false);
  // An AutoSearch set without an existing SearchPath is turned off and saved as 0.
  EXPECT_EQ(key->readInteger("AutoSearch"), 0u);
  EXPECT_EQ(key->readString("SearchPath"), "") << "a missing folder never becomes the path";
}

TEST(OstrelCommandLineTest, AnswersHelpAndRefusesBadUsage) {
  std::string output;
  EXPECT_EQ(testsupport::runProgram(kOstrel, {"--help"}, {}, &output), 0);
  EXPECT_NE(output.find("usage: ostrel"), std::string::npos);
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"a.ini", "b.ini"},
        std::vector<std::string>{"-x", "a.ini"}}) {
    // Bad usage exits with 2 and writes exactly one line of output.
    EXPECT_EQ(testsupport::runProgram(kOstrel, bad, {}, &output), 2) << bad[0];
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  }
}

}  // namespace
