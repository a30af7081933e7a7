/*
 * Keeps one server per work folder by holding an open-file-description write lock on a lock file
 * inside the folder and writing the server's process id into that file. acquire first asks holds
 * whether the current lock still applies; otherwise it releases, opens or recreates the file, and
 * tries the lock without waiting. On Busy it reads the holder's id from the file, and on Failed it
 * records the reason; describe turns a State into a message using these. The open descriptor is
 * the lock: release and the destructor close it, and moves hand it over.
 */
#include "corvide/work_folder_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The process id a lock file names; 0 when it names none.
pid_t readHolder(int fd) {
  // The buffer is zeroed and the read takes at most 31 bytes, so strtol always sees a terminated
  // string.
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) {
    return 0;
  }
  const long pid = std::strtol(text, nullptr, 10);
  // Text that is not a number, or is zero or negative, all comes out as 0, the one "unknown"
  // value.
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

WorkFolderLock::WorkFolderLock(WorkFolderLock&& other) noexcept
    : fd_(other.fd_), folder_(std::move(other.folder_)), holder_(other.holder_) {
  // With -1 the moved-from object holds nothing, so its destructor closes no descriptor.
  other.fd_ = -1;
}

WorkFolderLock& WorkFolderLock::operator=(WorkFolderLock&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed, dropping its lock, before the other object's descriptor is
    // taken over.
    release();
    fd_ = other.fd_;
    folder_ = std::move(other.folder_);
    holder_ = other.holder_;
    other.fd_ = -1;
  }
  return *this;
}

WorkFolderLock::~WorkFolderLock() {
  release();
}

void WorkFolderLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // With folder_ cleared, holds is false until a later acquire succeeds.
  folder_.clear();
}

bool WorkFolderLock::holds(const std::string& folder) const {
  if (fd_ < 0 || folder != folder_) {
    return false;
  }
  struct stat held {
  }, named{};
  // lstat does not follow a link, so a link put in the lock file's place counts as a different
  // file. The folder must end in its delimiter: "/w/" + ".corvide.lock".
  return ::fstat(fd_, &held) == 0 && ::lstat((folder + kFileName).c_str(), &named) == 0 &&
         sameFile(held, named);
}

WorkFolderLock::State WorkFolderLock::acquire(const std::string& folder) {
  if (holds(folder)) {
    return State::Held;
  }
  // A lock whose file was removed or replaced is dropped here rather than kept next to the new
  // one.
  release();
  holder_ = 0;
  problem_.clear();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return State::Missing;
  }
  const std::string path = folder + kFileName;
  // Never through a link, never blocking on a FIFO: whatever else lies in the lock file's
  // place is no lock of ours and is replaced.
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0600);
  // A non-regular file that did open is closed and reported as ELOOP, so the next step removes it
  // like a link.
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = ELOOP;
  }
  // ENXIO is what a FIFO with no reader gives to a non-blocking write open, and EISDIR is what a
  // directory gives; lstat confirms the entry is not a regular file before it is removed.
  if (fd < 0 && (errno == ELOOP || errno == ENXIO || errno == EISDIR) &&
      ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // rmdir fails on a non-empty directory, which leaves fd at -1 and ends in Failed.
    if (S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) == 0 : ::unlink(path.c_str()) == 0) {
      // O_EXCL makes this open fail if something else took the name since the removal.
      fd = ::open(path.c_str(), kFlags | O_EXCL, 0600);
    }
  }
  if (fd < 0) {
    problem_ = "cannot open " + path + ": " + std::strerror(errno);
    return State::Failed;
  }
  // l_start and l_len stay zero, so the write lock covers the whole file.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int error = errno;
    if (error == EAGAIN || error == EACCES) {
      // The id is read while the descriptor is still open.
      holder_ = readHolder(fd);
      ::close(fd);
      return State::Busy;
    }
    ::close(fd);
    problem_ = "cannot lock " + path + ": " + std::strerror(error);
    return State::Failed;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first leaves only this server's id in the file.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the process id; only the message of a second server lacks it.
  }
  fd_ = fd;
  folder_ = folder;
  return State::Held;
}

std::string WorkFolderLock::describe(State state, const std::string& folder) const {
  switch (state) {
    case State::Held:
      return "Serving the work folder " + folder;
    case State::Busy:
      // holder_ comes from the latest acquire, so it is meaningful only after that acquire
      // returned Busy.
      return "Another Corvide" +
             (holder_ > 0 ? " (process " + std::to_string(holder_) + ")" : std::string()) +
             " already serves the work folder " + folder;
    case State::Missing:
      return "The work folder " + folder + " does not exist";
    case State::Failed:
      return "The work folder " + folder + " cannot be locked: " + problem_;
  }
  // Reached only for a value outside the enumeration, which gives an empty message.
  return {};
}
