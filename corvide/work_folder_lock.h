#pragma once

#include <sys/types.h>

#include <string>

// One Corvide per work folder: two servers scanning one folder could send a job twice. The
// server holds a lock on the file ".corvide.lock" in its work folder for as long as it serves
// that folder; the file names the holder's process. The lock is an open-file-description
// lock, so the kernel drops it when the server ends, however it ends, and programs the server
// starts never inherit it.
class WorkFolderLock {
 public:
  static constexpr const char* kFileName = ".corvide.lock";

  enum class State {
    Held,     // this server holds the folder's lock
    Busy,     // another server holds it
    Missing,  // the folder does not exist
    Failed,   // the lock file could not be made or locked
  };

  WorkFolderLock() = default;
  WorkFolderLock(WorkFolderLock&& other) noexcept;
  WorkFolderLock& operator=(WorkFolderLock&& other) noexcept;
  WorkFolderLock(const WorkFolderLock&) = delete;
  WorkFolderLock& operator=(const WorkFolderLock&) = delete;
  ~WorkFolderLock();

  // Locks folder (with a trailing delimiter), letting go of any folder held before. Holding
  // it already is cheap to confirm: one stat of the lock file.
  State acquire(const std::string& folder);
  void release();

  // True while the lock file this server locked is still the one in the folder (somebody
  // could have removed or replaced it).
  bool holds(const std::string& folder) const;
  // After Busy: the holder's process id as its lock file names it (0 when unknown).
  pid_t holder() const { return holder_; }
  // After Failed: why.
  const std::string& problem() const { return problem_; }

  // "Another Corvide (process 12) already serves the work folder /w/" and the like.
  std::string describe(State state, const std::string& folder) const;

 private:
  int fd_ = -1;
  std::string folder_;
  pid_t holder_ = 0;
  std::string problem_;
};
