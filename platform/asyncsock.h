#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/winmsg.h"

class QSocketNotifier;

// TCP sockets that never block their thread and report readiness as window messages, the
// way an asynchronous socket reports to its window: each event is posted to the window as
// the chosen message, wParam = the socket's serial number, lParam = event | error << 16.
// Error codes are the classic socket error numbers (10061 "connection refused", ...).
namespace platform::asyncsock {

// Events, as the low 16 bits of lParam.
inline constexpr std::uint16_t kFdRead = 1;
inline constexpr std::uint16_t kFdWrite = 2;
inline constexpr std::uint16_t kFdOob = 4;
inline constexpr std::uint16_t kFdAccept = 8;
inline constexpr std::uint16_t kFdConnect = 16;
inline constexpr std::uint16_t kFdClose = 32;
inline constexpr std::uint16_t kFdAll =
    kFdRead | kFdWrite | kFdOob | kFdAccept | kFdConnect | kFdClose;

// Classic socket error numbers this layer reports.
inline constexpr int kWouldBlock = 10035;
inline constexpr int kHostNotFound = 11001;
inline constexpr int kTryAgain = 11002;
inline constexpr int kNoRecovery = 11003;
inline constexpr int kNoData = 11004;

inline constexpr std::intptr_t makeSelectParam(std::uint16_t event, int error) {
  return static_cast<std::intptr_t>(event) |
         static_cast<std::intptr_t>(static_cast<std::uint16_t>(error)) << 16;
}
inline constexpr std::uint16_t selectEvent(std::intptr_t lParam) {
  return static_cast<std::uint16_t>(lParam & 0xFFFF);
}
inline constexpr int selectError(std::intptr_t lParam) {
  return static_cast<int>((lParam >> 16) & 0xFFFF);
}

// The classic socket error number for an errno value (or errno itself when none fits).
int errorFromErrno(int errnoValue);
// The classic name-lookup error number for a getaddrinfo result (0 for success).
int errorFromLookup(int gaiResult);

// One TCP/IPv4 socket in non-blocking mode. Every system call answers at once; readiness
// is reported to the selected window. Owned by one thread, the one that selects.
class AsyncSocket {
 public:
  AsyncSocket();
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  // Makes the socket; 0 or an error number.
  int create();
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // A number no other socket of this process had, for telling late messages apart.
  std::uintptr_t serial() const { return serial_; }

  // Reports the chosen events to window as message; no events stops the reports.
  void select(WindowHandle window, std::uint32_t message, std::uint16_t events);
  // Starts connecting; 0 when connected at once, kWouldBlock while under way (FD_CONNECT
  // follows), else an error number.
  int connect(const sockaddr_in& address);
  // Connects and waits up to timeoutMs without processing anything else; 0 or an error.
  int connectBlocking(const sockaddr_in& address, int timeoutMs);
  // Binds to address and listens; 0 or an error number. Each waiting connection is
  // reported as FD_ACCEPT, once until accept is called.
  int listen(const sockaddr_in& address, int backlog);
  // Takes the next waiting connection (non-blocking, close-on-exec); its descriptor, or -1
  // with error set. Re-arms FD_ACCEPT for the next one.
  int accept(sockaddr_in& peer, int& error);
  // Takes over an accepted, connected descriptor in place of this socket.
  void adopt(int fd);
  // Never raises SIGPIPE. Returns the count taken, or -1 with error set (kWouldBlock
  // arms FD_WRITE for when there is room again).
  long send(const void* data, std::size_t length, int& error);
  // Returns the count read (0 at the end of the stream), or -1 with error set. Taking
  // data re-arms FD_READ.
  long recv(void* data, std::size_t length, int& error);
  // Stops the reports and closes the socket.
  void close();

 private:
  enum class State { Fresh, Connecting, Connected, Listening, Closed };
  void armRead(bool on);
  void armWrite(bool on);
  void onReadable();
  void onWritable();
  void post(std::uint16_t event, int error);

  int fd_ = -1;
  std::uintptr_t serial_ = 0;
  State state_ = State::Fresh;
  WindowHandle window_ = 0;
  std::uint32_t message_ = 0;
  std::uint16_t events_ = 0;
  std::unique_ptr<QSocketNotifier> readNotifier_;
  std::unique_ptr<QSocketNotifier> writeNotifier_;
};

// Resolves a host name to an IPv4 address (network order); 0 or a lookup error number.
using ResolveFunction = std::function<int(const std::string& host, std::uint32_t& address)>;
// The system resolver (getaddrinfo, IPv4).
int systemResolve(const std::string& host, std::uint32_t& address);

// A name lookup that runs beside the thread and posts message to window when done:
// wParam = the lookup's serial number, lParam = error << 16.
class HostLookup {
 public:
  HostLookup() = default;
  ~HostLookup() { cancel(); }
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  void start(const std::string& host, ResolveFunction resolve, WindowHandle window,
             std::uint32_t message);
  // Forgets the lookup under way: its result is dropped and nothing is posted.
  void cancel();
  std::uintptr_t serial() const { return serial_; }
  // The result of the finished lookup.
  int error() const;
  std::uint32_t address() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::uintptr_t serial_ = 0;
};

}  // namespace platform::asyncsock
