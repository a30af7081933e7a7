/*
 * Starts programs and opens documents by spawning them directly, never through a shell.
 * checkStartable validates the path and arguments first. spawnWithArgument builds a two-word argv
 * and applies SpawnSetup and the filtered child environment; a detached thread then waits for each
 * started child. openDocument uses posix_spawnp so that xdg-open is looked up on PATH.
 */
#include "platform/shell.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/service_manager.h"
#include "platform/spawn_setup.h"

extern char** environ;

namespace platform {

Status checkStartable(const std::string& program, const std::string& argument) {
  return checkStartable(std::vector<std::string>{program, argument});
}

Status checkStartable(const std::vector<std::string>& arguments) {
  const std::string program = arguments.empty() ? std::string() : arguments.front();
  const std::string what = "cannot start " + program;
  // Only an absolute path passes, so no PATH search decides which program runs; an empty argument
  // list gives an empty program and fails here.
  if (program.empty() || program.front() != '/') {
    return Status::failure(what + ": not an absolute path");
  }
  for (const std::string& argument : arguments) {
    // A C string ends at its first NUL, so such an argument would reach the program cut short.
    if (argument.find('\0') != std::string::npos) {
      return Status::failure(what + ": a NUL byte cannot be passed to a program");
    }
  }
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) {
    return Status::failure(errnoText(what));
  }
  // stat follows symbolic links, so a link to an executable regular file passes; access checks
  // execute permission for the real user.
  if (!S_ISREG(info.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    return Status::failure(what + ": not an executable file");
  }
  return Status::success();
}

namespace {

// Waits for the child in the background so it never stays a zombie. A thread per child
// rather than SIGCHLD=SIG_IGN, which would break every other waitpid in the process.
void reapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      // Retries only on EINTR; any other failure ends the thread.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "cannot watch child process %d: %s\n", static_cast<int>(pid),
                 error.what());
  }
}

using SpawnFunction = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                              const posix_spawnattr_t*, char* const[], char* const[]);

// Spawns file with argv = {file, argument}; 0 or the error number.
int spawnWithArgument(SpawnFunction spawn, const std::string& file, const std::string& argument) {
  // Copies, because argv must be non-const char* and must outlive the spawn call.
  std::string argv0 = file;
  std::string argv1 = argument;
  char* argv[] = {argv0.data(), argv1.data(), nullptr};
  const SpawnSetup setup;
  pid_t pid = 0;
  // The vector must stay alive until spawn returns, since its data() is the child's environment.
  std::vector<char*> children = service::environmentForChildren();
  const int error = spawn(&pid, file.c_str(), setup.actions(), setup.attr(), argv, children.data());
  if (error == 0) {
    reapInBackground(pid);
  }
  return error;
}

}  // namespace

Status PosixShell::startProgram(const std::string& program, const std::string& argument) {
  const std::string what = "cannot start " + program;
  if (Status startable = checkStartable(program, argument); !startable) {
    return startable;
  }
  const int error = spawnWithArgument(::posix_spawn, program, argument);
  if (error != 0) {
    return Status::failure(what + ": " + std::strerror(error));
  }
  return Status::success();
}

Status PosixShell::openDocument(const std::string& target) {
  const std::string what = "cannot open " + target;
  if (target.empty()) {
    return Status::failure("cannot open a document: no document given");
  }
  if (target.find('\0') != std::string::npos) {
    return Status::failure(what + ": a NUL byte cannot be passed to a program");
  }
  const int error = spawnWithArgument(::posix_spawnp, "xdg-open", target);
  // posix_spawnp reports ENOENT when no folder on PATH holds xdg-open.
  if (error == ENOENT) {
    return Status::failure(what + ": xdg-open was not found (is xdg-utils installed?)");
  }
  if (error != 0) {
    return Status::failure(what + ": cannot start xdg-open: " + std::strerror(error));
  }
  return Status::success();
}

}  // namespace platform
