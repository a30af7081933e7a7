/*
 * Reads fax file bytes by offset from a regular file or from memory, and writes output either to
 * memory or to a temporary file that replaces its target only on commit. Both sources check a
 * read's range against their size before touching any data, so a read past the end fails instead
 * of coming back short. OutputFile::create must come first: it resolves a symlinked target,
 * refuses directories and other non-regular files, and opens a hidden temporary beside the target.
 * write, writeAt and copyFrom then fill that temporary, and commit renames it over the target. Any
 * failing step goes through failure(), which closes and unlinks the temporary, so create must be
 * called again before more writing.
 */
#include "faxpages/format/byte_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/write_all.h"

namespace apf {
namespace {

using platform::Status;

// Block size of the plain copy path: a copy allocates at most this many bytes of buffer, however
// long it is.
constexpr std::size_t kCopyBlock = 1024 * 1024;
// How many names create asks for; only a name already taken (EEXIST) leads to another try.
constexpr int kTempNameTries = 100;

Status errnoFailure(const std::string& what, int error) {
  return Status::failure(what + ": " + std::strerror(error));
}

Status endOfData(const std::string& path, std::uint64_t offset, std::uint64_t length,
                 std::uint64_t size) {
  return Status::failure(path + ": " + std::to_string(length) + " bytes at offset " +
                         std::to_string(offset) + " lie past the end of the data (" +
                         std::to_string(size) + " bytes)");
}

// The file a path finally names: a symlink is followed, so that replacing the file
// keeps the link. A dangling link or a new file is taken as written.
std::string resolveTarget(const std::string& path) {
  struct stat info {};
  // A failing lstat (no file yet) or a path that is not a link is kept as given; only a link is
  // resolved.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
    return path;
  }
  // realpath fails on a dangling link, so the link's own path is kept and the later rename
  // replaces the link itself.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    return path;
  }
  std::string resolved(real);
  ::free(real);
  return resolved;
}

}  // namespace

FileSource::~FileSource() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Status FileSource::open(const std::string& path) {
  // Reopening closes the earlier descriptor first, so one source holds at most one.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  path_ = path;
  // A pipe put where a fax file belongs must not block the reader: it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return errnoFailure("cannot open " + path, errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return errnoFailure("cannot open " + path, error);
  }
  // A directory reports EISDIR and a pipe, device or socket reports EINVAL; the descriptor is
  // closed, so fd_ stays -1.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return errnoFailure("cannot open " + path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  fd_ = fd;
  // The size is fixed here: readAt checks ranges against it, and a file that shrinks later shows
  // up as a pread returning 0.
  size_ = static_cast<std::uint64_t>(info.st_size);
  return Status::success();
}

Status FileSource::readAt(std::uint64_t offset, void* into, std::size_t length) const {
  // Written as length > size_ - offset so that offset + length cannot overflow; with size 100,
  // offset 90 and length 20 fails because 20 > 10, while offset 100 with length 0 succeeds.
  if (offset > size_ || length > size_ - offset) {
    return endOfData(path_, offset, length, size_);
  }
  auto* bytes = static_cast<std::uint8_t*>(into);
  while (length > 0) {
    // pread may return fewer bytes than asked for, so the loop advances buffer and offset until
    // length is 0; EINTR repeats the call.
    const ssize_t got = ::pread(fd_, bytes, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errnoFailure("cannot read " + path_, errno);
    }
    if (got == 0) {
      return Status::failure("cannot read " + path_ + ": the file became shorter while read");
    }
    bytes += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return Status::success();
}

Status MemorySource::readAt(std::uint64_t offset, void* into, std::size_t length) const {
  if (offset > bytes_.size() || length > bytes_.size() - offset) {
    return endOfData("data", offset, length, bytes_.size());
  }
  std::memcpy(into, bytes_.data() + offset, length);
  return Status::success();
}

// Reads and writes through one reused buffer in blocks of at most kCopyBlock, so 2.5 MiB goes as
// 1, 1 and 0.5 MiB. A failing read stops the copy after the earlier blocks were already written.
Status ByteSink::copyFrom(const ByteSource& source, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(length, kCopyBlock));
  while (length > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBlock));
    if (Status read = source.readAt(offset, buffer.data(), step); !read) {
      return read;
    }
    if (Status written = write(buffer.data(), step); !written) {
      return written;
    }
    offset += step;
    length -= step;
  }
  return Status::success();
}

Status MemorySink::write(const void* bytes, std::size_t length) {
  bytes_.append(static_cast<const char*>(bytes), length);
  return Status::success();
}

OutputFile::~OutputFile() {
  discard();
}

// Can be repeated: after a successful commit tempPath_ is empty, so the destructor leaves the
// renamed file alone.
void OutputFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

Status OutputFile::failure(const std::string& what, int error) {
  discard();
  return errnoFailure(what, error);
}

Status OutputFile::create(const std::string& target) {
  // Starting over removes any earlier temporary, so a second create leaves none behind.
  discard();
  written_ = 0;
  target_ = resolveTarget(target);
  struct stat info {};
  // A target that does not exist yet passes both checks, and commit creates it.
  if (::stat(target_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return errnoFailure("cannot write " + target, EISDIR);
  }
  // A rename would put a file in place of a device or pipe (as root even of /dev/null).
  if (::stat(target_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return Status::failure("cannot write " + target + ": not a regular file");
  }
  const std::string folder = platform::paths::extractFilePath(target_);
  const std::string name = platform::paths::extractFileName(target_);
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    const std::string candidate = platform::files::hiddenTempName(folder, name);
    // A new file gets the permissions the umask gives; a replaced one keeps its own
    // (commit).
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL makes the open fail with EEXIST on a taken name, so an existing file is never reused.
    if (fd >= 0) {
      fd_ = fd;
      tempPath_ = candidate;
      return Status::success();
    }
    if (errno != EEXIST) {
      return errnoFailure("cannot create a temporary file for " + target, errno);
    }
  }
  // Every try found its name taken.
  return errnoFailure("cannot create a temporary file for " + target, EEXIST);
}

Status OutputFile::write(const void* bytes, std::size_t length) {
  if (fd_ < 0) {
    return Status::failure("cannot write " + target_ + ": the file is not open");
  }
  // writeAll returns an errno value, 0 on success; after a failure the temporary is gone, so later
  // calls report the file not open.
  if (const int error = platform::writeAll(fd_, bytes, length); error != 0) {
    return failure("cannot write " + target_, error);
  }
  // written_ counts the bytes appended by write and copyFrom; writeAt overwrites in place and
  // leaves it unchanged.
  written_ += length;
  return Status::success();
}

Status OutputFile::writeAt(std::uint64_t offset, const void* bytes, std::size_t length) {
  if (fd_ < 0) {
    return Status::failure("cannot write " + target_ + ": the file is not open");
  }
  if (const int error = platform::writeAllAt(fd_, bytes, length, offset); error != 0) {
    return failure("cannot write " + target_, error);
  }
  return Status::success();
}

Status OutputFile::copyFrom(const ByteSource& source, std::uint64_t offset, std::uint64_t length) {
  if (fd_ < 0) {
    return Status::failure("cannot write " + target_ + ": the file is not open");
  }
  // The range is checked up front, because copy_file_range would show a short source only as a 0
  // return.
  if (offset > source.size() || length > source.size() - offset) {
    return endOfData("source", offset, length, source.size());
  }
  // The kernel copies between files (sharing extents where it can); a file system that
  // cannot takes the plain way from where the kernel stopped.
  if (source.fd() >= 0) {
    // The kernel advances in; the output offset is nullptr, so the copy appends at the
    // descriptor's position, after the bytes write put there.
    auto in = static_cast<loff_t>(offset);
    while (length > 0) {
      const ssize_t copied = ::copy_file_range(source.fd(), &in, fd_, nullptr,
                                               std::min<std::uint64_t>(length, 1u << 30), 0);
      if (copied > 0) {
        length -= static_cast<std::uint64_t>(copied);
        written_ += static_cast<std::uint64_t>(copied);
        continue;
      }
      if (copied < 0 && errno == EINTR) {
        continue;
      }
      // Returning 0 while length remains means the source ended before its checked size.
      if (copied == 0) {
        return failure(
            "cannot read the source of " + target_ + ": the file became shorter while read", EIO);
      }
      // These errors mean the kernel cannot copy between these files: the loop stops and the rest
      // takes the plain path. Any other error removes the temporary.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return failure("cannot write " + target_, errno);
      }
      break;
    }
    // The plain copy resumes at the first byte not yet copied: offset 0 and length 10 MiB, with 4
    // MiB copied before EXDEV, continues at offset 4 MiB for 6 MiB.
    offset = static_cast<std::uint64_t>(in);
  }
  return ByteSink::copyFrom(source, offset, length);
}

Status OutputFile::commit() {
  const std::string what = "cannot write " + target_;
  if (fd_ < 0) {
    return Status::failure(what + ": the file is not open");
  }
  // A file that replaces another keeps its permissions and is flushed before the
  // rename, so that a crash cannot leave the name on data never written and the old
  // content lost. A new file has nothing to lose and is left to the system, as cp would.
  struct stat info {};
  if (::stat(target_.c_str(), &info) == 0) {
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
    if (::fchmod(fd_, info.st_mode & 07777) != 0) {
      return failure(what, errno);
    }
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) {
        return failure(what, errno);
      }
    }
  }
  // fd_ is cleared before close, so a failing close does not make discard close the descriptor
  // again; failure still removes the temporary.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    return failure(what, errno);
  }
  if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
    return failure(what, errno);
  }
  // The file now has the target's name, so the destructor no longer tries to remove it.
  tempPath_.clear();
  return Status::success();
}

}  // namespace apf
