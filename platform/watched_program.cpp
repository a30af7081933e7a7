#include "platform/watched_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/service_manager.h"
#include "platform/spawn_setup.h"

extern char** environ;

namespace platform {
namespace {

constexpr int kExitPollMs = 100;
// A converter that writes megabytes of complaints is not read to the end for one line.
constexpr std::size_t kMaxLineLength = 4096;

int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The parent of a process from /proc; 0 when it cannot be read.
pid_t parentOf(pid_t process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string text;
  std::getline(stat, text);
  // "pid (name) state ppid ...": the name may hold blanks and parentheses, so read after
  // the last closing one.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long parent = 0;
  rest >> state >> parent;
  return rest ? static_cast<pid_t>(parent) : 0;
}

}  // namespace

bool processDescendsFrom(pid_t process, pid_t ancestor) {
  if (process <= 0 || ancestor <= 0) {
    return false;
  }
  // A chain longer than this is no converter's.
  for (int depth = 0; depth < 64 && process > 1; ++depth) {
    if (process == ancestor) {
      return true;
    }
    process = parentOf(process);
  }
  return false;
}

WatchedProgram::WatchedProgram() {
  exitPoll_.setInterval(kExitPollMs);
  QObject::connect(&exitPoll_, &QTimer::timeout, [this] { checkExit(); });
  killTimer_.setSingleShot(true);
  QObject::connect(&killTimer_, &QTimer::timeout, [this] {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
    }
  });
}

WatchedProgram::~WatchedProgram() {
  abandon();
}

Status WatchedProgram::start(const std::string& program, const std::string& argument, Line onLine,
                             Ended onEnded) {
  return start(std::vector<std::string>{program, argument}, std::move(onLine), std::move(onEnded));
}

Status WatchedProgram::start(const std::vector<std::string>& arguments, Line onLine,
                             Ended onEnded) {
  const std::string program = arguments.empty() ? std::string() : arguments.front();
  const std::string what = "cannot start " + program;
  if (running()) {
    return Status::failure(what + ": a program is still running");
  }
  if (Status startable = checkStartable(arguments); !startable) {
    return startable;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return Status::failure(errnoText(what + ": no pipe for its messages"));
  }
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& copy : copies) {
    argv.push_back(copy.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  int error = 0;
  {
    const SpawnSetup setup(pipeFds[1], true);
    std::vector<char*> children = service::environmentForChildren();
    error = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                          children.data());
  }
  ::close(pipeFds[1]);
  if (error != 0) {
    ::close(pipeFds[0]);
    return Status::failure(what + ": " + std::strerror(error));
  }
  pid_ = pid;
  errorFd_ = pipeFds[0];
  ::fcntl(errorFd_, F_SETFL, ::fcntl(errorFd_, F_GETFL) | O_NONBLOCK);
  partialLine_.clear();
  lastLine_.clear();
  onLine_ = std::move(onLine);
  onEnded_ = std::move(onEnded);
  errorNotifier_ = std::make_unique<QSocketNotifier>(errorFd_, QSocketNotifier::Read);
  QObject::connect(errorNotifier_.get(), &QSocketNotifier::activated, [this] { readError(); });
  exitFd_ = openProcessDescriptor(pid_);
  if (exitFd_ >= 0) {
    exitNotifier_ = std::make_unique<QSocketNotifier>(exitFd_, QSocketNotifier::Read);
    QObject::connect(exitNotifier_.get(), &QSocketNotifier::activated, [this] { checkExit(); });
  } else {
    exitPoll_.start();
  }
  return Status::success();
}

void WatchedProgram::readError() {
  if (errorFd_ < 0) {
    return;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(errorFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        // Everybody holding the pipe is done with it.
        errorNotifier_.reset();
        ::close(errorFd_);
        errorFd_ = -1;
      }
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\n' || c == '\r') {
        if (!partialLine_.empty()) {
          lastLine_ = partialLine_;
          if (onLine_) {
            onLine_(partialLine_);
          }
          partialLine_.clear();
        }
      } else if (partialLine_.size() < kMaxLineLength) {
        partialLine_ += c;
      }
    }
  }
}

void WatchedProgram::checkExit() {
  if (pid_ <= 0) {
    return;
  }
  // Looked at without reaping first: while the ended program is not reaped its process
  // group cannot be reused, so helpers it left behind can be stopped safely.
  siginfo_t info{};
  int looked = 0;
  do {
    looked = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (looked < 0 && errno == EINTR);
  if (looked == 0 && info.si_pid == 0) {
    return;  // still running
  }
  // A stopped program's helpers had their polite signal with it.
  ::kill(-pid_, stopping_ ? SIGKILL : SIGTERM);
  stopping_ = false;
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  const int exitCode = done < 0              ? 255
                       : WIFEXITED(status)   ? WEXITSTATUS(status)
                       : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                             : 255;
  finish(exitCode);
}

void WatchedProgram::finish(int exitCode) {
  // What the program wrote before it ended is in the pipe already; helpers it left
  // behind may hold the pipe open, so read what is there and stop listening.
  readError();
  if (!partialLine_.empty()) {
    lastLine_ = partialLine_;
    if (onLine_) {
      onLine_(partialLine_);
    }
    partialLine_.clear();
  }
  pid_ = -1;
  closeWatch();
  Ended ended = std::move(onEnded_);
  onEnded_ = nullptr;
  onLine_ = nullptr;
  if (ended) {
    ended(exitCode, lastLine_);
  }
}

void WatchedProgram::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) {
    return;
  }
  stopping_ = true;
  ::kill(-pid_, SIGTERM);
  killTimer_.start(static_cast<int>(grace.count()));
}

void WatchedProgram::abandon() {
  onEnded_ = nullptr;
  onLine_ = nullptr;
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  closeWatch();
}

void WatchedProgram::closeWatch() {
  exitPoll_.stop();
  killTimer_.stop();
  exitNotifier_.reset();
  errorNotifier_.reset();
  for (int* fd : {&exitFd_, &errorFd_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

}  // namespace platform
