#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ostrel/mail/KwStream.h"
#include "ostrel/mail/TlsPump.h"
#include "platform/asyncsock.h"
#include "platform/winmsg.h"

// The socket layer's exception; carries only its message.
class ESockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Private messages of the socket window.
inline constexpr std::uint32_t WM_SOCK_EVENT = 1125;
inline constexpr std::uint32_t WM_SOCK_ASYNC = 1126;
inline constexpr std::uint32_t WM_SOCK_SEND = 1127;
inline constexpr std::uint32_t WM_SOCK_READ = 1128;
inline constexpr std::uint32_t WM_SOCK_WAKE = 1129;

// Received bytes not taken yet, with the line search remembered between calls so that a
// line arriving in many pieces is searched only once.
class TLineBuffer {
 public:
  void Append(const char* data, std::size_t count);
  std::size_t Size() const { return data_.size() - start_; }
  bool Empty() const { return Size() == 0; }
  const char* Data() const { return data_.data() + start_; }
  // The length of the first line, line feed included, or 0 while no line feed has come.
  std::size_t FindLine();
  // Takes up to count bytes from the front; returns the count taken.
  std::size_t Take(void* buffer, std::size_t count);
  std::string TakeText(std::size_t count);
  void Clear();

 private:
  void Consumed(std::size_t count);

  std::string data_;
  std::size_t start_ = 0;
  std::size_t searched_ = 0;  // bytes after start_ known to hold no line feed
};

class TKwSock;
using TNotifyEvent = std::function<void(TKwSock& Sender)>;
using THandlerEvent = std::function<void(TKwSock& Sender, bool& Handled)>;
using TOnHostResolved = std::function<void(TKwSock& Sender)>;

// A TCP client socket used in a blocking style from its thread: every wait lets the thread
// handle its pending messages, and sleeps until the next socket event, message or
// deadline. Owned by the thread that made it, which must run a Qt event dispatcher.
class TKwSock {
 public:
  TKwSock();
  virtual ~TKwSock();
  TKwSock(const TKwSock&) = delete;
  TKwSock& operator=(const TKwSock&) = delete;

  // Events.
  TNotifyEvent OnConnect;
  TNotifyEvent OnDisconnect;
  THandlerEvent OnInvalidHost;
  TOnHostResolved OnHostResolved;
  THandlerEvent OnConnectionRequired;
  TNotifyEvent OnConnectionFailed;
  TNotifyEvent OnPacketSent;

  // State, as the users of the component read and set it.
  std::uint32_t BytesSent = 0;
  bool Cancelled = false;
  int LastError = 0;
  // Inactivity time-out of the waits of sending and reading, ms; 0 means none.
  std::uint32_t TimeOut = 0;
  bool LastEventOK = true;
  bool SendDone = true;
  bool AsyncDone = false;
  std::uint32_t LastActivity = 0;
  int Port = 0;
  std::uint32_t BytesTotal = 0;
  std::string Host;
  std::string LastReply;
  std::int16_t LastCode = 0;
  sockaddr_in Address{};
  bool Connected = false;

  // How long Connect waits for the connection and for the name lookup, ms.
  std::uint32_t ConnectTimeOut = 30000;
  std::uint32_t LookupTimeOut = 10000;
  // A line this long without a line feed ends the connection.
  std::size_t MaxLineLength = 1048576;
  // TLS: a connection made by Connect starts it at once (implicit TLS); the certificate
  // must chain to the system's trust store or to TlsCAFile, and name Host.
  bool TlsOnConnect = false;
  std::string TlsCAFile;
  // The name lookup; tests put a fake one here.
  platform::asyncsock::ResolveFunction Resolver = platform::asyncsock::systemResolve;

  virtual void WaitStep();
  virtual void ConnectWaitStep();
  // Waits for an incoming connection on a listening socket and accepts it; the new
  // socket's descriptor, the peer's address in Address.
  virtual int Accept();
  virtual void Connect();
  virtual bool ConnectBlocking(std::uint8_t retries);
  virtual void Disconnect();
  // Sends the line and reads one line of reply into LastReply and LastCode.
  virtual std::string SendCommand(std::string_view line);
  virtual void Cancel();
  // Turns the connection into a TLS one (STARTTLS, or TlsOnConnect): waits for the
  // handshake up to ConnectTimeOut; raises ESockError ("TLS: ...") after closing the
  // connection when it fails. Bytes already received in plain text are refused, since
  // nobody can tell who sent them.
  void StartTls();
  bool TlsActive() const { return tls_ != nullptr && tls_->HandshakeDone(); }
  // The protocol and cipher of the TLS connection; "" without one.
  std::string TlsDescription() const { return TlsActive() ? tls_->Description() : ""; }

  void MarkCancelled() { Cancelled = true; }
  void EnsureConnected();
  bool CanContinue();
  void SendString(std::string_view text);
  void SendLine(std::string_view text);
  // Sends a block of any length; 0 means up to the terminating zero.
  void SendBuffer(const char* data, std::size_t length);
  void QueueData(const char* data, std::size_t length);
  // Sends the rest of source, at most count bytes (all when negative).
  void SendStream(mail::TStream& source, std::int64_t count = -1);
  // One line with its line break; empty when the wait ended otherwise. With a TimeOut the
  // whole wait ends TimeOut ms after it began, however many bytes trickle in meanwhile.
  std::string ReadLine();
  // The same, ending at the given tick count (none: only as CanContinue says), so that a
  // reply of several lines can share one deadline.
  std::string ReadLineUntil(std::optional<std::uint32_t> deadline);
  std::size_t ReadBuffer(void* buffer, std::size_t count);
  // Takes up what the peer has sent by now without waiting for its notification; the end
  // of the stream closes the socket as FD_CLOSE would.
  void TakeUpReceived();
  bool ResolveHost();
  void CloseSocket();
  bool CreateSocket();
  // Binds Port on all local addresses and listens; in wait mode Accept waits for the
  // next connection, otherwise each one is reported as FD_ACCEPT.
  void Listen(bool waitMode);
  // Raises ESockError for LastError unless it is the tolerated code.
  void CheckSocketError(int tolerated, std::string& text);
  bool TimedOut() const;
  void MarkActivity();

  std::size_t SendBufSize() const { return sendBuf_.size() - sendStart_; }
  TLineBuffer& RecvBuf() { return recvBuf_; }
  platform::WindowHandle SocketWindow() const;
  int SocketHandle() const { return socket_.fd(); }

 protected:
  void InitSocket();
  bool Destroying() const { return destroying_; }
  // The connection came up (FD_CONNECT without error); fires OnConnect.
  virtual void SocketConnected();

  // For the server side: a component whose socket window is made later, on the thread
  // that will use it.
  struct DeferWindow {};
  explicit TKwSock(DeferWindow);
  void MakeSocketWindow() { CreateSocketWindow(); }
  // Takes over an accepted connection in place of the component's own socket.
  void AdoptSocket(int fd);
  // Reports all six events of the socket to the socket window as WM_SOCK_EVENT.
  void SelectAllEvents();
  // An incoming connection waits on a listening socket (FD_ACCEPT).
  virtual void SocketAccepting() {}

 private:
  std::intptr_t HandleSocketMessage(const platform::WindowMessage& message);
  void HandleSocketEvent(std::uint16_t event);
  void SendPending();
  void SendPendingTls();
  // Hands encrypted bytes to the socket; false when the connection broke.
  bool FlushTlsOutput();
  void ReadPending();
  // One recv; what it brings is appended to the receive buffer (decrypted under TLS).
  // The count received, 0 at the end of the stream, -1 with error set.
  long ReceiveOnce(int& error);
  // Moves the plain bytes of the TLS session into the receive buffer.
  void TakeUpTlsPlain();
  std::string ReadBufferText(std::size_t count);
  // Takes up reading again once a full receive buffer has room.
  void ResumeReading();
  void CreateSocketWindow();
  void CloseSocket(bool report);
  std::uint32_t Now() const;
  // Waits while the condition holds, at most until the step deadline.
  void WaitWhile(const std::function<bool()>& condition);
  // One WaitStep that wakes at the deadline at the latest.
  void WaitStepUntil(std::optional<std::uint32_t> deadline);
  bool Passed(std::optional<std::uint32_t> deadline) const;
  // Waits until the queued bytes have left, within TimeOut of the start.
  void WaitUntilSent();

  std::unique_ptr<platform::MessageWindow> window_;
  platform::asyncsock::AsyncSocket socket_;
  platform::asyncsock::HostLookup lookup_;
  std::string sendBuf_;
  std::size_t sendStart_ = 0;
  TLineBuffer recvBuf_;
  bool readPaused_ = false;
  bool destroying_ = false;
  std::optional<std::uint32_t> stepDeadline_;
  std::unique_ptr<TTlsPump> tls_;
};

// The number a reply line starts with: up to four digits followed by something else;
// 0 for anything else.
std::int16_t ParseReplyCode(std::string_view line);
// "code:text" for a socket error number, "Unknown Error No. N" for one without text, ""
// for 0.
std::string SocketErrorText(int code);
// The 1-based field of text split at separator; "" when there are fewer fields.
std::string GetField(std::string_view text, char separator, int number);
