/*
 * Wraps a non-blocking IPv4 TCP socket whose readiness is watched by two QSocketNotifiers on the
 * Qt event loop. onReadable and onWritable translate notifier activity into FD_* events and post
 * them to the selected window, with the socket's serial as wParam and the event and error packed
 * as lParam. A notifier is disabled each time it fires and re-armed by recv, send or accept, so
 * each readiness is reported once until the caller acts on it. HostLookup runs a resolver on a
 * detached thread that shares a mutex-guarded result with its owner; cancelling makes the thread
 * drop its result and post nothing. System errors are turned into classic socket error numbers.
 */
#include "platform/asyncsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace platform::asyncsock {
namespace {

// Shared by sockets and lookups and starting at 1, so every create, adopt or start gets a new
// serial and a late message carrying an old serial can be recognised.
std::atomic<std::uintptr_t> nextSerial{1};

// errno -> classic socket error number (the BSD numbers plus 10000).
struct ErrnoMapping {
  int errnoValue;
  int error;
};
// Searched linearly and the first match wins; ESHUTDOWN and EPIPE share one number.
constexpr ErrnoMapping kErrnoMappings[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},
    {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},  {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
    {EPIPE, 10058},           {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},    {ELOOP, 10062},        {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},
    {EUSERS, 10068},          {EDQUOT, 10069},       {ESTALE, 10070},
    {EREMOTE, 10071},
};

}  // namespace

int errorFromErrno(int errnoValue) {
  // EAGAIN is tested before the table, which lists only EWOULDBLOCK; where the two differ, both
  // still give kWouldBlock.
  if (errnoValue == EAGAIN) {
    return kWouldBlock;
  }
  for (const auto& mapping : kErrnoMappings) {
    if (mapping.errnoValue == errnoValue) {
      return mapping.error;
    }
  }
  // An errno value with no entry is passed through unchanged.
  return errnoValue;
}

int errorFromLookup(int gaiResult) {
  switch (gaiResult) {
    case 0:
      return 0;
    case EAI_NONAME:
      return kHostNotFound;
    case EAI_AGAIN:
      return kTryAgain;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return kNoData;
    default:
      // Every other getaddrinfo failure, such as a system error, counts as unrecoverable.
      return kNoRecovery;
  }
}

AsyncSocket::AsyncSocket() = default;

AsyncSocket::~AsyncSocket() {
  close();
}

int AsyncSocket::create() {
  // Closing first drops an earlier descriptor and its notifiers, so a socket object can be created
  // again.
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) {
    return errorFromErrno(errno);
  }
  // A new serial per creation separates messages of the new socket from those of the one it
  // replaced.
  serial_ = nextSerial.fetch_add(1);
  state_ = State::Fresh;
  return 0;
}

void AsyncSocket::select(WindowHandle window, std::uint32_t message, std::uint16_t events) {
  window_ = window;
  message_ = message;
  events_ = events;
  // No events, or no descriptor, removes both notifiers; a later select creates new ones on
  // whatever fd_ is then.
  if (events == 0 || fd_ < 0) {
    readNotifier_.reset();
    writeNotifier_.reset();
    return;
  }
  if (!readNotifier_) {
    // Notifiers start disabled and are enabled only by armRead or armWrite below; their callbacks
    // capture this, and close resets them before the object can go away.
    readNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    readNotifier_->setEnabled(false);
    QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, [this] { onReadable(); });
  }
  if (!writeNotifier_) {
    writeNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    writeNotifier_->setEnabled(false);
    QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, [this] { onWritable(); });
  }
  // A Fresh socket arms nothing here; connect or listen arms the notifiers once they have been
  // called.
  switch (state_) {
    case State::Connecting:
      armWrite(true);
      break;
    case State::Listening:
      armRead(true);
      break;
    case State::Connected:
      // A socket that is already connected reports room to write once, then data as it comes.
      armRead(true);
      armWrite(true);
      break;
    default:
      break;
  }
}

int AsyncSocket::connect(const sockaddr_in& address) {
  if (fd_ < 0) {
    return errorFromErrno(EBADF);
  }
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    state_ = State::Connected;
    // A connection made at once gets its FD_CONNECT and FD_WRITE posted directly, as no write
    // readiness will be waited for.
    post(kFdConnect, 0);
    post(kFdWrite, 0);
    armRead(true);
    return 0;
  }
  const int error = errno;
  if (error != EINPROGRESS) {
    return errorFromErrno(error);
  }
  state_ = State::Connecting;
  // Completion is detected by onWritable, which reads SO_ERROR to tell success from failure.
  armWrite(true);
  return kWouldBlock;
}

int AsyncSocket::connectBlocking(const sockaddr_in& address, int timeoutMs) {
  if (fd_ < 0) {
    return errorFromErrno(EBADF);
  }
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      return errorFromErrno(errno);
    }
    pollfd entry{fd_, POLLOUT, 0};
    int ready = 0;
    // A signal interrupting poll repeats the wait with the full timeoutMs.
    do {
      ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // poll returning 0 means the time ran out, reported as the classic number for ETIMEDOUT.
    if (ready == 0) {
      return errorFromErrno(ETIMEDOUT);
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Writable is not success: the outcome of the connect is read from SO_ERROR.
    if (ready < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return errorFromErrno(errno);
    }
    if (error != 0) {
      return errorFromErrno(error);
    }
  }
  // No notifier is armed here; reports start only after select is called on the connected socket.
  state_ = State::Connected;
  return 0;
}

int AsyncSocket::listen(const sockaddr_in& address, int backlog) {
  if (fd_ < 0) {
    return errorFromErrno(EBADF);
  }
  // A restarted server takes its port back although old connections linger in TIME_WAIT.
  const int reuse = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, backlog) != 0) {
    return errorFromErrno(errno);
  }
  state_ = State::Listening;
  armRead(true);
  return 0;
}

int AsyncSocket::accept(sockaddr_in& peer, int& error) {
  error = 0;
  if (fd_ < 0) {
    error = errorFromErrno(EBADF);
    return -1;
  }
  socklen_t length = sizeof peer;
  // The accepted descriptor is non-blocking and close-on-exec like the listener, ready to be
  // handed to adopt.
  const int fd =
      ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    error = errorFromErrno(errno);
  }
  // Re-armed whether or not accept succeeded, so the next waiting connection is reported as
  // FD_ACCEPT again.
  armRead(true);
  return fd;
}

void AsyncSocket::adopt(int fd) {
  close();
  fd_ = fd;
  // The adopted descriptor gets its own serial and counts as Connected, so a following select arms
  // both reading and writing.
  serial_ = nextSerial.fetch_add(1);
  state_ = State::Connected;
}

long AsyncSocket::send(const void* data, std::size_t length, int& error) {
  error = 0;
  if (fd_ < 0) {
    error = errorFromErrno(EBADF);
    return -1;
  }
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; fewer bytes than length may be
  // taken, and the count says how many.
  const ssize_t sent = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    error = errorFromErrno(errno);
    if (error == kWouldBlock) {
      armWrite(true);
    }
    return -1;
  }
  return static_cast<long>(sent);
}

long AsyncSocket::recv(void* data, std::size_t length, int& error) {
  error = 0;
  if (fd_ < 0) {
    error = errorFromErrno(EBADF);
    return -1;
  }
  const ssize_t received = ::recv(fd_, data, length, MSG_DONTWAIT);
  if (received < 0) {
    error = errorFromErrno(errno);
  }
  // Reading re-arms FD_READ, even after an error, so further data or the end of the stream is
  // reported again.
  if (state_ == State::Connected) {
    armRead(true);
  }
  return static_cast<long>(received);
}

void AsyncSocket::close() {
  // The notifiers go before the descriptor is closed, so none watches a closed or reused
  // descriptor; events_ 0 also silences post.
  readNotifier_.reset();
  writeNotifier_.reset();
  events_ = 0;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  state_ = State::Closed;
}

void AsyncSocket::armRead(bool on) {
  // FD_READ, FD_CLOSE and FD_ACCEPT all come through the read notifier, so it is enabled only when
  // one of them is selected.
  if (readNotifier_ && (events_ & (kFdRead | kFdClose | kFdAccept)) != 0) {
    readNotifier_->setEnabled(on);
  }
}

void AsyncSocket::armWrite(bool on) {
  // FD_WRITE and FD_CONNECT both come through the write notifier.
  if (writeNotifier_ && (events_ & (kFdWrite | kFdConnect)) != 0) {
    writeNotifier_->setEnabled(on);
  }
}

// Readable means data, the end of the stream or an error; one look without taking
// anything tells which. FD_READ is reported once until the data is taken.
void AsyncSocket::onReadable() {
  // Disarmed first so that the notifier does not fire again for the same data before the owner
  // calls recv or accept.
  armRead(false);
  if (state_ == State::Listening) {
    post(kFdAccept, 0);
    return;
  }
  char probe = 0;
  // A peek of one byte leaves the data in place for the owner's recv.
  const ssize_t peeked = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) {
    post(kFdRead, 0);
  } else if (peeked == 0) {
    post(kFdClose, 0);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    // A readiness with nothing to read is treated as spurious, and the socket waits again.
    armRead(true);
  } else {
    post(kFdClose, errorFromErrno(errno));
  }
}

void AsyncSocket::onWritable() {
  // Disarmed after one report; it fires again only after send meets kWouldBlock.
  armWrite(false);
  if (state_ == State::Connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error != 0) {
      // A failed connect posts only FD_CONNECT with the error; no FD_WRITE follows.
      state_ = State::Closed;
      post(kFdConnect, errorFromErrno(error));
      return;
    }
    state_ = State::Connected;
    post(kFdConnect, 0);
    armRead(true);
  }
  // After a successful connect this falls through, so the window gets FD_CONNECT followed by
  // FD_WRITE.
  post(kFdWrite, 0);
}

void AsyncSocket::post(std::uint16_t event, int error) {
  // Events that were not selected, or a socket with no window, are dropped silently.
  if ((events_ & event) != 0 && window_ != 0) {
    postMessage(window_, message_, serial_, makeSelectParam(event, error));
  }
}

int systemResolve(const std::string& host, std::uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (status != 0) {
    return errorFromLookup(status);
  }
  int error = kNoData;
  for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      // The first IPv4 entry wins; s_addr is already in network order, as ResolveFunction
      // promises.
      address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
      error = 0;
      break;
    }
  }
  ::freeaddrinfo(result);
  return error;
}

// Owned jointly by the HostLookup and its worker thread, so it outlives whichever of the two
// finishes first; error stays kNoRecovery and address 0 until a result arrives.
struct HostLookup::Shared {
  std::mutex mutex;
  bool cancelled = false;
  int error = kNoRecovery;
  std::uint32_t address = 0;
};

void HostLookup::start(const std::string& host, ResolveFunction resolve, WindowHandle window,
                       std::uint32_t message) {
  // Cancelling first keeps an earlier lookup from posting after this one has started.
  cancel();
  auto shared = std::make_shared<Shared>();
  shared_ = shared;
  serial_ = nextSerial.fetch_add(1);
  const std::uintptr_t serial = serial_;
  // The lookup may take long; it runs beside the thread, which goes on with its messages.
  std::thread([shared, host, resolve = std::move(resolve), window, message, serial] {
    std::uint32_t address = 0;
    // An empty resolve function yields kNoRecovery instead of being called.
    const int error = resolve ? resolve(host, address) : kNoRecovery;
    // The lock is held through the post, so once cancel has returned the thread can no longer
    // post.
    const std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->cancelled) {
      return;
    }
    shared->error = error;
    shared->address = address;
    // The event bits are 0; the message carries only the lookup's serial and its error.
    postMessage(window, message, serial, makeSelectParam(0, error));
  }).detach();
}

void HostLookup::cancel() {
  if (shared_) {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    // The flag is set under the lock, so a thread that is about to post either sees it or has
    // already finished posting.
    shared_->cancelled = true;
  }
  shared_.reset();
}

int HostLookup::error() const {
  if (!shared_) {
    return kNoRecovery;
  }
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  // The worker writes these fields, so they are read under the same lock; before completion the
  // result is kNoRecovery.
  return shared_->error;
}

std::uint32_t HostLookup::address() const {
  if (!shared_) {
    return 0;
  }
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  // 0 until a lookup has finished successfully, and after cancel.
  return shared_->address;
}

}  // namespace platform::asyncsock
