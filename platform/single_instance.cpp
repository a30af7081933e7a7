/*
 * Runs the two-lock election with flock on "lock.<escaped name>.start" and ".instance" files in
 * the runtime folder. hold takes the start lock with a bounded, growing wait and then tries the
 * instance lock without waiting. A winner keeps both locks until announced() drops the start lock;
 * a loser keeps neither. Moves and close() reset descriptors to -1, so the destructor never closes
 * one twice.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/winmsg_ipc.h"

namespace platform {
namespace {

int openLockFile(const std::string& path, std::string& problem) {
  // O_NOFOLLOW refuses a symbolic link in place of the lock file; O_CLOEXEC keeps the descriptor
  // out of started programs.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    problem = errnoText("cannot open the lock file " + path);
  }
  return fd;
}

bool tryLock(int fd) {
  int result;
  do {
    // LOCK_NB makes flock fail with EWOULDBLOCK instead of waiting while another process holds the
    // lock.
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

InstanceElection InstanceElection::hold(const std::string& name,
                                        std::chrono::milliseconds timeout) {
  InstanceElection election;
  std::string directory;
  if (auto found = ipc::runtimeDirectory(directory); !found) {
    election.problem_ = found.message();
    return election;
  }
  const std::string base = directory + "lock." + ipc::escapeNamePart(name);
  election.startFd_ = openLockFile(base + ".start", election.problem_);
  if (election.startFd_ < 0) {
    return election;
  }
  // The start lock is held for a moment only; a bounded wait with short naps costs nothing
  // and cannot hang on a holder that stopped.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto nap = std::chrono::milliseconds(1);
  while (!tryLock(election.startFd_)) {
    // errno is still the one tryLock left; anything but EWOULDBLOCK is a real failure, not a busy
    // lock.
    if (errno != EWOULDBLOCK) {
      election.problem_ = errnoText("cannot lock " + base + ".start");
      election.close();
      return election;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      election.problem_ = "another start of " + name + " holds its start lock too long";
      election.close();
      return election;
    }
    std::this_thread::sleep_for(nap);
    // Naps double up to a 20 ms cap: 1, 2, 4, 8, 16, 20, 20 ms.
    nap = std::min(nap * 2, std::chrono::milliseconds(20));
  }
  const int instanceFd = openLockFile(base + ".instance", election.problem_);
  if (instanceFd < 0) {
    election.close();
    return election;
  }
  // The instance lock is never waited for, because a winner holds it for its whole life.
  if (tryLock(instanceFd)) {
    election.instanceFd_ = instanceFd;
    return election;  // keeps the start lock until announced()
  }
  ::close(instanceFd);
  // Lost: the winner's window has been reachable since it let go of the start lock.
  ::close(std::exchange(election.startFd_, -1));
  // A loser comes back with an empty problem and won() false.
  return election;
}

InstanceElection::InstanceElection(InstanceElection&& other) noexcept
    : startFd_(std::exchange(other.startFd_, -1)),
      instanceFd_(std::exchange(other.instanceFd_, -1)),
      problem_(std::move(other.problem_)) {}

InstanceElection& InstanceElection::operator=(InstanceElection&& other) noexcept {
  if (this != &other) {
    // Closes this object's own descriptors before taking over the other's, so none leaks.
    close();
    startFd_ = std::exchange(other.startFd_, -1);
    instanceFd_ = std::exchange(other.instanceFd_, -1);
    problem_ = std::move(other.problem_);
  }
  return *this;
}

InstanceElection::~InstanceElection() {
  close();
}

void InstanceElection::announced() {
  if (startFd_ >= 0) {
    ::close(std::exchange(startFd_, -1));
  }
}

void InstanceElection::close() {
  if (startFd_ >= 0) {
    ::close(std::exchange(startFd_, -1));
  }
  if (instanceFd_ >= 0) {
    ::close(std::exchange(instanceFd_, -1));
  }
}

}  // namespace platform
