#include "platform/files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/paths.h"
#include "platform/write_all.h"

namespace platform::files {
namespace {

constexpr std::size_t kCopyBlock = 1024 * 1024;
// A file name component may hold at most 255 bytes; the hidden prefix and the random
// suffix take 8 of them.
constexpr std::size_t kMaxTempBaseName = 255 - 8;

Status failure(const std::string& what, int error) {
  return Status::failure(what + ": " + std::strerror(error), error);
}

// Closes a descriptor on every way out of a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  // Closes now and reports the error close() gave, 0 when none.
  int reset() {
    int error = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) {
      error = errno;
    }
    fd_ = -1;
    return error;
  }

 private:
  int fd_;
};

// "" for a path without a directory part means the working directory.
std::string folderOf(const std::string& path) {
  return paths::extractFilePath(path);
}

std::string tempPrefix(const std::string& dir, std::string_view name) {
  std::string prefix = dir.empty() ? std::string() : paths::includeTrailingDelimiter(dir);
  prefix += '.';
  prefix += name.substr(0, kMaxTempBaseName);
  prefix += '.';
  return prefix;
}

// A temporary file that this call created (mode 0600) and the caller now owns.
struct TempFile {
  Fd fd;
  std::string path;
};

Status createHiddenTemp(const std::string& dir, std::string_view name, TempFile& temp) {
  std::string pattern = tempPrefix(dir, name) + "XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return failure("cannot create a temporary file in " + (dir.empty() ? "." : dir), errno);
  }
  temp.fd.adopt(fd);
  temp.path = pattern;
  return Status::success();
}

// Copies from the current position of in to the end. copy_file_range lets the kernel do
// the work (and share extents where the file system can); where it cannot, or stops
// early on a file system that reports no data, plain block copying takes over.
int copyContents(int in, int out) {
  for (;;) {
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kCopyBlock * 16, 0);
    if (copied > 0) {
      continue;
    }
    if (copied < 0 && errno == EINTR) {
      continue;
    }
    if (copied < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EPERM) {
      return errno;
    }
    break;
  }
  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (got == 0) {
      return 0;
    }
    if (const int error = writeAll(out, std::string_view(buffer.data(), got)); error != 0) {
      return error;
    }
  }
}

int fsyncRetrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Makes a rename or link in dir durable. A folder that cannot be opened for reading, or
// a file system that cannot flush folders, is not an error: the entry is in place and
// only its durability is up to the system; a real write error is reported.
int syncFolder(const std::string& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return 0;
  }
  const int error = fsyncRetrying(fd.get());
  return (error == EINVAL || error == EROFS || error == ENOTSUP) ? 0 : error;
}

// Gives from the name to, never replacing an existing to; returns 0 or the errno.
// File systems that cannot rename without replacing get a hard link and an unlink,
// which also fails on an existing name.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return error;
  }
  return 0;
}

struct SourceFile {
  Fd fd;
  struct stat info {};
};

Status openSource(const std::string& path, const std::string& what, SourceFile& source) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return failure(what, errno);
  }
  source.fd.adopt(fd);
  if (::fstat(fd, &source.info) != 0) {
    return failure(what, errno);
  }
  if (!S_ISREG(source.info.st_mode)) {
    return failure(what, S_ISDIR(source.info.st_mode) ? EISDIR : EINVAL);
  }
  return Status::success();
}

// Writes the content of source into a new hidden file next to target, flushed and with
// the source's permission bits; the caller gives it its final name.
Status copyToHiddenTemp(SourceFile& source, const std::string& target, const std::string& what,
                        bool keepTimes, TempFile& temp) {
  if (Status created = createHiddenTemp(folderOf(target), paths::extractFileName(target), temp);
      !created) {
    return Status::failure(what + ": " + created.message(), created.error());
  }
  int error = copyContents(source.fd.get(), temp.fd.get());
  if (error == 0 && ::fchmod(temp.fd.get(), source.info.st_mode & 0777) != 0) {
    error = errno;
  }
  if (error == 0 && keepTimes) {
    const struct timespec times[2] = {source.info.st_atim, source.info.st_mtim};
    ::futimens(temp.fd.get(), times);  // a copy with a fresh time is still a good copy
  }
  if (error == 0) {
    error = fsyncRetrying(temp.fd.get());
  }
  if (const int closeError = temp.fd.reset(); error == 0) {
    error = closeError;
  }
  if (error != 0) {
    ::unlink(temp.path.c_str());
    return failure(what, error);
  }
  return Status::success();
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Status moveAcrossFileSystems(const std::string& from, const std::string& to,
                             const std::string& what) {
  SourceFile source;
  if (Status opened = openSource(from, what, source); !opened) {
    return opened;
  }
  // Not needed for correctness (the final link refuses too) but spares a useless copy.
  if (exists(to)) {
    return failure(what, EEXIST);
  }
  TempFile temp;
  if (Status copied = copyToHiddenTemp(source, to, what, true, temp); !copied) {
    return copied;
  }
  source.fd.reset();
  if (::link(temp.path.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.path.c_str());
    return failure(what, error);
  }
  ::unlink(temp.path.c_str());
  if (const int error = syncFolder(folderOf(to)); error != 0) {
    ::unlink(to.c_str());
    return failure(what, error);
  }
  if (::unlink(from.c_str()) != 0) {
    // Two copies of a job would be handled twice: the move did not happen, so undo it.
    const int error = errno;
    ::unlink(to.c_str());
    return failure(what + ": cannot remove the source", error);
  }
  syncFolder(folderOf(from));
  return Status::success();
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool sameFolder(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) {
    return false;
  }
  char first[PATH_MAX];
  char second[PATH_MAX];
  return ::realpath(a.c_str(), first) != nullptr && ::realpath(b.c_str(), second) != nullptr &&
         std::strcmp(first, second) == 0;
}

bool directoryExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isExecutableFile(const std::string& path) {
  return fileExists(path) && ::access(path.c_str(), X_OK) == 0;
}

Status moveFile(const std::string& from, const std::string& to) {
  const std::string what = "cannot move " + from + " to " + to;
  const int error = renameNoReplace(from, to);
  if (error == 0) {
    return Status::success();
  }
  if (error == EXDEV) {
    return moveAcrossFileSystems(from, to, what);
  }
  return failure(what, error);
}

Status copyFile(const std::string& from, const std::string& to, bool failIfExists) {
  const std::string what = "cannot copy " + from + " to " + to;
  SourceFile source;
  if (Status opened = openSource(from, what, source); !opened) {
    return opened;
  }
  if (failIfExists && exists(to)) {
    return failure(what, EEXIST);
  }
  TempFile temp;
  if (Status copied = copyToHiddenTemp(source, to, what, false, temp); !copied) {
    return copied;
  }
  int error = 0;
  if (failIfExists) {
    error = renameNoReplace(temp.path, to);
  } else if (::rename(temp.path.c_str(), to.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temp.path.c_str());
    return failure(what, error);
  }
  if (error = syncFolder(folderOf(to)); error != 0) {
    return failure(what, error);
  }
  return Status::success();
}

Status deleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return failure("cannot delete " + path, errno);
  }
  return Status::success();
}

Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::string what = "cannot write " + path;
  // The rename below would put a file in place of a device or pipe (as root even of
  // /dev/null) or of a directory.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return Status::failure(what + ": not a regular file");
  }
  const std::string dir = folderOf(path);
  TempFile temp;
  if (Status created = createHiddenTemp(dir, paths::extractFileName(path), temp); !created) {
    return Status::failure(what + ": " + created.message(), created.error());
  }
  int error = writeAll(temp.fd.get(), bytes);
  if (error == 0 && ::fchmod(temp.fd.get(), static_cast<mode_t>(mode & 07777)) != 0) {
    error = errno;
  }
  if (error == 0) {
    error = fsyncRetrying(temp.fd.get());
  }
  if (const int closeError = temp.fd.reset(); error == 0) {
    error = closeError;
  }
  if (error == 0 && ::rename(temp.path.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temp.path.c_str());
    return failure(what, error);
  }
  if (error = syncFolder(dir); error != 0) {
    return failure(what, error);
  }
  return Status::success();
}

Status readFile(const std::string& path, std::string& bytes, std::size_t maxBytes) {
  const std::string what = "cannot read " + path;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return failure(what, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return failure(what, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    return failure(what, EISDIR);
  }
  const auto tooLarge = [&] {
    return Status::failure(what + ": the file is too large (more than " + std::to_string(maxBytes) +
                           " bytes)");
  };
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    return tooLarge();
  }
  // Read one byte past the limit: the size may have changed since fstat, and devices
  // and pipes report none.
  std::string content;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure(what, errno);
    }
    if (got == 0) {
      break;
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
    if (content.size() > maxBytes) {
      return tooLarge();
    }
  }
  bytes = std::move(content);
  return Status::success();
}

std::string hiddenTempName(const std::string& dir, std::string_view name) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string prefix = tempPrefix(dir, name);
  for (;;) {
    unsigned char random[6];
    std::size_t filled = 0;
    while (filled < sizeof random) {
      const ssize_t got = ::getrandom(random + filled, sizeof random - filled, 0);
      if (got > 0) {
        filled += static_cast<std::size_t>(got);
      }
    }
    std::string candidate = prefix;
    for (const unsigned char byte : random) {
      candidate += kAlphabet[byte % (sizeof kAlphabet - 1)];
    }
    if (!exists(candidate)) {
      return candidate;
    }
  }
}

DirectoryEnumerator::~DirectoryEnumerator() {
  close();
}

std::optional<std::string> DirectoryEnumerator::findFirst(const std::string& dir,
                                                          std::string_view pattern) {
  close();
  directory_ = paths::includeTrailingDelimiter(dir.empty() ? "." : dir);
  pattern_ = std::string(pattern);
  dir_ = ::opendir(directory_.c_str());
  if (dir_ == nullptr) {
    return std::nullopt;
  }
  return findNext();
}

std::optional<std::string> DirectoryEnumerator::findNext() {
  if (dir_ == nullptr) {
    return std::nullopt;
  }
  while (const dirent* entry = ::readdir(dir_)) {
    const char* name = entry->d_name;
    if (name[0] == '.' || ::fnmatch(pattern_.c_str(), name, FNM_CASEFOLD) != 0) {
      continue;
    }
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      // A link counts as what it points to; a dangling one is nothing.
      struct stat info {};
      regular = ::fstatat(::dirfd(dir_), name, &info, 0) == 0 && S_ISREG(info.st_mode);
    }
    if (regular) {
      return std::string(name);
    }
  }
  return std::nullopt;
}

void DirectoryEnumerator::close() {
  if (dir_ != nullptr) {
    ::closedir(dir_);
    dir_ = nullptr;
  }
}

}  // namespace platform::files
