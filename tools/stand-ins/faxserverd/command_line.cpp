#include "tools/stand-ins/faxserverd/command_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/json_text.h"
#include "faxpages/tiff/tiff_f.h"
#include "platform/files.h"
#include "tools/stand-ins/faxserverd/outbox.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Longer lines from the program keep their first bytes.
constexpr std::size_t kMaxLine = 512;
// How long a program has to end after SIGTERM before it is killed.
constexpr std::chrono::milliseconds kTermGrace{1000};
// Output still in the pipes once the program ended, read before they are closed.
constexpr std::chrono::milliseconds kDrainTime{200};

// A fax number reaches the program as an argument: one that could pass for an option or
// carries control characters is not handed on.
bool fitForArgument(const std::string& number) {
  if (number.empty() || number[0] == '-') {
    return false;
  }
  for (const char c : number) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

// Splits what arrives on one pipe into lines.
struct LineReader {
  int fd = -1;
  std::string partial;
  bool cut = false;  // the current line outgrew kMaxLine

  // Reads what is there; each complete line goes to take. False at the end of the stream.
  template <typename Take>
  bool read(Take&& take) {
    char block[4096];
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
      if (!partial.empty()) {
        take(partial);
      }
      partial.clear();
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (block[i] == '\n') {
        take(partial);
        partial.clear();
        cut = false;
      } else if (partial.size() < kMaxLine) {
        partial += block[i];
      } else {
        cut = true;
      }
    }
    return true;
  }
};

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

class CommandLine final : public FaxLine {
 public:
  explicit CommandLine(CommandOptions options) : options_(std::move(options)) {}
  void transmit(const LineJob& job, CallProgress& progress) override;
  void hangUpAll() override;

 private:
  struct Run {
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
    bool stopped = false;  // cut at the call-time limit
    std::string lastError;
  };
  platform::Status start(const std::string& tiff, const std::string& number, Run& run,
                         LineReader& out, LineReader& err);
  void follow(Run& run, LineReader& out, LineReader& err, CallProgress& progress);
  void stopGroup(Run& run);
  bool hangingUp() {
    std::lock_guard lock(mutex_);
    return hangingUp_;
  }

  CommandOptions options_;
  std::mutex mutex_;
  std::set<pid_t> running_;
  bool hangingUp_ = false;
};

platform::Status CommandLine::start(const std::string& tiff, const std::string& number, Run& run,
                                    LineReader& out, LineReader& err) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return platform::Status::failure(platform::errnoText("cannot make a pipe"));
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    const auto failure = platform::Status::failure(platform::errnoText("cannot make a pipe"));
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return failure;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so whatever it starts is stopped with it; the signals this server
  // ignores or blocks are the program's default again.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = options_.program;
  std::string tiffArgument = tiff;
  std::string numberArgument = number;
  char* argv[] = {program.data(), tiffArgument.data(), numberArgument.data(), nullptr};
  int error = 0;
  {
    // Registered before anyone can ask to hang up, so no program escapes the shutdown.
    std::lock_guard lock(mutex_);
    if (hangingUp_) {
      error = ECANCELED;
    } else {
      error = ::posix_spawnp(&run.pid, program.c_str(), &actions, &attributes, argv, environ);
      if (error == 0) {
        running_.insert(run.pid);
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  out.fd = outPipe[0];
  err.fd = errPipe[0];
  if (error != 0) {
    run.pid = -1;
    errno = error;
    return platform::Status::failure(platform::errnoText("cannot start " + options_.program));
  }
  return platform::Status::success();
}

void CommandLine::stopGroup(Run& run) {
  ::kill(-run.pid, SIGTERM);
  const auto deadline = Clock::now() + kTermGrace;
  while (Clock::now() < deadline) {
    if (::waitpid(run.pid, &run.status, WNOHANG) == run.pid) {
      run.ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What is left of the group does not get another chance.
  ::kill(-run.pid, SIGKILL);
  if (!run.ended && ::waitpid(run.pid, &run.status, 0) == run.pid) {
    run.ended = true;
  }
}

void CommandLine::follow(Run& run, LineReader& out, LineReader& err, CallProgress& progress) {
  const auto limit = std::chrono::duration<double>(options_.callLimitSeconds);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  const auto takeOut = [&](const std::string& line) {
    std::string status;
    if (commandStatusLine(line, status)) {
      progress.status(status);
    }
  };
  const auto takeErr = [&](const std::string& line) {
    if (std::string text = trimmed(line); !text.empty()) {
      run.lastError = std::move(text);
    }
  };
  bool outOpen = true;
  bool errOpen = true;
  std::optional<Clock::time_point> drainUntil;
  for (;;) {
    if (!run.ended && ::waitpid(run.pid, &run.status, WNOHANG) == run.pid) {
      run.ended = true;
      // Its last words may still be in the pipes; a program it left behind may keep them
      // open, so they are read a moment longer and then closed.
      drainUntil = Clock::now() + kDrainTime;
    }
    if (run.ended && ((!outOpen && !errOpen) || Clock::now() >= *drainUntil)) {
      return;
    }
    if (!run.ended && (Clock::now() >= deadline || hangingUp())) {
      run.stopped = Clock::now() >= deadline;
      stopGroup(run);
      return;
    }
    pollfd entries[2] = {{outOpen ? out.fd : -1, POLLIN, 0}, {errOpen ? err.fd : -1, POLLIN, 0}};
    // The program's end is noticed within this time; it is no signal that could be lost.
    ::poll(entries, 2, 50);
    if (outOpen && (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      outOpen = out.read(takeOut);
    }
    if (errOpen && (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      errOpen = err.read(takeErr);
    }
  }
}

void CommandLine::transmit(const LineJob& job, CallProgress& progress) {
  const auto started = Clock::now();
  std::string record = "{\"line\":\"command\",\"program\":" + jsonString(options_.program);
  const auto fail = [&](const std::string& text, const std::string& cause = {}) {
    progress.status("4806");
    progress.finish(
        {false, true, text, record + ",\"completionText\":" + jsonString(text) + "}", cause});
  };
  if (!fitForArgument(job.number)) {
    fail("the number \"" + job.number + "\" cannot be handed to a program");
    return;
  }
  const std::string tiff = platform::files::hiddenTempName(job.workDir, "line") + ".tif";
  int pages = 0;
  // A fax that no line can carry is refused before anything is dialled.
  if (const platform::Status converted = apfToTiffF(job.apfPath, tiff, pages); !converted) {
    ::unlink(tiff.c_str());
    fail("the fax cannot be sent: " + converted.message());
    return;
  }
  record += ",\"pages\":" + std::to_string(pages);
  Run run;
  LineReader out;
  LineReader err;
  const platform::Status startedProgram = start(tiff, job.number, run, out, err);
  if (startedProgram) {
    follow(run, out, err, progress);
    std::lock_guard lock(mutex_);
    running_.erase(run.pid);
  }
  for (const int fd : {out.fd, err.fd}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  ::unlink(tiff.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  record += std::string(",\"seconds\":") + elapsed;
  if (!startedProgram) {
    fail(startedProgram.message());
    return;
  }
  const bool exited = run.ended && WIFEXITED(run.status);
  if (exited) {
    record += ",\"exitStatus\":" + std::to_string(WEXITSTATUS(run.status));
  } else if (run.ended && WIFSIGNALED(run.status)) {
    record += ",\"signal\":" + std::to_string(WTERMSIG(run.status));
  }
  record += ",\"lastError\":" + jsonString(run.lastError);
  if (exited && WEXITSTATUS(run.status) == 0 && !run.stopped) {
    progress.finish({true, true, "OK", record + ",\"completionText\":\"OK\"}", {}});
    return;
  }
  std::string why;
  if (run.stopped) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.0f", options_.callLimitSeconds);
    why = "stopped at the call-time limit of " + std::string(limit) + " s";
  } else if (exited) {
    why = "exit status " + std::to_string(WEXITSTATUS(run.status));
  } else if (run.ended && WIFSIGNALED(run.status)) {
    why = "ended by signal " + std::to_string(WTERMSIG(run.status));
  } else {
    why = "ended without a status";
  }
  if (hangingUp() && !run.stopped) {
    why += ", the server hung up";
  }
  // The program's own last words name the cause best; a call it overran, the limit.
  fail(run.lastError.empty() ? options_.program + ": " + why : run.lastError + " (" + why + ")",
       run.stopped             ? "call-time limit reached"
       : run.lastError.empty() ? "the sending program failed (" + why + ")"
                               : run.lastError);
}

void CommandLine::hangUpAll() {
  std::lock_guard lock(mutex_);
  hangingUp_ = true;
  for (const pid_t pid : running_) {
    ::kill(-pid, SIGTERM);
  }
}

}  // namespace

bool commandStatusLine(std::string_view line, std::string& status) {
  const std::string text = trimmed(line);
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::stoi(text);
  if (value > 100 && (value < 4801 || value > 4843)) {
    return false;
  }
  status = std::to_string(value);
  return true;
}

std::unique_ptr<FaxLine> makeCommandLine(const CommandOptions& options) {
  return std::make_unique<CommandLine>(options);
}
