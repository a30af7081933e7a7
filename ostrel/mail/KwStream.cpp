/*
 * Implements the byte streams behind TStream: an in-memory buffer that grows as it is written, and
 * a file-descriptor stream whose writes go through writeAll. Size is built from Seek alone, so it
 * works for both. Opening a file for reading refuses symbolic links, non-regular files and files
 * with more than one name. File failures raise EFileError with the path and the errno text.
 */
#include "ostrel/mail/KwStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/write_all.h"

namespace mail {

namespace {

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
std::string fileErrorText(const std::string& what, const std::string& path) {
  return what + " \"" + path + "\". " + std::strerror(errno);
}

}  // namespace

// Saves the position, seeks to the end to learn the size, then seeks back. Example: at position 5
// of a 12-byte stream it returns 12 and leaves the position at 5.
std::int64_t TStream::Size() {
  const std::int64_t position = Seek(0, TSeekOrigin::Current);
  const std::int64_t size = Seek(0, TSeekOrigin::End);
  Seek(position, TSeekOrigin::Beginning);
  return size;
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  if (position_ >= data_.size()) {
    return 0;
  }
  // Example: with 10 bytes, position 7 and count 8, it copies 3 bytes and moves the position to
  // 10.
  const std::size_t taken = std::min(count, data_.size() - position_);
  std::memcpy(buffer, data_.data() + position_, taken);
  position_ += taken;
  return taken;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) {
    return 0;
  }
  // Example: a 2-byte buffer at position 5 written with 1 byte grows to 6 bytes, with zeros in
  // bytes 2 to 4.
  if (position_ + count > data_.size()) {
    data_.resize(position_ + count);
  }
  std::memcpy(data_.data() + position_, buffer, count);
  position_ += count;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::Current) {
    base = static_cast<std::int64_t>(position_);
  } else if (origin == TSeekOrigin::End) {
    base = static_cast<std::int64_t>(data_.size());
  }
  const std::int64_t target = base + offset;
  if (target < 0) {
    throw std::runtime_error("Stream seek before its start");
  }
  // A position past the end is allowed; the next write fills the gap with zeros.
  position_ = static_cast<std::size_t>(target);
  return target;
}

void TMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

TFileStream TFileStream::OpenRead(const std::string& path) {
  // A link is never followed and a pipe never waited on: a file swapped for either after
  // the caller looked at it is refused here, not read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) {
      throw EFileError("Cannot open file \"" + path + "\". It is a symbolic link");
    }
    throw EFileError(fileErrorText("Cannot open file", path));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw EFileError("Cannot open file \"" + path + "\". It is not a regular file");
  }
  // A second name makes another file (a key, a registry) look like the job's own.
  if (platform::files::hasSeveralNames(info)) {
    ::close(fd);
    throw EFileError("Cannot open file \"" + path + "\". It " +
                     std::string(platform::files::kSeveralNamesText));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Non-blocking mode is cleared just before this, so later reads block as usual.
  return TFileStream(fd, path);
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// The source is left with descriptor -1, so only one destructor closes it.
TFileStream::TFileStream(TFileStream&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
  std::size_t done = 0;
  auto* bytes = static_cast<char*>(buffer);
  // Repeats after short reads and EINTR, so it returns fewer than count bytes only at end of file.
  while (done < count) {
    const ssize_t n = ::read(fd_, bytes + done, count - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw EFileError(fileErrorText("Cannot read file", path_));
    }
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
  // Write returns count, or raises if writeAll fails.
  if (platform::writeAll(fd_, buffer, count) != 0) {
    throw EFileError(fileErrorText("Cannot write file", path_));
  }
  return count;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::Beginning
                         ? SEEK_SET
                         : (origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END);
  const off_t result = ::lseek(fd_, offset, whence);
  if (result < 0) {
    throw EFileError(fileErrorText("Cannot seek in file", path_));
  }
  return result;
}

}  // namespace mail
