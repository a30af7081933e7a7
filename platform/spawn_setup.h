#pragma once

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/status.h"

namespace platform {

// Why program cannot be started with argument (not an absolute path to an executable
// regular file, a NUL byte); success when it can.
Status checkStartable(const std::string& program, const std::string& argument);
// The same for a program (the first word) with all its arguments.
Status checkStartable(const std::vector<std::string>& arguments);

// Spawn attributes that give the child a clean start: a thread of ours may block signals and
// SIGPIPE may be ignored for our sockets, but a started program expects the defaults.
class SpawnSetup {
 public:
  // stderrFd: becomes the child's standard error when not -1. ownProcessGroup: the child
  // leads a process group of its own, so it can be stopped with everything it started.
  explicit SpawnSetup(int stderrFd = -1, bool ownProcessGroup = false) {
    ready_ = ::posix_spawnattr_init(&attr_) == 0;
    if (!ready_) {
      return;
    }
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr_, &empty);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownProcessGroup) {
      ::posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attr_, flags);
    actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (actionsReady_ && stderrFd >= 0) {
      ::posix_spawn_file_actions_adddup2(&actions_, stderrFd, STDERR_FILENO);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors we forgot to mark close-on-exec (sockets, lock files) stay with us.
    if (actionsReady_) {
      ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    }
#endif
  }
  ~SpawnSetup() {
    if (actionsReady_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
    if (ready_) {
      ::posix_spawnattr_destroy(&attr_);
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawnattr_t* attr() const {
    return ready_ ? &attr_ : nullptr;
  }
  const posix_spawn_file_actions_t* actions() const {
    return actionsReady_ ? &actions_ : nullptr;
  }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool ready_ = false;
  bool actionsReady_ = false;
};

}  // namespace platform
