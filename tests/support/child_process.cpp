/*
 * Starts programs with posix_spawn under the parent's environment plus overrides, sends their
 * stdout and stderr to one file, and tracks each one as a ChildProcess. waitForExit polls waitpid
 * and records in reaped_ that the child has been collected. The destructor reads that flag to
 * decide whether it still has to terminate and reap the child. runProgram ties these together: it
 * spawns into a temporary output file, waits up to a minute, then reads the file.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace testsupport {
namespace {

// Each name in extra replaces the inherited variable of that name and is appended after all kept
// entries, in the map's name order. An inherited entry without '=' has its whole text taken as the
// name.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (extra.count(name) == 0) {
      result.push_back(text);
    }
  }
  for (const auto& [name, value] : extra) {
    result.push_back(name + "=" + value);
  }
  return result;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, const std::string& output) {
  std::vector<std::string> env = mergedEnvironment(environment);
  // envp and argv point into env and args, so those vectors must stay alive until posix_spawn
  // below has returned.
  std::vector<char*> envp;
  for (std::string& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's fd 1 becomes the output file, truncated. fd 2 is then made a copy of it, so both
  // streams land in the same file in write order.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so program has to be a path to the executable.
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           const std::string& outputFile)
    : pid_(spawn(program, arguments, environment, outputFile)) {}

ChildProcess::~ChildProcess() {
  if (reaped_) {
    return;
  }
  ::kill(pid_, SIGTERM);
  // The child gets up to 10 s to end on SIGTERM. Only after that comes SIGKILL and a blocking
  // waitpid, so the destructor does not return with the child unreaped.
  if (!waitForExit(std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::signal(int number) const {
  ::kill(pid_, number);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG keeps each check from blocking, and the loop rechecks every 10 ms until the
    // deadline. A zero timeout therefore makes exactly one check.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // A death by signal is reported as 128 plus the signal number, as shells do. For example,
      // SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int runProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment, std::string* output) {
  TempDir dir;
  const std::string outputFile = dir.file("output");
  ChildProcess child(program, arguments, environment, outputFile);
  // A child still running after 60 s gives nullopt, hence -1. It is then terminated by
  // ChildProcess's destructor when this function returns.
  const auto status = child.waitForExit(std::chrono::seconds(60));
  if (output != nullptr) {
    *output = readText(outputFile);
  }
  return status.value_or(-1);
}

}  // namespace testsupport
