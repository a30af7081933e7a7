/*
 * Drives a non-blocking socket as if it blocked: each read and write loops on recv or send and, on
 * EAGAIN, waits with poll or a caller's TSocketWait until a steady-clock deadline. Received bytes
 * collect in pending_, which ReadLn and ReadBytes both drain before the socket, so mixing line
 * reads and raw reads loses nothing. takeLine moves bytes into line_ up to the cap, and ReadLn
 * returns line_ once an LF arrives.
 */
#include "corvide/faxclient/TcpClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/status.h"

namespace {

using Clock = std::chrono::steady_clock;

// kReceiveBlock sizes the stack buffer of one recv in receive; kFileBlock caps the heap block that
// WriteFile reads into.
constexpr std::size_t kReceiveBlock = 16 * 1024;
constexpr std::size_t kFileBlock = 64 * 1024;

// Milliseconds left until deadline, rounded up so a wait never ends just short of it.
int millisUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  // Rounding up keeps poll from waking early: with 2.3 ms left it waits 3 ms, not 2. The 24-hour
  // cap keeps the value within int, and callers loop and wait again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 24 * 3600 * 1000));
}

// Polls one descriptor; signals do not shorten the wait.
int pollOne(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, millisUntil(deadline));
    if (n >= 0) {
      // Callers only test for zero: revents may hold POLLERR or POLLHUP instead of the asked
      // event, and the next send or recv then reports that error.
      return n == 0 ? 0 : entry.revents;
    }
    if (errno != EINTR) {
      throw ETcpError(platform::errnoText("poll"));
    }
  }
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw ETcpError(platform::errnoText("fcntl"));
  }
}

void setNoDelay(int fd) {
  // Small request and answer lines must not wait for the peer's delayed ack.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

TTcpClient::~TTcpClient() {
  Disconnect();
}

void TTcpClient::Connect(const std::string& host, int port, Millis timeout) {
  if (Connected()) {
    throw ETcpError("already connected");
  }
  if (port < 1 || port > 65535) {
    throw ETcpError("port " + std::to_string(port) + " is not a TCP port");
  }
  // One deadline covers every address tried, and the loop stops once it has passed, so a slow
  // first address uses up time that later ones would get.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    throw ETcpError("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::string lastError = "no address for " + host;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = platform::errnoText("socket");
      continue;
    }
    int error = 0;
    // A non-blocking connect usually answers EINPROGRESS; writability then marks completion, and
    // SO_ERROR gives its result, 0 for success.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        const int ready = pollOne(fd, POLLOUT, deadline);
        if (ready == 0) {
          error = ETIMEDOUT;
        } else {
          socklen_t size = sizeof error;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
          }
        }
      }
    }
    if (error == 0) {
      ::freeaddrinfo(list);
      setNoDelay(fd);
      fd_ = fd;
      peerClosed_ = false;
      return;
    }
    ::close(fd);
    lastError = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(error);
    if (Clock::now() >= deadline) {
      break;
    }
  }
  ::freeaddrinfo(list);
  throw ETcpError(lastError);
}

// The fd becomes owned here; Disconnect or the destructor closes it.
void TTcpClient::Attach(int fd) {
  Disconnect();
  setNonBlocking(fd);
  setNoDelay(fd);
  fd_ = fd;
}

void TTcpClient::Disconnect() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  pending_.clear();
  line_.clear();
  lineCut_ = false;
  peerClosed_ = false;
}

void TTcpClient::requireConnected() const {
  if (!Connected()) {
    throw ETcpError("not connected");
  }
}

void TTcpClient::waitWritable(Clock::time_point deadline) {
  if (pollOne(fd_, POLLOUT, deadline) == 0) {
    throw ETcpError("the peer takes no data");
  }
}

void TTcpClient::WriteBytes(const void* data, std::size_t count, Millis timeout) {
  requireConnected();
  const char* bytes = static_cast<const char*>(data);
  auto deadline = Clock::now() + timeout;
  while (count > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE signal to the
    // process.
    const ssize_t n = ::send(fd_, bytes, count, MSG_NOSIGNAL);
    if (n > 0) {
      bytes += n;
      count -= static_cast<std::size_t>(n);
      // The deadline restarts after every accepted byte, so the time-out bounds a stall, not the
      // whole write: with 5 s, a transfer taking 20 s succeeds if no gap reaches 5 s.
      deadline = Clock::now() + timeout;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitWritable(deadline);
    } else {
      throw ETcpError(platform::errnoText("send"));
    }
  }
}

void TTcpClient::WriteLn(std::string_view line, Millis timeout) {
  std::string text;
  text.reserve(line.size() + 2);
  text.append(line);
  text.append("\r\n");
  WriteBytes(text.data(), text.size(), timeout);
}

void TTcpClient::WriteInt32BigEndian(std::uint32_t value, Millis timeout) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  WriteBytes(bytes, sizeof bytes, timeout);
}

void TTcpClient::WriteFile(int fd, std::uint64_t count, Millis timeout) {
  // The block is no larger than count, so a short file allocates only its size; otherwise it is at
  // most 64 KiB.
  std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(count, kFileBlock)), '\0');
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, block.size()));
    const ssize_t n = ::read(fd, block.data(), want);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw EFileReadError(platform::errnoText("read"));
    }
    if (n == 0) {
      // A separate exception type lets callers tell a file fault from a connection fault; bytes
      // already sent are not taken back.
      throw EFileReadError("the file ended " + std::to_string(count) +
                           " bytes before its announced length");
    }
    WriteBytes(block.data(), static_cast<std::size_t>(n), timeout);
    count -= static_cast<std::uint64_t>(n);
  }
}

TTcpClient::Received TTcpClient::receive(Clock::time_point deadline, TSocketWait* wait) {
  char block[kReceiveBlock];
  for (;;) {
    const ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n > 0) {
      pending_.append(block, static_cast<std::size_t>(n));
      return Received::Data;
    }
    if (n == 0) {
      peerClosed_ = true;
      return Received::Closed;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw ETcpError(platform::errnoText("recv"));
    }
    const int left = millisUntil(deadline);
    if (left <= 0) {
      return Received::TimedOut;
    }
    // The result of waitReadable is not consulted; the loop reads again and the deadline check
    // above decides whether time is up, which also covers a wait that returns early.
    if (wait != nullptr) {
      wait->waitReadable(fd_, Millis(left));
    } else if (pollOne(fd_, POLLIN, deadline) == 0) {
      return Received::TimedOut;
    }
  }
}

bool TTcpClient::takeLine() {
  // Example: pending_ holding A, B, LF, C, D with line_ empty gives take 2, line_ AB, pending_ CD,
  // and true. With no LF, all of pending_ is taken and false is returned. Once the line is cut,
  // later bytes are dropped until the LF: with line_ at 4090 bytes and take 10, only 6 bytes are
  // appended and lineCut_ is set.
  const std::size_t lf = pending_.find('\n');
  const std::size_t take = lf == std::string::npos ? pending_.size() : lf;
  if (!lineCut_) {
    const std::size_t room = kMaxLineLength - line_.size();
    line_.append(pending_, 0, std::min(take, room));
    lineCut_ = take > room;
  }
  if (lf == std::string::npos) {
    pending_.clear();
    return false;
  }
  pending_.erase(0, lf + 1);
  return true;
}

std::optional<std::string> TTcpClient::ReadLn(Millis timeout, TSocketWait* wait) {
  requireConnected();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is checked before the socket, so a complete line already received is returned
    // without waiting.
    if (takeLine()) {
      std::string line = std::move(line_);
      // A cut line's last byte is not the one before the LF, so only an uncut line loses a
      // trailing CR.
      if (!lineCut_ && !line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      line_.clear();
      lineCut_ = false;
      return line;
    }
    switch (receive(deadline, wait)) {
      case Received::Data:
        break;
      case Received::Closed:
        throw ETcpError("the peer closed the connection");
      case Received::TimedOut:
        return std::nullopt;
    }
  }
}

std::size_t TTcpClient::ReadBytes(void* data, std::size_t count, Millis timeout) {
  requireConnected();
  char* out = static_cast<char*>(data);
  // Buffered bytes come first, so bytes that ReadLn received past its line are not skipped.
  const std::size_t buffered = std::min(count, pending_.size());
  std::memcpy(out, pending_.data(), buffered);
  pending_.erase(0, buffered);
  std::size_t done = buffered;
  // Unlike the writes, this deadline is not renewed on progress: it bounds the whole read. Once
  // the peer has closed, only buffered bytes are returned.
  const auto deadline = Clock::now() + timeout;
  while (done < count && !peerClosed_) {
    const ssize_t n = ::recv(fd_, out + done, count - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      peerClosed_ = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (pollOne(fd_, POLLIN, deadline) == 0) {
        break;
      }
    } else {
      throw ETcpError(platform::errnoText("recv"));
    }
  }
  return done;
}

void TPollWait::waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollOne(fd, POLLIN, Clock::now() + timeout);
}
