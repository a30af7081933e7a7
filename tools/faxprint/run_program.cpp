/*
 * Starts converter programs with posix_spawn and waits for them under a time limit and the stop
 * flag. The child reads /dev/null and writes its messages to the output file. It gets the caller's
 * environment entries over ours, default signal handling and a process group of its own.
 * runProgram polls a pidfd in slices of at most 250 ms and checks stopRequested and the deadline
 * between slices. On every path after a successful spawn, the group is signalled before its leader
 * is reaped.
 */
#include "tools/faxprint/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace faxprint {

using platform::Status;

// Only the handler sets it. runProgram does not clear it, so once it is set, each later run is
// ended at its first check.
volatile std::sig_atomic_t stopRequested = 0;

namespace {

void onStopSignal(int) {
  stopRequested = 1;
}

// The whole process group of a converter: office suites start helpers of their own.
void endGroup(pid_t group, int pidfd) {
  ::kill(-group, SIGTERM);
  // The pidfd becomes readable when the leader exits, which gives the group three seconds after
  // SIGTERM. Only if the leader has not exited by then does the whole group get SIGKILL.
  pollfd done{pidfd, POLLIN, 0};
  if (::poll(&done, 1, 3000) <= 0) {
    ::kill(-group, SIGKILL);
  }
  ::waitpid(group, nullptr, 0);
}

// Each inherited entry is dropped when an addition starts with its name, where the name includes
// the '='. So "LANG=C" replaces an inherited "LANG=en", and "LANG=" never matches "LANGUAGE=".
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& additions) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const std::string& addition : additions) {
      replaced = replaced || addition.rfind(name, 0) == 0;
    }
    if (!replaced) {
      merged.push_back(text);
    }
  }
  merged.insert(merged.end(), additions.begin(), additions.end());
  return merged;
}

}  // namespace

void installStopHandlers() {
  // Value-initialised, so sa_flags is 0 without SA_RESTART, and a signal ends a blocking poll
  // early so the loop can check stopRequested.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
}

// A name containing a slash is checked as given. Otherwise each PATH folder is tried in order, and
// the first executable regular file wins. An unset PATH falls back to three standard folders.
std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets an empty last entry be tried, as after a trailing colon in "/bin:". An empty entry
  // means the current folder. Then end + 1 passes the size and ends the loop.
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) {
      end = folders.size();
    }
    std::string folder = folders.substr(start, end - start);
    if (folder.empty()) {
      folder = ".";
    }
    const std::string candidate = folder + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

Status runProgram(const ProgramRun& run) {
  if (run.arguments.empty()) {
    return Status::failure("no program to run");
  }
  const std::string& program = run.arguments[0];
  // The arguments are copied because argv needs mutable char pointers, and these copies must stay
  // alive until posix_spawn returns.
  std::vector<std::string> arguments = run.arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment = mergedEnvironment(run.environment);
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, run.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added. The dup2 therefore copies the descriptor 2 just
  // opened on outputFile, and both streams share one file and offset.
  if (run.standardOutput.empty()) {
    ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  } else {
    // A converter that writes its result to standard output keeps its messages apart.
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, run.standardOutput.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Our stop handlers and any blocked signals are ours; the converter starts clean, in a
  // group of its own so that it can be ended with everything it started.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    sigaddset(&defaults, signal);
  }
  ::posix_spawnattr_setsigmask(&attributes, &empty);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int error =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    return Status::failure("cannot start " + program + ": " + std::strerror(error));
  }

  // Called through syscall directly. If it fails, the group is killed and the child reaped, so no
  // zombie remains.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const Status failed = Status::failure(platform::errnoText("cannot watch " + program));
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return failed;
  }
  // steady_clock keeps the limit unaffected by changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + run.timeLimit;
  for (;;) {
    if (stopRequested) {
      endGroup(pid, pidfd);
      ::close(pidfd);
      return Status::failure("stopped while " + program + " was running");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      endGroup(pid, pidfd);
      ::close(pidfd);
      return Status::failure(program + " did not finish within " +
                             std::to_string(run.timeLimit.count()) + " seconds");
    }
    // A signal interrupts the wait; the short slice covers one that lands just before it.
    pollfd done{pidfd, POLLIN, 0};
    // Each wait lasts the time left or 250 ms, whichever is less. With 100 ms left it waits 100
    // ms; otherwise the stop flag is checked at least four times a second.
    const int ready = ::poll(&done, 1, static_cast<int>(std::min<long long>(left.count(), 250)));
    if (ready > 0) {
      break;
    }
  }
  ::close(pidfd);
  // Helpers that outlive the converter would keep using our temporary folder. The group
  // cannot be another one yet: its leader is not reaped.
  ::kill(-pid, SIGKILL);
  int status = 0;
  // EINTR is retried, so a stop signal arriving now does not lose the exit status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Status::failure(platform::errnoText("cannot wait for " + program));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return Status::success();
  }
  // A normal exit with a nonzero code falls through to the last return.
  if (WIFSIGNALED(status)) {
    return Status::failure(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return Status::failure(program + " failed with exit status " +
                         std::to_string(WEXITSTATUS(status)));
}

}  // namespace faxprint
