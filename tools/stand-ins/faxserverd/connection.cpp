/*
 * Buffers the socket's input in pending_, with taken_ marking how much of it has been consumed, so
 * readLine and readBytes share one buffer and leave leftover bytes for each other. receive is the
 * only place that reads the socket: it polls until a deadline and records the client's close or a
 * read error in peerClosed_. Writes poll for room before each send and throw ConnectionError when
 * the client stalls or the send fails.
 */
#include "tools/stand-ins/faxserverd/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped to between 0 and one hour, so a deadline already past polls without waiting and a
  // distant one still fits poll's int.
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60 * 60 * 1000));
}

}  // namespace

Connection::Connection(int fd) : fd_(fd) {
  // Non-blocking, so a read can never wait past its time-out; lines leave at once.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Connection::hungUp() const {
  if (fd_ < 0 || peerClosed_) {
    return true;
  }
  pollfd entry{fd_, POLLRDHUP, 0};
  // POLLRDHUP shows the client's shutdown without consuming any buffered byte.
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool Connection::receive(Clock::time_point deadline) {
  if (fd_ < 0 || peerClosed_) {
    return false;
  }
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, millisUntil(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    char block[16 * 1024];
    const ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    // A zero read is the client's close, and a hard error is treated the same way, so every later
    // receive returns false at once.
    if (n <= 0) {
      peerClosed_ = true;
      return false;
    }
    pending_.append(block, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> Connection::readLine(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  // Read bytes are dropped from the front only now and then, not on every line.
  if (taken_ > 0 && taken_ * 2 >= pending_.size()) {
    pending_.erase(0, taken_);
    taken_ = 0;
  }
  // Searching resumes after the bytes already scanned, so a long line is not rescanned each time
  // more data arrives.
  std::size_t searched = taken_;
  for (;;) {
    const std::size_t lf = pending_.find('\n', searched);
    if (lf != std::string::npos) {
      // A line longer than the cap returns only its first kMaxLine bytes, but taken_ still moves
      // past its LF, so the next read starts on the next line.
      std::string line = pending_.substr(taken_, std::min(lf - taken_, kMaxLine));
      taken_ = lf + 1;
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return line;
    }
    searched = pending_.size();
    // A line past the cap keeps its start; the bytes between are dropped as they come.
    if (pending_.size() - taken_ > kMaxLine + 1) {
      // This bounds the buffer for a line that never ends: past taken_, only kMaxLine + 1 bytes
      // are kept until the LF comes.
      pending_.erase(taken_ + kMaxLine + 1);
      searched = pending_.size();
    }
    if (!receive(deadline)) {
      if (peerClosed_) {
        throw ConnectionError("the client closed the connection");
      }
      return std::nullopt;
    }
  }
}

std::size_t Connection::readBytes(void* data, std::size_t count, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  auto* out = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < count) {
    if (buffered() == 0 && !receive(deadline)) {
      break;
    }
    const std::size_t n = std::min(count - got, buffered());
    std::memcpy(out + got, pending_.data() + taken_, n);
    taken_ += n;
    got += n;
  }
  // Resetting once all input is consumed keeps the buffer from growing across binary reads.
  if (buffered() == 0) {
    pending_.clear();
    taken_ = 0;
  }
  return got;
}

void Connection::writeLine(std::string_view line, Millis timeout) {
  std::string text(line);
  text += "\r\n";
  writeBytes(text.data(), text.size(), timeout);
}

void Connection::writeBytes(const void* data, std::size_t count, Millis timeout) {
  const auto* in = static_cast<const char*>(data);
  while (count > 0) {
    if (fd_ < 0) {
      throw ConnectionError("the connection is closed");
    }
    pollfd entry{fd_, POLLOUT, 0};
    // Each wait gets the whole time-out again, so it bounds a stall between writes, not the whole
    // transfer.
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      throw ConnectionError("the client took no byte for " + std::to_string(timeout.count()) +
                            " ms");
    }
    // MSG_NOSIGNAL makes a closed client an EPIPE error rather than a SIGPIPE.
    const ssize_t n = ::send(fd_, in, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      throw ConnectionError(std::string("cannot write to the client: ") + std::strerror(errno));
    }
    in += n;
    count -= static_cast<std::size_t>(n);
  }
}
