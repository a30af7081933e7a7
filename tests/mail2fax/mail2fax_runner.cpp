/*
 * Runs the built mail2fax in a forked child and returns its exit status and captured output. The
 * child gets the arguments, the test's environment with the given names overridden, and standard
 * input from a temporary file or a pipe. Its standard output and error go to files in a temporary
 * folder, which are read back once the child has exited. For a pipe, a second thread writes the
 * message while the parent polls the child every 5 ms for up to a minute. Every descriptor is
 * opened close-on-exec, so only those duplicated onto 0 to 2 reach the program.
 */
#include "tests/mail2fax/mail2fax_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace mail2faxtest {
namespace {

// Keeps each inherited entry whose name (the text before the first '=') is not among the extras,
// then appends the extras, so an extra overrides: inherited PATH=/bin with extra PATH=/x leaves
// only PATH=/x.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (extra.count(text.substr(0, text.find('='))) == 0) {
      result.push_back(text);
    }
  }
  for (const auto& [name, value] : extra) {
    result.push_back(name + "=" + value);
  }
  return result;
}

// The pointers point into the strings' own buffers, so the strings must stay alive and unchanged
// until execve; the closing null ends the list as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

// Writes the message (and filler after it when endless) until done or the reader has gone.
std::uint64_t feed(int fd, const std::string& message, bool endless) {
  std::uint64_t written = 0;
  const std::string filler(64 * 1024, 'x');
  std::string_view rest = message;
  for (;;) {
    if (rest.empty()) {
      if (!endless) {
        break;
      }
      rest = filler;
    }
    const ssize_t done = ::write(fd, rest.data(), rest.size());
    if (done < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // EPIPE: the program stopped reading
    }
    written += static_cast<std::uint64_t>(done);
    // The pipe may accept only part of the view; only the unwritten rest is sent again.
    rest.remove_prefix(static_cast<std::size_t>(done));
  }
  ::close(fd);
  return written;
}

}  // namespace

Delivery runMail2fax(const std::vector<std::string>& arguments, const std::string& message,
                     const Options& options) {
  // A write to a program that has stopped reading must fail, not end the test.
  static const bool ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  testsupport::TempDir dir;
  std::vector<std::string> argv{std::string(GATEWAY_BIN_DIR) + "/mail2fax"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = environmentWith(options.environment);
  std::vector<char*> argPointers = pointers(argv);
  std::vector<char*> envPointers = pointers(envp);

  int input = -1;
  int writeEnd = -1;
  if (options.feed == Feed::File) {
    testsupport::writeText(dir.file("message"), message);
    input = ::open(dir.file("message").c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    int ends[2];
    // Close-on-exec keeps the write end out of the program; if the child held it, the pipe would
    // never reach end of file.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make a pipe");
    }
    input = ends[0];
    writeEnd = ends[1];
  }
  const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int err = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  // Exit codes 126 and 127 mark a failed drop of rights or a failed execve, and they show up as
  // the status. Groups are changed before the user, because after setuid the process can no longer
  // change them.
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (options.asNobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(126);
    }
    ::dup2(input, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argPointers[0], argPointers.data(), envPointers.data());
    ::_exit(127);
  }
  ::close(input);
  ::close(out);
  ::close(err);
  Delivery run;
  std::thread feeder;
  if (writeEnd >= 0) {
    feeder =
        std::thread([&] { run.bytesFed = feed(writeEnd, message, options.feed == Feed::Endless); });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A program ended by a signal reports 128 plus the signal number, so signal 11 gives 139.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // On timeout the child is killed and reaped, but run.status keeps its -1.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The join has to come before the return, because the thread writes bytesFed through a reference
  // to run.
  if (feeder.joinable()) {
    feeder.join();
  }
  run.out = testsupport::readText(dir.file("out"));
  run.err = testsupport::readText(dir.file("err"));
  return run;
}

}  // namespace mail2faxtest
