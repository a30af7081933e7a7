#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The connection broke or the client ended it.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server's end of one client connection: lines end at LF (a CR before it is dropped),
// bytes after a line stay for the next read, and every wait has a time-out. The server
// reads the wire with this code of its own, so a fault of the client's line reader cannot
// hide behind the same fault here.
class Connection {
 public:
  using Millis = std::chrono::milliseconds;

  // Longer lines keep their first bytes; the rest up to the LF is dropped.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  // Takes over a connected socket; it is made non-blocking.
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int handle() const { return fd_; }
  void close();

  // The next line, or nullopt when none ended within the time-out. Throws
  // ConnectionError when the client closed.
  std::optional<std::string> readLine(Millis timeout);
  // Up to count bytes, the buffered ones first; fewer when the time-out passes or the
  // client closes (peerClosed tells which).
  std::size_t readBytes(void* data, std::size_t count, Millis timeout);
  bool peerClosed() const { return peerClosed_; }
  // Whether the client has hung up, without reading anything.
  bool hungUp() const;
  // Bytes received but not read yet.
  std::size_t buffered() const { return pending_.size() - taken_; }

  // Throws ConnectionError when the client takes no byte for the time-out.
  void writeLine(std::string_view line, Millis timeout);
  void writeBytes(const void* data, std::size_t count, Millis timeout);

 private:
  // Appends what arrives before the deadline to pending_; false when nothing did.
  bool receive(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string pending_;
  std::size_t taken_ = 0;  // bytes of pending_ already read
  bool peerClosed_ = false;
};
