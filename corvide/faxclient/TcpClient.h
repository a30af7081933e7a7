#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The connection failed, broke, or the peer ended it.
class ETcpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file being sent could not be read to the length promised to the peer.
class EFileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a read waits for the socket. The plain wait blocks in poll(); the window's wait
// also runs the thread's pending events while the socket is quiet.
class TSocketWait {
 public:
  virtual ~TSocketWait() = default;
  // Runs the events that are already pending, without waiting.
  virtual void processPending() = 0;
  // Blocks until fd is readable or the time-out passes, whichever comes first. May return
  // earlier; the caller reads and waits again until its own deadline.
  virtual void waitReadable(int fd, std::chrono::milliseconds timeout) = 0;
};

// A blocking TCP connection for line dialogues: lines end at LF, a CR before it is
// dropped, and bytes after a line stay for the next read. Every wait has a time-out.
class TTcpClient {
 public:
  using Millis = std::chrono::milliseconds;

  // Longer lines keep their first kMaxLineLength bytes; the rest up to the LF is dropped,
  // so a peer cannot make the reader hold more than this.
  static constexpr std::size_t kMaxLineLength = 4096;

  TTcpClient() = default;
  ~TTcpClient();
  TTcpClient(const TTcpClient&) = delete;
  TTcpClient& operator=(const TTcpClient&) = delete;

  // Tries every address of host in turn until one answers or the time-out has passed.
  void Connect(const std::string& host, int port, Millis timeout);
  // Takes over a connected socket (the server side of a dialogue).
  void Attach(int fd);
  bool Connected() const { return fd_ >= 0; }
  void Disconnect();
  int Handle() const { return fd_; }

  // Each write fails when the peer takes no byte for timeout.
  void WriteLn(std::string_view line, Millis timeout);
  void WriteBytes(const void* data, std::size_t count, Millis timeout);
  void WriteInt32BigEndian(std::uint32_t value, Millis timeout);
  // Sends exactly count bytes of the open file fd from its current offset, in blocks.
  // A file that ends before count bytes is an error: the peer was promised count.
  void WriteFile(int fd, std::uint64_t count, Millis timeout);

  // The next line, or nullopt when none ended within the time-out; the bytes of an
  // unfinished line are kept for the next call. Throws ETcpError when the peer closed.
  std::optional<std::string> ReadLn(Millis timeout, TSocketWait* wait = nullptr);
  // Up to count bytes, the buffered ones first; fewer when the time-out passes or the
  // peer closes (PeerClosed tells which).
  std::size_t ReadBytes(void* data, std::size_t count, Millis timeout);
  bool PeerClosed() const { return peerClosed_; }
  // Bytes received but not yet read; a caller that reads the socket directly takes them
  // with ReadBytes first.
  std::size_t Buffered() const { return pending_.size(); }

 private:
  void requireConnected() const;
  void waitWritable(std::chrono::steady_clock::time_point deadline);
  enum class Received { Data, Closed, TimedOut };
  // Appends what arrives to pending_.
  Received receive(std::chrono::steady_clock::time_point deadline, TSocketWait* wait);
  // Moves pending_ bytes into line_ up to the cap; true when a line is complete.
  bool takeLine();

  int fd_ = -1;
  std::string pending_;  // received, not yet consumed
  std::string line_;     // the line being assembled
  bool lineCut_ = false;
  bool peerClosed_ = false;
};

// The plain wait: poll() on the socket alone.
class TPollWait final : public TSocketWait {
 public:
  void processPending() override {}
  void waitReadable(int fd, std::chrono::milliseconds timeout) override;
};
