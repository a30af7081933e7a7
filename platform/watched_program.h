#pragma once

#include <sys/types.h>

#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform {

// A program started with its arguments (no shell), in a process group of its own, whose
// standard error is read through a pipe. The caller learns each line it writes there and
// how it ended; it can stop the program together with everything the program started.
// Notifications arrive on the caller's Qt event loop.
class WatchedProgram {
 public:
  // exitCode: the exit status, or 128 + the signal that ended it. lastLine: the last
  // non-empty line written to standard error (empty when none).
  using Ended = std::function<void(int exitCode, const std::string& lastLine)>;
  using Line = std::function<void(const std::string& line)>;

  WatchedProgram();
  ~WatchedProgram();
  WatchedProgram(const WatchedProgram&) = delete;
  WatchedProgram& operator=(const WatchedProgram&) = delete;

  // Fails (and nothing runs) when a program is still running or cannot be started.
  Status start(const std::string& program, const std::string& argument, Line onLine, Ended onEnded);
  // arguments: the program (an absolute path), then what it is given, each passed as it is.
  Status start(const std::vector<std::string>& arguments, Line onLine, Ended onEnded);
  bool running() const { return pid_ > 0; }
  // The running program's process id; 0 when none runs.
  pid_t pid() const { return pid_ > 0 ? pid_ : 0; }

  // TERM to the program's whole process group, KILL after the grace time if it is still
  // there. The end is reported as usual.
  void stop(std::chrono::milliseconds grace);
  // Forgets the program: no more notifications (it is stopped first when still running).
  void abandon();

 private:
  void readError();
  void checkExit();
  void finish(int exitCode);
  void closeWatch();

  pid_t pid_ = -1;
  int errorFd_ = -1;
  int exitFd_ = -1;  // a process descriptor that turns readable when the program ends
  std::unique_ptr<QSocketNotifier> errorNotifier_;
  std::unique_ptr<QSocketNotifier> exitNotifier_;
  QTimer exitPoll_;  // where process descriptors are missing
  QTimer killTimer_;
  bool stopping_ = false;
  std::string partialLine_;
  std::string lastLine_;
  Line onLine_;
  Ended onEnded_;
};

// True when process is ancestor itself or was started, directly or further down, by it
// (the chain of parents as the kernel reports it now).
bool processDescendsFrom(pid_t process, pid_t ancestor);

}  // namespace platform
