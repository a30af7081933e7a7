#include "tools/installed/faxprint/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

extern char** environ;

namespace faxprint {

using platform::Status;

volatile std::sig_atomic_t stopRequested = 0;

namespace {

void onStopSignal(int) {
  stopRequested = 1;
}

constexpr long kMaxLimitSeconds = 86400;
// The CPU time past the soft limit a converter that takes SIGXCPU may still use.
constexpr rlim_t kCpuGraceSeconds = 5;

// The whole process group of a converter: office suites start helpers of their own.
void endGroup(pid_t group, int pidfd) {
  ::kill(-group, SIGTERM);
  pollfd done{pidfd, POLLIN, 0};
  ::poll(&done, 1, 3000);
  // Helpers that ignore the polite signal go with the leader, whose group stays ours
  // until it is reaped.
  ::kill(-group, SIGKILL);
  ::waitpid(group, nullptr, 0);
}

struct ChildSetup {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* outputFile = nullptr;
  const char* standardOutput = nullptr;  // nullptr: standard output joins the output file
  rlim_t cpuSeconds = 0;
  rlim_t fileSize = RLIM_INFINITY;
  int reportFd = -1;  // gets errno when the program cannot be started
};

// Tells the parent why the program could not be started, and ends the child.
[[noreturn]] void failChild(int reportFd) {
  const int error = errno;
  (void)!::write(reportFd, &error, sizeof error);
  ::_exit(127);
}

// In the forked child: only system calls until exec.
[[noreturn]] void startChild(const ChildSetup& setup) {
  const auto fail = [&] { failChild(setup.reportFd); };
  // Our stop handlers and any blocked signals are ours; the converter starts clean, in a
  // group of its own so that it can be ended with everything it started.
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ}) {
    ::signal(signal, SIG_DFL);
  }
  if (::setpgid(0, 0) != 0) {
    fail();
  }
  // Its CPU time is bounded by the kernel, which also bounds every program it starts; one
  // ended for it leaves no core file behind.
  const rlimit cpu{setup.cpuSeconds, setup.cpuSeconds + kCpuGraceSeconds};
  const rlimit noCore{0, 0};
  const rlimit fileSize{setup.fileSize, setup.fileSize};
  if (::setrlimit(RLIMIT_CPU, &cpu) != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0 ||
      (setup.fileSize != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)) {
    fail();
  }
  // Opened close-on-exec; only the copies on 0, 1 and 2 reach the program.
  const auto place = [&](int fd, int target) {
    if (fd < 0 || (fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target)) < 0) {
      fail();
    }
  };
  const int output = ::open(setup.outputFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  place(::open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
  place(output, STDERR_FILENO);
  // A converter that writes its result to standard output keeps its messages apart.
  place(setup.standardOutput == nullptr
            ? output
            : ::open(setup.standardOutput, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
        STDOUT_FILENO);
  ::execve(setup.program, setup.argv, setup.envp);
  failChild(setup.reportFd);
}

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
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
}

std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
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

Status limitsFromEnvironment(Limits defaults, Limits& limits) {
  limits = defaults;
  const struct {
    const char* name;
    std::chrono::seconds& value;
  } overrides[] = {{kCpuSecondsVariable, limits.cpu}, {kWallSecondsVariable, limits.wall}};
  for (const auto& entry : overrides) {
    const char* text = std::getenv(entry.name);
    if (text == nullptr || *text == '\0') {
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || value < 1 || value > kMaxLimitSeconds) {
      return Status::failure(std::string(entry.name) + "=\"" + text +
                             "\" is no whole number of seconds from 1 to " +
                             std::to_string(kMaxLimitSeconds));
    }
    entry.value = std::chrono::seconds(value);
  }
  return Status::success();
}

RunResult runProgram(const ProgramRun& run) {
  if (run.arguments.empty()) {
    return {Status::failure("no program to run")};
  }
  const std::string& program = run.arguments[0];
  const std::string name = platform::paths::extractFileName(program);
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
  // Everything the child needs is made before it exists: between fork and exec it may only
  // make system calls.
  ChildSetup setup;
  setup.program = program.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.outputFile = run.outputFile.c_str();
  setup.standardOutput = run.standardOutput.empty() ? nullptr : run.standardOutput.c_str();
  setup.cpuSeconds = static_cast<rlim_t>(run.limits.cpu.count());
  if (run.fileSizeLimit != 0) {
    setup.fileSize = static_cast<rlim_t>(run.fileSizeLimit);
  }

  int reportFds[2];
  if (::pipe2(reportFds, O_CLOEXEC) != 0) {
    return {Status::failure(platform::errnoText("cannot start " + program))};
  }
  setup.reportFd = reportFds[1];
  const pid_t pid = ::fork();
  if (pid == 0) {
    startChild(setup);
  }
  ::close(reportFds[1]);
  if (pid < 0) {
    ::close(reportFds[0]);
    return {Status::failure(platform::errnoText("cannot start " + program))};
  }
  // Set here as well, so the group exists whichever of the two runs first.
  ::setpgid(pid, pid);
  int childError = 0;
  ssize_t got = 0;
  do {
    got = ::read(reportFds[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  ::close(reportFds[0]);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    ::waitpid(pid, nullptr, 0);
    return {Status::failure("cannot start " + program + ": " + std::strerror(childError))};
  }

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const Status failed = Status::failure(platform::errnoText("cannot watch " + program));
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return {failed};
  }
  const auto deadline = std::chrono::steady_clock::now() + run.limits.wall;
  for (;;) {
    if (stopRequested) {
      endGroup(pid, pidfd);
      ::close(pidfd);
      return {Status::failure("stopped while " + program + " was running")};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      endGroup(pid, pidfd);
      ::close(pidfd);
      return {Status::failure(name + " was stopped at its wall time limit of " +
                              std::to_string(run.limits.wall.count()) + " seconds (" +
                              kWallSecondsVariable + ")"),
              true};
    }
    // A signal interrupts the wait; the short slice covers one that lands just before it.
    pollfd done{pidfd, POLLIN, 0};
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
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      return {Status::failure(platform::errnoText("cannot wait for " + program))};
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {Status::success()};
  }
  // Past the soft limit the kernel sends SIGXCPU, past the hard one SIGKILL; a shell in
  // between reports its child's signal as 128 + the signal.
  const long usedSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec;
  const bool cpuSpent =
      (WIFSIGNALED(status) &&
       (WTERMSIG(status) == SIGXCPU ||
        (WTERMSIG(status) == SIGKILL && usedSeconds >= run.limits.cpu.count()))) ||
      (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGXCPU);
  if (cpuSpent) {
    return {Status::failure(name + " was stopped at its CPU time limit of " +
                            std::to_string(run.limits.cpu.count()) + " seconds (" +
                            kCpuSecondsVariable + ")"),
            true};
  }
  if ((WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) ||
      (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGXFSZ)) {
    return {Status::failure(name + " was stopped at its output size limit of " +
                            std::to_string(run.fileSizeLimit >> 20) + " MiB"),
            true};
  }
  if (WIFSIGNALED(status)) {
    return {Status::failure(program + " was ended by signal " + std::to_string(WTERMSIG(status)))};
  }
  return {
      Status::failure(program + " failed with exit status " + std::to_string(WEXITSTATUS(status)))};
}

}  // namespace faxprint
