/*
 * Runs one TCP connection driven by socket events that arrive as messages to a hidden window:
 * HandleSocketMessage dispatches read, write, connect, accept and close events, while blocking
 * calls such as Connect, SendString and ReadLine loop on WaitStep until a flag changes, a deadline
 * passes or Cancelled is set. Outgoing bytes queue in sendBuf_ and leave in pieces of at most
 * kIoChunk, with WM_SOCK_SEND posted again until the queue is empty. Incoming bytes collect in
 * recvBuf_, and reads pause near 2 × MaxLineLength. With tls_ set, received bytes pass through the
 * TLS pump and only plaintext reaches recvBuf_, while sending seals each piece into records first.
 * CloseSocket clears the send state and the TLS session and reports OnDisconnect.
 */
#include "ostrel/mail/KwSock.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ostrel/mail/KwConst.h"
#include "ostrel/mail/thread_wait.h"
#include "platform/clock.h"

namespace {

namespace as = platform::asyncsock;

// The most one send or recv moves.
constexpr std::size_t kIoChunk = 16383;
// Size of one piece that SendStream reads from its source, queues and waits out with WaitUntilSent
// before reading the next.
constexpr std::size_t kStreamChunk = 4096;
constexpr const char* kSocketWindowClass = "VardoSockWndClass";

struct ErrorText {
  int code;
  const char* text;
};
// The classic socket error texts.
constexpr ErrorText kErrorTexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Wrong protocol type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection or reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to Host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network subsystem is unavailable"},
    {10092, "Incompatible version of WINSOCK.DLL"},
    {10093, "Successful WSAStartup not yet performed"},
    {11001, "Host not found"},
    {11002, "Non-Authoritative Host not found"},
    {11003, "Non-Recoverable error:FORMERR, REFUSED, NOTIMP"},
    {11004, "Valid name, no data record of requested type"},
};
// Pins the table's length, so adding or removing an entry also needs this count changed.
static_assert(std::size(kErrorTexts) == 50);

}  // namespace

// ---- TLineBuffer ----

void TLineBuffer::Append(const char* data, std::size_t count) {
  // Compacts only when the consumed prefix is at least half the storage, which spreads the cost of
  // erase over the bytes already taken. Example: with 100 bytes stored and start_ at 60, the first
  // 60 bytes are erased before appending.
  if (start_ > 0 && start_ >= data_.size() / 2) {
    data_.erase(0, start_);
    start_ = 0;
  }
  data_.append(data, count);
}

std::size_t TLineBuffer::FindLine() {
  // searched_ records how far earlier calls looked without finding '\n', so repeated calls after
  // small appends scan only the new bytes.
  const char* begin = data_.data() + start_ + searched_;
  const std::size_t left = Size() - searched_;
  const void* found = std::memchr(begin, '\n', left);
  if (found == nullptr) {
    searched_ = Size();
    return 0;
  }
  // The length counts from Data(), the first unread byte, and includes the '\n': "250 OK\r\n"
  // gives 8. Zero means no complete line yet.
  return static_cast<std::size_t>(static_cast<const char*>(found) - Data()) + 1;
}

std::size_t TLineBuffer::Take(void* buffer, std::size_t count) {
  const std::size_t taken = std::min(count, Size());
  std::memcpy(buffer, Data(), taken);
  Consumed(taken);
  return taken;
}

std::string TLineBuffer::TakeText(std::size_t count) {
  const std::size_t taken = std::min(count, Size());
  std::string text(Data(), taken);
  Consumed(taken);
  return text;
}

void TLineBuffer::Clear() {
  data_.clear();
  start_ = 0;
  searched_ = 0;
}

void TLineBuffer::Consumed(std::size_t count) {
  start_ += count;
  // searched_ stays relative to the unread start. Taking fewer bytes than were already searched
  // keeps the rest marked as searched.
  searched_ = searched_ > count ? searched_ - count : 0;
  // Once everything is consumed, the buffer resets to empty, so the next Append starts at offset 0
  // without an erase.
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  }
}

// ---- helpers ----

std::int16_t ParseReplyCode(std::string_view line) {
  // Reads a run of leading digits ended by a non-digit within the first five characters: "250 OK"
  // and "250-x" both give 250. A line starting with a non-digit, a line made only of digits, or a
  // run of five or more digits gives 0.
  const std::size_t look = std::min<std::size_t>(line.size(), 5);
  for (std::size_t i = 0; i < look; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      if (i == 0) {
        return 0;
      }
      int value = 0;
      for (std::size_t j = 0; j < i; ++j) {
        value = value * 10 + (line[j] - '0');
      }
      return static_cast<std::int16_t>(value);
    }
  }
  return 0;
}

std::string SocketErrorText(int code) {
  // The code is cut to 16 bits before the lookup. Zero means no error and gives empty text. A code
  // in the table gives "<code>:<text>", and any other code gives SUnknownError followed by the
  // number.
  const auto key = static_cast<std::uint16_t>(code);
  if (key == 0) {
    return {};
  }
  for (const auto& entry : kErrorTexts) {
    if (entry.code == key) {
      return std::to_string(key) + ":" + entry.text;
    }
  }
  return std::string(KwConst::SUnknownError) + std::to_string(key);
}

std::string GetField(std::string_view text, char separator, int number) {
  // Fields count from 1. GetField("a,b,c", ',', 2) gives "b", and number 3 gives "c", the text
  // after the last separator. Empty fields come back empty, and a number below 1 or beyond the
  // last field gives empty text.
  int field = 1;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (field == number) {
      return std::string(
          text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    }
    if (end == std::string_view::npos) {
      return {};
    }
    start = end + 1;
    ++field;
  }
}

// ---- TKwSock ----

TKwSock::TKwSock() {
  // The window comes first, because later event selection and posted messages all address its
  // handle.
  CreateSocketWindow();
  InitSocket();
}

TKwSock::~TKwSock() {
  // destroying_ keeps CloseSocket from calling OnDisconnect on an object that is going away. The
  // lookup and socket are closed before the window is destroyed.
  destroying_ = true;
  MarkCancelled();
  lookup_.cancel();
  CloseSocket();
  window_.reset();
}

void TKwSock::InitSocket() {
  if (!CreateSocket()) {
    throw ESockError(KwConst::SInitFailed);
  }
}

void TKwSock::CreateSocketWindow() {
  // Safe to call more than once. Connect, Listen and ResolveHost call it again, and the
  // DeferWindow constructor leaves it to them.
  if (window_) {
    return;
  }
  window_ = std::make_unique<platform::MessageWindow>(
      kSocketWindowClass, "",
      [this](const platform::WindowMessage& message) { return HandleSocketMessage(message); });
}

platform::WindowHandle TKwSock::SocketWindow() const {
  // Gives 0 while no window exists yet, as after the DeferWindow constructor.
  return window_ ? window_->handle() : 0;
}

bool TKwSock::CreateSocket() {
  const int error = socket_.create();
  if (error != 0) {
    LastError = error;
    return false;
  }
  return true;
}

std::uint32_t TKwSock::Now() const {
  return platform::systemClock().tickCount();
}

void TKwSock::MarkActivity() {
  LastActivity = Now();
}

bool TKwSock::TimedOut() const {
  // The unsigned difference stays correct when the tick counter wraps. A TimeOut of 0 turns the
  // check off.
  return TimeOut > 0 && static_cast<std::uint32_t>(Now() - LastActivity) > TimeOut;
}

bool TKwSock::CanContinue() {
  if (Cancelled) {
    return false;
  }
  // A closed connection can still leave buffered bytes to read, so waits go on while recvBuf_
  // holds data.
  if (!Connected && recvBuf_.Empty()) {
    return false;
  }
  return !TimedOut();
}

void TKwSock::WaitStep() {
  // Sleep until something happens: a socket event, a message for this thread, or the
  // nearest deadline of the wait under way.
  const std::uint32_t now = Now();
  std::optional<std::int64_t> wait;
  const auto consider = [&](std::uint32_t deadline) {
    // The deadline minus now is read as a signed 32-bit value, so a deadline already passed gives
    // a negative value, which is clamped to 0. When no deadline applies, wait stays empty.
    const std::int64_t left = std::max<std::int64_t>(0, static_cast<std::int32_t>(deadline - now));
    wait = wait ? std::min(*wait, left) : left;
  };
  if (TimeOut > 0) {
    // The extra 1 wakes the thread after the point where TimedOut's strict > comparison becomes
    // true, not exactly at it.
    consider(LastActivity + TimeOut + 1);
  }
  if (stepDeadline_) {
    consider(*stepDeadline_);
  }
  mail::WaitForThreadEvents(wait);
}

void TKwSock::ConnectWaitStep() {
  WaitStep();
}

void TKwSock::SocketConnected() {
  if (OnConnect) {
    OnConnect(*this);
  }
}

void TKwSock::WaitWhile(const std::function<bool()>& condition) {
  while (condition()) {
    WaitStep();
  }
}

bool TKwSock::Passed(std::optional<std::uint32_t> deadline) const {
  // Safe across wrap: the difference read as signed is positive only after the deadline. An empty
  // deadline never passes.
  return deadline && static_cast<std::int32_t>(Now() - *deadline) > 0;
}

void TKwSock::WaitStepUntil(std::optional<std::uint32_t> deadline) {
  const std::optional<std::uint32_t> outer = stepDeadline_;
  if (deadline) {
    const std::uint32_t wake = *deadline + 1;
    // The earlier of the enclosing step deadline and this one applies. The outer value is restored
    // afterwards, so an enclosing wait such as Connect's keeps its own.
    stepDeadline_ = outer && static_cast<std::int32_t>(*outer - wake) < 0 ? *outer : wake;
  }
  WaitStep();
  stepDeadline_ = outer;
}

void TKwSock::WaitUntilSent() {
  // A peer that takes our bytes one at a time keeps the connection active for ever; a
  // block that has not left within the time-out ends the connection: half of it went out,
  // so nothing sent after it would mean what it says.
  const std::optional<std::uint32_t> deadline =
      TimeOut > 0 ? std::optional<std::uint32_t>(Now() + TimeOut) : std::nullopt;
  while (!SendDone && CanContinue() && Connected) {
    if (Passed(deadline)) {
      break;
    }
    WaitStepUntil(deadline);
  }
  // A cancelled send leaves the connection open. Only a passed time-out closes it while a block is
  // half sent.
  if (!SendDone && Connected && !Cancelled && (TimedOut() || Passed(deadline))) {
    CloseSocket();
  }
}

std::intptr_t TKwSock::HandleSocketMessage(const platform::WindowMessage& message) {
  if (message.message < WM_SOCK_EVENT || message.message > WM_SOCK_READ) {
    return 0;  // WM_SOCK_WAKE only ends a wait
  }
  // A report about a socket or lookup that is gone belongs to nothing any more.
  if (message.message == WM_SOCK_EVENT && message.wParam != socket_.serial()) {
    return 0;
  }
  // (A socket listening in wait mode reports its connections as WM_SOCK_ASYNC too.)
  if (message.message == WM_SOCK_ASYNC && message.wParam != lookup_.serial() &&
      message.wParam != socket_.serial()) {
    return 0;
  }
  // Every message that gets this far counts as activity and pushes the TimeOut back.
  LastActivity = Now();
  try {
    switch (message.message) {
      case WM_SOCK_EVENT:
        // FD_CONNECT reads this flag to tell a successful connect from a failed one.
        LastEventOK = as::selectError(message.lParam) == 0;
        HandleSocketEvent(as::selectEvent(message.lParam));
        break;
      case WM_SOCK_ASYNC:
        LastEventOK = as::selectError(message.lParam) == 0;
        // Setting AsyncDone ends the waits in ResolveHost and Accept.
        AsyncDone = true;
        break;
      case WM_SOCK_SEND:
        SendPending();
        break;
      case WM_SOCK_READ:
        ReadPending();
        break;
      default:
        break;
    }
  } catch (...) {
    // A failing event handler must not take the message loop down.
  }
  return 0;
}

void TKwSock::HandleSocketEvent(std::uint16_t event) {
  switch (event) {
    case as::kFdRead:
      if (Connected) {
        ReadPending();
      }
      break;
    case as::kFdWrite:
      if (Connected) {
        SendPending();
      }
      break;
    case as::kFdAccept:
      Connected = true;
      SocketAccepting();
      break;
    case as::kFdConnect:
      if (LastEventOK) {
        Connected = true;
        SocketConnected();
      }
      break;
    case as::kFdClose: {
      // What the peer sent before closing can still be read.
      while (!Cancelled && recvBuf_.Size() < 2 * MaxLineLength) {
        int error = 0;
        if (ReceiveOnce(error) <= 0) {
          break;
        }
      }
      CloseSocket();
      break;
    }
    default:
      break;
  }
}

void TKwSock::SendPending() {
  if (tls_) {
    SendPendingTls();
    return;
  }
  // When nothing is queued, the call is cancelled or the socket is closed, nothing is sent and
  // SendDone is left unchanged. A cancelled wait then ends through CanContinue instead.
  if (SendBufSize() == 0 || Cancelled || !socket_.valid()) {
    return;
  }
  const std::size_t count = std::min(kIoChunk, SendBufSize());
  int error = 0;
  // The socket may take fewer bytes than offered, and sendStart_ advances only by what it took.
  const long sent = socket_.send(sendBuf_.data() + sendStart_, count, error);
  if (sent < 0) {
    LastError = error;
    if (error != as::kWouldBlock) {
      // The connection is broken: every wait on it must end now.
      CloseSocket();
    }
    return;  // otherwise FD_WRITE tells when there is room again
  }
  sendStart_ += static_cast<std::size_t>(sent);
  if (SendBufSize() == 0) {
    sendBuf_.clear();
    sendStart_ = 0;
    SendDone = true;
  } else {
    // Compacts the way TLineBuffer does, once at least half the storage has been sent.
    if (sendStart_ >= sendBuf_.size() / 2) {
      sendBuf_.erase(0, sendStart_);
      sendStart_ = 0;
    }
    // The rest follows after the messages already queued.
    platform::postMessage(SocketWindow(), WM_SOCK_SEND);
  }
  // BytesSent counts bytes handed to the socket, for OnPacketSent progress. SendStream resets it
  // at the start of each stream.
  BytesSent += static_cast<std::uint32_t>(sent);
  if (OnPacketSent) {
    OnPacketSent(*this);
  }
}

void TKwSock::ReadPending() {
  if (!socket_.valid()) {
    return;
  }
  // A peer that sends more than anyone reads waits in its own buffers, not in ours.
  if (recvBuf_.Size() >= 2 * MaxLineLength) {
    // readPaused_ lets ResumeReading post WM_SOCK_READ once the reader drains the buffer. Without
    // that repost, reading would wait for another socket event.
    readPaused_ = true;
    return;
  }
  int error = 0;
  const long got = ReceiveOnce(error);
  if (got < 0) {
    LastError = error;
    if (error != as::kWouldBlock) {
      CloseSocket();
    }
    return;
  }
  // The TLS session has ended even though the socket is still open, so the connection is closed.
  if (tls_ && tls_->Ended()) {
    CloseSocket();
    return;
  }
  // A read that fills the whole chunk suggests more is waiting. Posting WM_SOCK_READ goes on after
  // the messages already queued instead of looping here.
  if (static_cast<std::size_t>(got) == kIoChunk) {
    platform::postMessage(SocketWindow(), WM_SOCK_READ);
  }
}

long TKwSock::ReceiveOnce(int& error) {
  char chunk[kIoChunk];
  const long got = socket_.recv(chunk, sizeof chunk, error);
  // Zero means the peer closed and a negative value means an error. Both return unchanged, and
  // callers tell them apart.
  if (got <= 0) {
    return got;
  }
  if (!tls_) {
    recvBuf_.Append(chunk, static_cast<std::size_t>(got));
    return got;
  }
  // With TLS, raw bytes go to the pump, and recvBuf_ receives only the decrypted plaintext.
  tls_->Feed(chunk, static_cast<std::size_t>(got));
  // During the handshake the bytes wait for StartTls, which steps it.
  if (tls_->HandshakeDone()) {
    TakeUpTlsPlain();
  }
  return got;
}

void TKwSock::TakeUpTlsPlain() {
  // Reading may have produced something to answer (a key update).
  if (tls_->TakePlain(recvBuf_)) {
    platform::postMessage(SocketWindow(), WM_SOCK_SEND);
  }
}

bool TKwSock::FlushTlsOutput() {
  // Returns false when the socket refuses the records; the error is left in LastError.
  return tls_->Flush(LastError);
}

// As SendPending, with each piece encrypted before it goes: the plain bytes count as sent
// once they are sealed into records the socket has taken.
void TKwSock::SendPendingTls() {
  if (!socket_.valid()) {
    return;
  }
  // A failed flush means the socket is broken, so the connection is closed.
  if (!FlushTlsOutput()) {
    CloseSocket();
    return;
  }
  if (!tls_->OutputEmpty()) {
    return;  // the socket is full; FD_WRITE brings us back
  }
  // Until the handshake ends, plaintext stays queued. SendDone is set only when nothing is queued
  // at all.
  if (SendBufSize() == 0 || Cancelled || !tls_->HandshakeDone()) {
    if (SendBufSize() == 0) {
      SendDone = true;
    }
    return;
  }
  const std::size_t count = std::min(kIoChunk, SendBufSize());
  if (!tls_->Seal(sendBuf_.data() + sendStart_, count)) {
    CloseSocket();
    return;
  }
  // Unlike the plain path, the whole count is consumed once sealed, because the pump holds the
  // records until they are flushed.
  sendStart_ += count;
  if (SendBufSize() == 0) {
    sendBuf_.clear();
    sendStart_ = 0;
  } else if (sendStart_ >= sendBuf_.size() / 2) {
    sendBuf_.erase(0, sendStart_);
    sendStart_ = 0;
  }
  if (!FlushTlsOutput()) {
    CloseSocket();
    return;
  }
  // When records remain after the flush, FD_WRITE continues the send rather than a posted message.
  if (SendBufSize() == 0 && tls_->OutputEmpty()) {
    SendDone = true;
  } else if (tls_->OutputEmpty()) {
    // The rest follows after the messages already queued.
    platform::postMessage(SocketWindow(), WM_SOCK_SEND);
  }
  // Counts plaintext bytes, not the size of the records.
  BytesSent += static_cast<std::uint32_t>(count);
  if (OnPacketSent) {
    OnPacketSent(*this);
  }
}

void TKwSock::StartTls() {
  if (!Connected || !socket_.valid()) {
    throw ESockError(KwConst::SNotConnected);
  }
  // Plaintext received before the switch would otherwise be read later as if it had come over the
  // secured channel.
  if (!recvBuf_.Empty()) {
    CloseSocket();
    throw ESockError("TLS: " + Host + " sent more than its answer before the handshake");
  }
  std::string problem;
  tls_ = TTlsPump::Create(
      Host, TlsCAFile,
      [this](const char* data, std::size_t count, int& error) {
        // The pump writes its records straight to the socket through this callback.
        return socket_.send(data, count, error);
      },
      kIoChunk, problem);
  if (!tls_) {
    CloseSocket();
    throw ESockError(problem);
  }
  MarkActivity();
  // The handshake as a whole gets ConnectTimeOut from now, not each step.
  const std::uint32_t deadline = LastActivity + ConnectTimeOut;
  while (true) {
    // A close event or a failed read during a wait closes the socket, which resets tls_.
    if (!tls_ || !Connected) {
      CloseSocket();
      throw ESockError("TLS: " + Host + " closed the connection during the handshake");
    }
    const TTlsSession::Result step = tls_->Handshake();
    // Flushed every round, because each handshake step may produce records to send.
    const bool flushed = FlushTlsOutput();
    if (step == TTlsSession::Result::Failed) {
      problem = tls_->FailureText();
      // The alert that says why goes to the server as well.
      FlushTlsOutput();
      CloseSocket();
      throw ESockError(problem);
    }
    if (!flushed || !Connected) {
      CloseSocket();
      throw ESockError("TLS: " + Host + " closed the connection during the handshake");
    }
    if (step == TTlsSession::Result::Done && tls_->OutputEmpty()) {
      break;
    }
    if (Cancelled || Passed(deadline)) {
      const bool cancelled = Cancelled;
      CloseSocket();
      // A ConnectTimeOut of 30000 reads "30 seconds"; 2500 reads "2500 ms".
      const std::string limit = ConnectTimeOut % 1000 == 0
                                    ? std::to_string(ConnectTimeOut / 1000) + " seconds"
                                    : std::to_string(ConnectTimeOut) + " ms";
      throw ESockError(cancelled ? std::string(KwConst::SConnectionCanceled)
                                 : "TLS: no handshake with " + Host + " within " + limit);
    }
    // Sleeps until the socket brings bytes (FD_READ feeds them in) or has room again.
    WaitStepUntil(deadline);
  }
  // The server may have spoken already in the records that ended the handshake.
  TakeUpTlsPlain();
  if (tls_->Ended()) {
    const std::string text = tls_->FailureText().empty()
                                 ? "TLS: " + Host + " ended the session at once"
                                 : tls_->FailureText();
    CloseSocket();
    throw ESockError(text);
  }
}

void TKwSock::TakeUpReceived() {
  // Drains what the socket holds now without waiting, up to the 2 × MaxLineLength cap. A
  // would-block error ends the loop and leaves the connection open, while a return of 0 (peer
  // closed) or any other error closes it.
  while (Connected && socket_.valid() && recvBuf_.Size() < 2 * MaxLineLength) {
    int error = 0;
    const long got = ReceiveOnce(error);
    if (got > 0) {
      if (tls_ && tls_->Ended()) {
        CloseSocket();
        break;
      }
      continue;
    }
    if (got == 0 || error != as::kWouldBlock) {
      LastError = error;
      CloseSocket();
    }
    break;
  }
}

void TKwSock::QueueData(const char* data, std::size_t length) {
  sendBuf_.append(data, length);
}

void TKwSock::SendString(std::string_view text) {
  // Each send clears an earlier Cancel.
  Cancelled = false;
  MarkActivity();
  // Bytes queued without a connection would go out first on the next one.
  if (!Connected) {
    return;
  }
  QueueData(text.data(), text.size());
  SendDone = false;
  platform::sendMessage(SocketWindow(), WM_SOCK_SEND);
  // Returns after SendDone, a time-out, a cancel or a close, whichever comes first.
  WaitUntilSent();
}

void TKwSock::SendLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  SendString(line);
}

void TKwSock::SendBuffer(const char* data, std::size_t length) {
  if (!CanContinue() || !Connected) {
    return;
  }
  if (length == 0) {
    // A length of 0 means the data is a NUL-terminated text, measured with strlen.
    length = std::strlen(data);
  }
  QueueData(data, length);
  MarkActivity();
  SendDone = false;
  platform::sendMessage(SocketWindow(), WM_SOCK_SEND);
  WaitUntilSent();
}

void TKwSock::SendStream(mail::TStream& source, std::int64_t count) {
  if (Cancelled) {
    return;
  }
  const std::int64_t available = source.Size() - source.Position();
  // A negative count sends the rest of the stream, and any count is capped by what is left.
  // Example: size 100, position 40 and count 80 give a total of 60.
  const std::int64_t total = count < 0 ? available : std::min(count, available);
  BytesSent = 0;
  // BytesTotal holds only the low 32 bits of the total.
  BytesTotal = static_cast<std::uint32_t>(total);
  SendDone = false;
  std::int64_t done = 0;
  std::vector<char> chunk(kStreamChunk);
  while (Connected && done < total && CanContinue()) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kStreamChunk, total - done));
    const std::size_t got = source.Read(chunk.data(), want);
    // A read of 0 bytes ends the send early, with done still below total.
    if (got == 0) {
      break;
    }
    QueueData(chunk.data(), got);
    platform::postMessage(SocketWindow(), WM_SOCK_SEND);
    SendDone = false;
    WaitUntilSent();
    done += static_cast<std::int64_t>(got);
  }
}

std::string TKwSock::SendCommand(std::string_view line) {
  SendLine(line);
  LastReply = ReadLine();
  // Only one line is read. For a multi-line reply, the remaining lines stay in recvBuf_ for later
  // ReadLine calls.
  LastCode = ParseReplyCode(LastReply);
  return LastReply;
}

std::string TKwSock::ReadLine() {
  if (TimeOut > 0) {
    MarkActivity();
    // Each ReadLine restarts the activity clock, so its deadline is TimeOut after the call.
    return ReadLineUntil(LastActivity + TimeOut);
  }
  return ReadLineUntil(std::nullopt);
}

std::string TKwSock::ReadLineUntil(std::optional<std::uint32_t> deadline) {
  while (true) {
    const std::size_t length = recvBuf_.FindLine();
    if (length > 0) {
      // The returned text keeps its line end, CR LF included when the peer sent one.
      return ReadBufferText(length);
    }
    const std::size_t searched = recvBuf_.Size();
    // MaxLineLength bytes with no '\n' is treated as a peer out of step. The connection is closed
    // and Cancelled is set, so later waits end at once.
    if (searched >= MaxLineLength) {
      recvBuf_.Clear();
      CloseSocket();
      Cancelled = true;
      return {};
    }
    if (!CanContinue() || !Connected || Passed(deadline)) {
      return {};
    }
    WaitStepUntil(deadline);
    if (Cancelled) {
      // Gives back only the bytes that were buffered before this wait step, without a line end.
      return ReadBufferText(searched);
    }
  }
}

std::size_t TKwSock::ReadBuffer(void* buffer, std::size_t count) {
  const std::size_t taken = recvBuf_.Take(buffer, count);
  ResumeReading();
  return taken;
}

std::string TKwSock::ReadBufferText(std::size_t count) {
  std::string text = recvBuf_.TakeText(count);
  ResumeReading();
  return text;
}

void TKwSock::ResumeReading() {
  // Posts WM_SOCK_READ only once after a pause, when the buffer has fallen below the cap.
  if (readPaused_ && recvBuf_.Size() < 2 * MaxLineLength) {
    readPaused_ = false;
    platform::postMessage(SocketWindow(), WM_SOCK_READ);
  }
}

bool TKwSock::ResolveHost() {
  Address.sin_family = AF_INET;
  in_addr dotted{};
  // A dotted IPv4 address skips the lookup entirely.
  if (::inet_pton(AF_INET, Host.c_str(), &dotted) == 1) {
    Address.sin_addr = dotted;
    return true;
  }
  // An s_addr of 0 marks the host as unresolved, and Connect tests for exactly that.
  Address.sin_addr.s_addr = 0;
  LastEventOK = true;
  MarkActivity();
  AsyncDone = false;
  CreateSocketWindow();
  lookup_.start(Host, Resolver, SocketWindow(), WM_SOCK_ASYNC);
  WaitWhile([this] {
    // The wait ends on a result, a failed event, a cancel, or LookupTimeOut since the lookup
    // started.
    if (AsyncDone || !LastEventOK || Cancelled ||
        static_cast<std::uint32_t>(Now() - LastActivity) > LookupTimeOut) {
      return false;
    }
    // Set again each round, so the sleep wakes just after LookupTimeOut.
    stepDeadline_ = LastActivity + LookupTimeOut + 1;
    return true;
  });
  stepDeadline_.reset();
  const bool finished = AsyncDone;
  if (!finished) {
    lookup_.cancel();
  }
  if (!finished || !LastEventOK) {
    return false;
  }
  Address.sin_addr.s_addr = lookup_.address();
  if (OnHostResolved) {
    OnHostResolved(*this);
  }
  return true;
}

void TKwSock::Connect() {
  Cancelled = false;
  if (Connected) {
    throw ESockError(KwConst::SAlreadyConnected);
  }
  CreateSocketWindow();
  ResolveHost();
  // OnInvalidHost gets one chance: it sets handled, and the host is looked up again. A second
  // failure throws SInvalidAddress.
  for (int failures = 1; Address.sin_addr.s_addr == 0; ++failures) {
    if (failures > 1 || !OnInvalidHost) {
      throw ESockError(KwConst::SInvalidAddress);
    }
    bool handled = false;
    OnInvalidHost(*this, handled);
    if (!handled) {
      throw ESockError(KwConst::SInvalidAddress);
    }
    ResolveHost();
  }
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<std::uint16_t>(Port));
  // A new connection starts clean: nothing of an earlier one is read or sent on it.
  recvBuf_.Clear();
  readPaused_ = false;
  sendBuf_.clear();
  sendStart_ = 0;
  if (!socket_.valid() && !CreateSocket()) {
    throw ESockError(KwConst::SNewSocketError);
  }
  // Events are selected before connect is called, so the FD_CONNECT outcome reaches this window.
  socket_.select(SocketWindow(), WM_SOCK_EVENT, as::kFdAll);
  LastEventOK = true;
  const int error = socket_.connect(Address);
  // A non-blocking connect normally reports would-block, and the outcome arrives later as
  // FD_CONNECT.
  if (error != 0 && error != as::kWouldBlock) {
    LastError = error;
    // CloseSocket(false) skips OnDisconnect, because no connection ever existed.
    CloseSocket(false);
    throw ESockError(SocketErrorText(error));
  }
  MarkActivity();
  // The loop ends on FD_CONNECT success (Connected), FD_CONNECT with an error (LastEventOK false),
  // a cancel, or ConnectTimeOut.
  while (!Connected && LastEventOK && !Cancelled &&
         static_cast<std::uint32_t>(Now() - LastActivity) <= ConnectTimeOut) {
    stepDeadline_ = LastActivity + ConnectTimeOut + 1;
    ConnectWaitStep();
  }
  stepDeadline_.reset();
  if (Connected) {
    if (TlsOnConnect) {
      StartTls();
    }
    return;
  }
  const char* reason = Cancelled      ? KwConst::SConnectionCanceled
                       : !LastEventOK ? KwConst::SConnectionFailed
                                      : KwConst::SConnectionTimedOut;
  // A connection given up on must not come alive later.
  if (OnConnectionFailed) {
    // With OnConnectionFailed set, the handler takes the place of the exception, and no
    // OnDisconnect is sent.
    CloseSocket(false);
    OnConnectionFailed(*this);
    return;
  }
  CloseSocket();
  throw ESockError(reason);
}

// retries limits both the lookups and the connects. For example, 3 allows up to 3 lookups 500 ms
// apart, retried only on try-again errors, and up to 3 blocking connects 1 s apart. With 0,
// nothing is attempted and the result is false.
bool TKwSock::ConnectBlocking(std::uint8_t retries) {
  Cancelled = false;
  if (Connected) {
    CloseSocket();
  }
  CreateSocketWindow();
  in_addr dotted{};
  std::uint32_t address = 0;
  if (::inet_pton(AF_INET, Host.c_str(), &dotted) == 1) {
    address = dotted.s_addr;
  } else {
    bool resolved = false;
    for (int attempt = 0; attempt < retries; ++attempt) {
      // Without a Resolver, kNoRecovery fails the lookup at once, with no retry.
      const int error = Resolver ? Resolver(Host, address) : as::kNoRecovery;
      if (error == 0) {
        resolved = true;
        break;
      }
      if (error != as::kTryAgain) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!resolved) {
      return false;
    }
  }
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = address;
  Address.sin_port = htons(static_cast<std::uint16_t>(Port));
  recvBuf_.Clear();
  readPaused_ = false;
  sendBuf_.clear();
  sendStart_ = 0;
  for (int attempt = 0; attempt < retries; ++attempt) {
    if (!socket_.valid() && !CreateSocket()) {
      return false;
    }
    const int error = socket_.connectBlocking(Address, static_cast<int>(ConnectTimeOut));
    if (error == 0) {
      Connected = true;
      // Events are selected only after the blocking connect has succeeded.
      socket_.select(SocketWindow(), WM_SOCK_EVENT, as::kFdAll);
      return true;
    }
    LastError = error;
    CloseSocket();
    if (attempt + 1 < retries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
  }
  return false;
}

TKwSock::TKwSock(DeferWindow) {
  InitSocket();
}

void TKwSock::AdoptSocket(int fd) {
  socket_.adopt(fd);
}

void TKwSock::SelectAllEvents() {
  socket_.select(SocketWindow(), WM_SOCK_EVENT, as::kFdAll);
}

void TKwSock::Listen(bool waitMode) {
  if (!socket_.valid() && !CreateSocket()) {
    return;
  }
  CreateSocketWindow();
  Address = sockaddr_in{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_ANY);
  Address.sin_port = htons(static_cast<std::uint16_t>(Port));
  AsyncDone = false;
  // In wait mode, connections arrive as WM_SOCK_ASYNC, which sets AsyncDone for Accept. Otherwise,
  // FD_ACCEPT goes through HandleSocketEvent.
  socket_.select(SocketWindow(), waitMode ? WM_SOCK_ASYNC : WM_SOCK_EVENT, as::kFdAccept);
  // A port taken by another program fails at bind already; that failure is reported too.
  const int error = socket_.listen(Address, 50);
  if (error != 0) {
    LastError = error;
    throw ESockError(std::string(KwConst::SCannotListen) + std::to_string(Port) + "\r\n" +
                     SocketErrorText(error));
  }
  // Port 0 listens on a port the system picks; Port and Address tell which.
  socklen_t length = sizeof Address;
  ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&Address), &length);
  Port = ntohs(Address.sin_port);
}

int TKwSock::Accept() {
  // Waits for AsyncDone, which a listener in wait mode gets from WM_SOCK_ASYNC.
  while (!AsyncDone && !Cancelled) {
    WaitStep();
  }
  if (Cancelled) {
    throw ESockError(KwConst::SAcceptCanceled);
  }
  if (!LastEventOK) {
    throw ESockError(KwConst::SDataConnectionError);
  }
  // Taken: the next Accept waits for the next connection.
  AsyncDone = false;
  sockaddr_in peer{};
  int error = 0;
  const int fd = socket_.accept(peer, error);
  if (fd < 0) {
    LastError = error;
    throw ESockError(SocketErrorText(error));
  }
  // From here on, Address holds the peer's address, not the listening one.
  Address = peer;
  return fd;
}

void TKwSock::CloseSocket() {
  CloseSocket(true);
}

void TKwSock::CloseSocket(bool report) {
  // Connected is cleared first, so every wait loop sees the close on its next check.
  Connected = false;
  // What was not sent belongs to the connection that is gone.
  sendBuf_.clear();
  sendStart_ = 0;
  // SendDone is set to true so that WaitUntilSent ends.
  SendDone = true;
  if (tls_) {
    // A goodbye the server can tell from a cut connection; sent if the socket takes it.
    if (socket_.valid()) {
      tls_->Goodbye();
    }
    tls_.reset();
  }
  // A socket that is already closed is not closed or reported a second time.
  if (!socket_.valid()) {
    return;
  }
  socket_.close();
  if (report && !destroying_ && OnDisconnect) {
    OnDisconnect(*this);
  }
}

void TKwSock::Disconnect() {
  CloseSocket();
  // Unlike CloseSocket, Disconnect also drops unread bytes.
  recvBuf_.Clear();
  readPaused_ = false;
  // Wakes a wait on this thread so that it sees the closed state.
  platform::postMessage(SocketWindow(), WM_SOCK_WAKE);
}

void TKwSock::Cancel() {
  MarkCancelled();
}

void TKwSock::EnsureConnected() {
  // OnConnectionRequired gets one chance. Failure throws std::runtime_error, not ESockError.
  for (int pass = 1; !Connected; ++pass) {
    if (pass > 1 || !OnConnectionRequired) {
      throw std::runtime_error(KwConst::SNotConnected);
    }
    bool handled = false;
    OnConnectionRequired(*this, handled);
    if (!handled) {
      throw std::runtime_error(KwConst::SNotConnected);
    }
  }
}

void TKwSock::CheckSocketError(int tolerated, std::string& text) {
  // When LastError equals tolerated, text is cleared. Otherwise text gets the error's text, and
  // the same text is thrown; with LastError 0, that text is empty.
  if (LastError == tolerated) {
    text.clear();
    return;
  }
  text = SocketErrorText(LastError);
  throw ESockError(text);
}
