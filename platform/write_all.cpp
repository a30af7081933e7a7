/*
 * Writes a whole buffer to a descriptor, resuming after short writes and interrupted calls,
 * through plain write, positional pwrite or socket send; each entry returns 0 when every byte went
 * out, else the errno value that stopped it.
 */
#include "platform/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

ssize_t writeSome(int fd, const char* bytes, std::size_t length) {
  return ::write(fd, bytes, length);
}

ssize_t sendSome(int fd, const char* bytes, std::size_t length) {
  // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a signal that ends the process.
  return ::send(fd, bytes, length, MSG_NOSIGNAL);
}

template <typename Put>
int putAll(int fd, std::string_view bytes, Put put) {
  while (!bytes.empty()) {
    const ssize_t written = put(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return errno;
    }
    // A write of zero bytes with bytes left would loop forever, so it ends as EIO.
    if (written == 0) {
      errno = EIO;
      return EIO;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

int writeAll(int fd, std::string_view bytes) {
  return putAll(fd, bytes, writeSome);
}

int writeAll(int fd, const void* bytes, std::size_t length) {
  return writeAll(fd, std::string_view(static_cast<const char*>(bytes), length));
}

int writeAllAt(int fd, const void* bytes, std::size_t length, std::uint64_t offset) {
  // The offset advances with each partial write: 100 bytes at offset 0, 60 written, so the retry
  // puts the last 40 at offset 60.
  const auto putAt = [&offset](int to, const char* data, std::size_t count) {
    const ssize_t written = ::pwrite(to, data, count, static_cast<off_t>(offset));
    if (written > 0) {
      offset += static_cast<std::uint64_t>(written);
    }
    return written;
  };
  return putAll(fd, std::string_view(static_cast<const char*>(bytes), length), putAt);
}

int sendAll(int fd, std::string_view bytes) {
  return putAll(fd, bytes, sendSome);
}

}  // namespace platform
