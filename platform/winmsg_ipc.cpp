/*
 * Carries window messages between processes of one user over Unix stream sockets in a private
 * runtime folder. Each published window gets an Endpoint that binds a socket whose file name holds
 * its handle, class and title. sendToPeer and findPeerWindow find peers by listing that folder and
 * parsing those names. A sender connects, writes one frame and, for a Send, waits in awaitReply;
 * while it waits, awaitReply serves this thread's own endpoints through the endpoint table. An
 * Endpoint, driven by Qt socket notifiers and a deadline timer, reads each connection's frame
 * without blocking, dispatches it on the window's thread and writes one Reply back on the same
 * connection.
 */
#include "platform/winmsg_ipc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/write_all.h"

namespace platform::ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Every socket file name starts with this; listPeers ignores any other file in the folder.
constexpr std::string_view kSocketPrefix = "w.";
// The handle is written as 16 lower-case hex digits: enough for 64 bits, and a fixed width, so the
// dot after it is found by position.
constexpr std::size_t kHandleDigits = 16;
constexpr int kListenBacklog = 64;
// A peer that is alive answers a connection at once; this only bounds a hung one.
constexpr std::chrono::milliseconds kProbeTimeout{2000};

// Endpoint problems go only to standard error; a refused sender sees its connection close without
// a reply.
void log(const std::string& text) {
  std::cerr << "winmsg: " << text << std::endl;
}

std::string errnoMessage(const std::string& what) {
  return errnoText(what);
}

// The bytes that stand for themselves in a socket file name. A dot is not among them, so escaped
// class and title never contain the separator.
bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;  // only the upper-case form is written, so only it is read
}

// A socket address for dir/name. Paths too long for sun_path go through /proc/self/fd/N of
// the open folder, which the kernel resolves like the folder itself.
class SocketAddress {
 public:
  // Example: with Linux's 108-byte sun_path, a 120-character path becomes /proc/self/fd/7/name
  // when the folder is open as descriptor 7. The object owns that descriptor, so it has to live
  // until bind or connect is done.
  Status make(const std::string& directory, const std::string& name) {
    std::string path = directory + name;
    if (path.size() >= sizeof(address_.sun_path)) {
      dirFd_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dirFd_ < 0) {
        return Status::failure(errnoMessage("cannot open " + directory));
      }
      path = "/proc/self/fd/" + std::to_string(dirFd_) + "/" + name;
      if (path.size() >= sizeof(address_.sun_path)) {
        return Status::failure("the socket name " + name + " is too long");
      }
    }
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    // The length counts the terminating zero, which memcpy copied along with the path.
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return Status::success();
  }
  ~SocketAddress() {
    if (dirFd_ >= 0) {
      ::close(dirFd_);
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t length() const { return length_; }

 private:
  sockaddr_un address_{};
  socklen_t length_ = 0;
  int dirFd_ = -1;
};

// Owns one file descriptor and closes it on destruction or reset. A move leaves the source at -1,
// and release hands the number over without closing it.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// Asks the kernel for the connected peer's credentials; false when they cannot be read. When they
// are read they are copied out even if the user differs, so the caller can log whom it refused.
bool peerIsUser(int fd, uid_t uid, ucred* credentials = nullptr) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    return false;
  }
  if (credentials != nullptr) {
    *credentials = peer;
  }
  return peer.uid == uid;
}

// Rounded up, so a wait never ends before its deadline.
int remainingMs(Clock::time_point deadline) {
  // Example: 1.2 ms left gives 2, and a deadline already past gives 0, which callers treat as
  // timed out. The clamp keeps the value within poll's int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000));
}

void setSendTimeout(int fd, std::chrono::milliseconds timeout) {
  // For SO_SNDTIMEO a zero time-out means no limit, so at least 1 ms is set.
  const auto ms = std::max<long long>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

enum class ConnectResult { Connected, Gone, TimedOut, Failed };

// Whether the process that published a window has ended. kill() answers EPERM for a live
// process of another user, which counts as alive.
bool processGone(pid_t pid) {
  // A pid of zero or below cannot name the publishing process, so it counts as gone.
  return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
}

// Connects to a window's socket. A socket nobody listens on is removed once its process is
// gone; while that process lives it is only being opened (bound, not yet listening) or
// closed, and removing it would leave a starting window unreachable.
ConnectResult connectTo(const std::string& directory, const std::string& name,
                        std::chrono::milliseconds timeout, Descriptor& connection,
                        std::string& problem) {
  SocketAddress address;
  if (auto made = address.make(directory, name); !made) {
    problem = made.message();
    return ConnectResult::Failed;
  }
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    problem = errnoMessage("socket");
    return ConnectResult::Failed;
  }
  // Bounds both a full listen queue (connect) and a peer that stops reading (write).
  setSendTimeout(fd.get(), timeout);
  int result;
  do {
    result = ::connect(fd.get(), address.get(), address.length());
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    problem = errnoMessage("cannot connect to " + name);
    // ECONNREFUSED means a file exists but nothing listens on it. The file is removed when its
    // name does not parse or its process is gone; either way the window counts as gone.
    if (error == ECONNREFUSED) {
      const auto peer = parseSocketFileName(name);
      if (!peer || processGone(handleProcess(peer->handle))) {
        ::unlink((directory + name).c_str());
      }
      return ConnectResult::Gone;
    }
    // The file vanished after the folder was listed.
    if (error == ENOENT) {
      return ConnectResult::Gone;
    }
    // Once the send time-out runs out, EAGAIN or ETIMEDOUT is reported as a time-out; any other
    // error as a failure.
    return error == EAGAIN || error == ETIMEDOUT ? ConnectResult::TimedOut : ConnectResult::Failed;
  }
  // The file's owner does not decide; the listening process's credentials must name this effective
  // user.
  if (!peerIsUser(fd.get(), geteuid())) {
    problem = "the window " + name + " belongs to another user";
    return ConnectResult::Failed;
  }
  // Only a connection that passed every check is handed out; on every other return fd closes it.
  connection = std::move(fd);
  return ConnectResult::Connected;
}

enum class WriteResult { Written, TimedOut, Failed };

// sendAll gives 0 or an errno. EAGAIN or EWOULDBLOCK is what a write stopped by SO_SNDTIMEO
// reports, so it counts as a time-out.
WriteResult writeFrame(int fd, std::string_view bytes) {
  const int error = sendAll(fd, bytes);
  if (error == 0) {
    return WriteResult::Written;
  }
  return error == EAGAIN || error == EWOULDBLOCK ? WriteResult::TimedOut : WriteResult::Failed;
}

// The socket file names of the runtime folder, in handle order.
std::vector<std::pair<PeerName, std::string>> listPeers(const std::string& directory) {
  std::vector<std::pair<PeerName, std::string>> peers;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return peers;
  }
  // Entries whose names do not parse, "." and ".." among them, are skipped.
  while (const dirent* entry = ::readdir(dir)) {
    if (auto peer = parseSocketFileName(entry->d_name)) {
      peers.emplace_back(std::move(*peer), entry->d_name);
    }
  }
  ::closedir(dir);
  // Handles of one process grow with each window, so within a process the order is the order of
  // creation; findPeerWindow takes the first match in this order.
  std::sort(peers.begin(), peers.end(),
            [](const auto& a, const auto& b) { return a.first.handle < b.first.handle; });
  return peers;
}

// The folder is listed because the file name also holds a class and title that a sender holding
// only the handle does not know.
std::optional<std::string> socketNameOf(const std::string& directory, WindowHandle handle) {
  for (auto& [peer, name] : listPeers(directory)) {
    if (peer.handle == handle) {
      return name;
    }
  }
  return std::nullopt;
}

// Published windows by the thread that runs them, so a waiting sender can serve its own.
struct EndpointTable {
  std::mutex mutex;
  std::vector<std::pair<Endpoint*, std::thread::id>> endpoints;
};

EndpointTable& endpointTable() {
  static auto* table = new EndpointTable;  // never destroyed: windows may close during exit
  return *table;
}

// Records the calling thread as the endpoint's owner. listen runs on the window's thread, as
// publish requires, so waits on that thread can serve this endpoint.
void registerEndpoint(Endpoint* endpoint) {
  auto& table = endpointTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  table.endpoints.emplace_back(endpoint, std::this_thread::get_id());
}

// ~Endpoint calls this before it closes its descriptors, so a later round of awaitReply never
// polls them.
void unregisterEndpoint(Endpoint* endpoint) {
  auto& table = endpointTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  std::erase_if(table.endpoints, [&](const auto& entry) { return entry.first == endpoint; });
}

// Returns a copy, so the table's lock is not held while endpoints are served.
std::vector<Endpoint*> endpointsOfThisThread() {
  auto& table = endpointTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  std::vector<Endpoint*> mine;
  for (const auto& [endpoint, thread] : table.endpoints) {
    if (thread == std::this_thread::get_id()) {
      mine.push_back(endpoint);
    }
  }
  return mine;
}

// Waits for the answer on fd. Messages sent meanwhile to windows of this thread are handled,
// one endpoint per round: a handler may close windows, so the list is taken afresh each time.
SendOutcome awaitReply(int fd, WindowHandle window, Clock::time_point deadline) {
  // Collects the answer across partial reads; an answer is never more than a header.
  std::string bytes;
  for (;;) {
    const int timeout = remainingMs(deadline);
    if (timeout == 0) {
      return {SendStatus::TimedOut, 0, "the window did not answer in time"};
    }
    // Index 0 is always the reply connection. Each endpoint's descriptors follow as one run,
    // starting at the index stored in owners.
    std::vector<pollfd> fds{{fd, POLLIN, 0}};
    std::vector<std::pair<Endpoint*, std::size_t>> owners;  // endpoint, first index in fds
    for (Endpoint* endpoint : endpointsOfThisThread()) {
      std::vector<int> descriptors;
      endpoint->collectDescriptors(descriptors);
      owners.emplace_back(endpoint, fds.size());
      for (const int descriptor : descriptors) {
        fds.push_back({descriptor, POLLIN, 0});
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {SendStatus::Failed, 0, errnoMessage("poll")};
    }
    if (fds[0].revents != 0) {
      char buffer[kFrameHeaderSize];
      // Reads at most what the header still lacks, so nothing beyond the answer is taken from the
      // socket.
      const ssize_t got = ::recv(fd, buffer, kFrameHeaderSize - bytes.size(), 0);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return {SendStatus::Failed, 0, "the window refused the message or went away"};
      }
      bytes.append(buffer, static_cast<std::size_t>(got));
      Frame reply;
      const FrameDecode decoded = decodeFrame(bytes, reply);
      // A NeedMore larger than the header announces a block, which only a request can carry, so
      // such an answer is refused along with invalid ones.
      if (decoded.check == FrameCheck::Invalid ||
          (decoded.check == FrameCheck::NeedMore && decoded.size > kFrameHeaderSize)) {
        return {SendStatus::Failed, 0, std::string("bad answer: ") + decoded.problem};
      }
      if (decoded.check == FrameCheck::Complete) {
        // The answer must be a Reply that names the window the request went to.
        if (reply.kind != FrameKind::Reply || reply.target != window) {
          return {SendStatus::Failed, 0, "the answer is not for this message"};
        }
        return {SendStatus::Answered, static_cast<std::intptr_t>(reply.result), std::string()};
      }
      continue;
    }
    // Example: owners (A,1) and (B,3) with 5 descriptors give A the run 1..2 and B the run 3..4.
    // Only the first endpoint with a ready descriptor is served in a round.
    for (std::size_t i = 0; i < owners.size(); ++i) {
      const std::size_t end = i + 1 < owners.size() ? owners[i + 1].second : fds.size();
      const bool anyReady = std::any_of(fds.begin() + static_cast<std::ptrdiff_t>(owners[i].second),
                                        fds.begin() + static_cast<std::ptrdiff_t>(end),
                                        [](const pollfd& p) { return p.revents != 0; });
      if (anyReady) {
        owners[i].first->service();
        break;
      }
    }
  }
}

// Sockets whose process has ended are removed when a window is published, so the folder
// does not fill up after crashes. The connection attempt confirms what kill() suggests.
void removeStaleSockets(const std::string& directory) {
  // This process and any process still alive are skipped; a socket is probed only when its process
  // looks gone.
  for (const auto& [peer, name] : listPeers(directory)) {
    const pid_t pid = handleProcess(peer.handle);
    if (pid <= 0 || pid == getpid() || !processGone(pid)) {
      continue;
    }
    Descriptor connection;
    std::string ignored;
    // The outcome does not matter: connectTo removes the file when the connection is refused and
    // the process is gone.
    connectTo(directory, name, kProbeTimeout, connection, ignored);
  }
}

}  // namespace

// Prefers a subfolder of XDG_RUNTIME_DIR, else a folder per user id under TMPDIR or /tmp. The
// folder is accepted only when it is a real folder owned by the effective user; lstat, not stat,
// so a symbolic link at the path is refused rather than followed.
Status runtimeDirectory(std::string& directory) {
  std::string path;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    path = std::string(runtime) + "/vantrel";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base =
        tmp != nullptr && tmp[0] == '/' && ::stat(tmp, &info) == 0 && S_ISDIR(info.st_mode)
            ? std::string(tmp)
            : std::string("/tmp");
    path = base + "/vantrel-" + std::to_string(geteuid());
  }
  // EEXIST is allowed through: the checks below decide whether the existing entry can be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Status::failure(errnoMessage("cannot create the runtime folder " + path));
  }
  if (::lstat(path.c_str(), &info) != 0) {
    return Status::failure(errnoMessage("cannot read the runtime folder " + path));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    return Status::failure("the runtime folder " + path + " is not a folder of this user");
  }
  // Access beyond the owner is removed rather than refused, so a folder at 0755 becomes 0700.
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return Status::failure(errnoMessage("cannot make the runtime folder " + path + " private"));
  }
  // The trailing slash lets callers append a file name directly.
  directory = path + "/";
  return Status::success();
}

// Example: "Job Queue" becomes "Job%20Queue". The hex digits are upper case, the only form
// hexValue reads.
std::string escapeNamePart(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isNameByte(byte)) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0x0F];
    }
  }
  return escaped;
}

// Gives nullopt for anything escapeNamePart could not have written: a stray byte, a short or
// lower-case escape, or an escaped name byte.
std::optional<std::string> unescapeNamePart(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (isNameByte(byte)) {
      plain += text[i];
      continue;
    }
    // A '%' needs two more characters after it: "%4" at the end of the text is refused.
    if (text[i] != '%' || i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    if (isNameByte(decoded)) {
      return std::nullopt;  // one text, one name: plain bytes are never escaped
    }
    plain += static_cast<char>(decoded);
    i += 2;
  }
  return plain;
}

// Example: handle 0x0000303900000001 gives "w.0000303900000001." followed by the escaped class, a
// dot and the escaped title. An empty title leaves the name ending in that dot.
std::string socketFileName(WindowHandle handle, std::string_view className,
                           std::string_view title) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits(kHandleDigits, '0');
  auto value = static_cast<std::uint64_t>(handle);
  for (std::size_t i = kHandleDigits; i-- > 0;) {
    digits[i] = kHex[value & 0x0F];
    value >>= 4;
  }
  return std::string(kSocketPrefix) + digits + "." + escapeNamePart(className) + "." +
         escapeNamePart(title);
}

// The class runs up to the first dot after the handle. Escaped parts never contain a dot, so a
// second dot lands in the title, where unescapeNamePart refuses it.
std::optional<PeerName> parseSocketFileName(std::string_view name) {
  if (name.substr(0, kSocketPrefix.size()) != kSocketPrefix) {
    return std::nullopt;
  }
  name.remove_prefix(kSocketPrefix.size());
  if (name.size() < kHandleDigits + 1 || name[kHandleDigits] != '.') {
    return std::nullopt;
  }
  std::uint64_t handle = 0;
  for (std::size_t i = 0; i < kHandleDigits; ++i) {
    const char c = name[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    handle = (handle << 4) | static_cast<std::uint64_t>(digit);
  }
  name.remove_prefix(kHandleDigits + 1);
  const std::size_t dot = name.find('.');
  // Handle 0 names no window, and a name needs the dot between class and title.
  if (handle == 0 || dot == std::string_view::npos) {
    return std::nullopt;
  }
  auto className = unescapeNamePart(name.substr(0, dot));
  auto title = unescapeNamePart(name.substr(dot + 1));
  // An empty class is refused; an empty title is allowed.
  if (!className || !title || className->empty()) {
    return std::nullopt;
  }
  return PeerName{static_cast<WindowHandle>(handle), std::move(*className), std::move(*title)};
}

// acceptedUid_ is the effective user at creation. alive_ is shared with running service() calls,
// so they notice when a handler destroys the Endpoint under them.
Endpoint::Endpoint(MessageWindow& window)
    : window_(window),
      handle_(window.handle()),
      acceptedUid_(geteuid()),
      alive_(std::make_shared<bool>(true)) {}

// On failure it returns null with status set, so a window either is reachable or has no endpoint.
std::unique_ptr<Endpoint> Endpoint::open(MessageWindow& window, Status& status) {
  std::unique_ptr<Endpoint> endpoint(new Endpoint(window));
  status = endpoint->listen();
  if (!status) {
    return nullptr;
  }
  return endpoint;
}

Status Endpoint::listen() {
  std::string directory;
  if (auto found = runtimeDirectory(directory); !found) {
    return found;
  }
  const std::string name = socketFileName(handle_, window_.className(), window_.title());
  // NAME_MAX bounds one file name in the folder; a path that is too long as a whole is handled by
  // SocketAddress.
  if (name.size() > NAME_MAX) {
    return Status::failure("the class and title of the window " + window_.className() +
                           " are too long for a reachable window");
  }
  SocketAddress address;
  if (auto made = address.make(directory, name); !made) {
    return made;
  }
  // Clearing stale files before binding also frees a name that an ended process left behind.
  removeStaleSockets(directory);
  // Non-blocking, so accept4 in acceptOne reports EAGAIN instead of waiting once the queue is
  // empty.
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return Status::failure(errnoMessage("socket"));
  }
  socketPath_ = directory + name;
  if (::bind(fd.get(), address.get(), address.length()) != 0) {
    // The name holds this process's id and a handle it never gave out before: a file of
    // that name was left by an earlier process that had the same id.
    if (errno != EADDRINUSE || ::unlink(socketPath_.c_str()) != 0 ||
        ::bind(fd.get(), address.get(), address.length()) != 0) {
      return Status::failure(errnoMessage("cannot bind " + socketPath_));
    }
  }
  struct stat info {};
  // chmod narrows the socket to its user, and lstat records device and inode so that ~Endpoint
  // removes only this file. On failure the file just bound is removed.
  if (::chmod(socketPath_.c_str(), 0600) != 0 || ::lstat(socketPath_.c_str(), &info) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    const Status failed = Status::failure(errnoMessage("cannot listen on " + socketPath_));
    ::unlink(socketPath_.c_str());
    return failed;
  }
  socketDevice_ = info.st_dev;
  socketInode_ = info.st_ino;
  listenFd_ = fd.release();
  // The notifiers and the timer are children of the window, so they live on its thread. Their
  // lambdas capture this, which is why ~Endpoint deletes them.
  listenNotifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read, &window_);
  QObject::connect(listenNotifier_, &QSocketNotifier::activated, &window_, [this] { service(); });
  deadlineTimer_ = new QTimer(&window_);
  deadlineTimer_->setSingleShot(true);
  QObject::connect(deadlineTimer_, &QTimer::timeout, &window_, [this] { service(); });
  // Registered only once the endpoint has descriptors to poll.
  registerEndpoint(this);
  return Status::success();
}

// Cleared first, so a service() call further up this thread's stack returns without touching the
// destroyed endpoint.
Endpoint::~Endpoint() {
  *alive_ = false;
  unregisterEndpoint(this);
  for (Connection& connection : connections_) {
    release(connection);
  }
  delete listenNotifier_;
  delete deadlineTimer_;
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    // Only our own socket: another process may have taken the name in the meantime.
    struct stat info {};
    if (::lstat(socketPath_.c_str(), &info) == 0 && info.st_dev == socketDevice_ &&
        info.st_ino == socketInode_) {
      ::unlink(socketPath_.c_str());
    }
  }
}

// The listening socket first, then each connection still being read. A connection whose Send is
// being handled has left connections_ and is not included.
void Endpoint::collectDescriptors(std::vector<int>& descriptors) const {
  descriptors.push_back(listenFd_);
  for (const Connection& connection : connections_) {
    descriptors.push_back(connection.fd);
  }
}

// The local copy keeps the flag valid even after a handler has destroyed the Endpoint.
void Endpoint::service() {
  const std::shared_ptr<bool> alive = alive_;
  // Connections that came earlier first, then new ones one at a time, so frames are handled
  // in the order their senders connected.
  for (std::size_t i = 0; i < connections_.size();) {
    // readFrom returns true only when its connection stays in place waiting for bytes; false means
    // the connection was removed, so indices may have shifted.
    if (readFrom(i)) {
      ++i;
      continue;
    }
    if (!*alive) {
      return;  // a handler closed the window
    }
    // A handler may have run and served other connections meanwhile: look again from the start.
    i = 0;
  }
  // Each new connection is read at once, since its frame often arrives together with the
  // connection.
  while (acceptOne()) {
    if (!readFrom(connections_.size() - 1) && !*alive) {
      return;
    }
  }
  // Restarted for the earliest remaining deadline, so a connection that stops sending is dropped
  // even when nothing else happens.
  updateDeadlineTimer();
}

// Accepts until it has one new connection; connections from other users and those beyond the limit
// are closed, and it moves on to the next.
bool Endpoint::acceptOne() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return false;  // EAGAIN: nothing more; anything else: try again on the next notification
    }
    ucred peer{};
    if (!peerIsUser(fd, acceptedUid_, &peer)) {
      log("refused a connection to " + window_.className() + " from user " +
          std::to_string(peer.uid) + " (process " + std::to_string(peer.pid) + ")");
      ::close(fd);
      continue;
    }
    // kMaxPendingConnections bounds how many unfinished frames one window holds at a time.
    if (connections_.size() >= kMaxPendingConnections) {
      log("too many unfinished messages to " + window_.className() + "; one refused");
      ::close(fd);
      continue;
    }
    Connection connection;
    connection.fd = fd;
    connection.peerProcess = peer.pid;
    // The whole frame must arrive within kFrameDeadline of its acceptance.
    connection.deadline = Clock::now() + kFrameDeadline;
    connection.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &window_);
    QObject::connect(connection.notifier, &QSocketNotifier::activated, &window_,
                     [this] { service(); });
    connections_.push_back(std::move(connection));
    return true;
  }
}

// Decodes before each read, so bytes already buffered are used first; decodeFrame's NeedMore size
// decides how much to read next.
bool Endpoint::readFrom(std::size_t index) {
  Connection& connection = connections_[index];
  for (;;) {
    Frame frame;
    const FrameDecode decoded = decodeFrame(connection.bytes, frame);
    if (decoded.check == FrameCheck::Invalid) {
      refuse(connection, decoded.problem);
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
      return false;
    }
    if (decoded.check == FrameCheck::Complete) {
      // Moved out and erased before the handler runs, because the handler may re-enter service()
      // and change connections_.
      Connection taken = std::move(connection);
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
      handleFrame(std::move(taken), frame);
      return false;
    }
    // Read no further than the frame needs, and grow the buffer with what arrives rather
    // than with what the header announces.
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t offset = connection.bytes.size();
    // Example: a frame announcing 1 MiB, with 56 bytes held, is read at most 64 KiB per call. The
    // buffer keeps only what recv returned.
    const std::size_t wanted = std::min(decoded.size - offset, kChunk);
    connection.bytes.resize(offset + wanted);
    const ssize_t got = ::recv(connection.fd, connection.bytes.data() + offset, wanted, 0);
    connection.bytes.resize(offset + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing more for now: the connection waits for its notifier unless its deadline has
      // passed.
      if (Clock::now() >= connection.deadline) {
        refuse(connection, "the frame did not arrive in time");
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
        return false;
      }
      return true;
    }
    // 0 means the peer closed; any other error also ends the connection.
    if (got <= 0) {
      // A peer that only looked whether the window answers closes before a frame.
      if (!connection.bytes.empty()) {
        refuse(connection, "the connection ended inside a frame");
      } else {
        release(connection);
      }
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
      return false;
    }
  }
}

void Endpoint::handleFrame(Connection connection, const Frame& frame) {
  // Checked here and not in decodeFrame, which does not know the window being served.
  if (frame.target != handle_ || frame.kind == FrameKind::Reply) {
    refuse(connection, frame.kind == FrameKind::Reply ? "an answer nobody asked for"
                                                      : "a frame for another window");
    return;
  }
  // A posted message names its sender as a sent one does: whoever reads it later must not
  // take it for one of this process.
  const MessageSender sender = MessageSender::peer(connection.peerProcess);
  // For a post nothing is written back: the connection is closed and the message is queued for the
  // window's thread.
  if (frame.kind == FrameKind::Post) {
    release(connection);
    window_.queue({frame.message, static_cast<std::uintptr_t>(frame.wParam),
                   static_cast<std::intptr_t>(frame.lParam), sender});
    return;
  }
  // The connection is no longer served by this endpoint while the handler runs: nested
  // rounds of service() must not read it again.
  if (connection.notifier != nullptr) {
    connection.notifier->setEnabled(false);
    connection.notifier->deleteLater();
    connection.notifier = nullptr;
  }
  // fd now owns the descriptor and closes it when this function returns, after the reply has been
  // sent.
  Descriptor fd(std::exchange(connection.fd, -1));
  WindowMessage message{frame.message, static_cast<std::uintptr_t>(frame.wParam),
                        static_cast<std::intptr_t>(frame.lParam), sender};
  // copyData and frame.data stay alive through dispatch, as the handler reaches the block through
  // lParam.
  COPYDATASTRUCT copyData;
  if (frame.hasCopyData) {
    copyData.dwData = static_cast<std::uintptr_t>(frame.dwData);
    copyData.cbData = static_cast<std::uint32_t>(frame.data.size());
    copyData.lpData = frame.data.data();
    message.lParam = reinterpret_cast<std::intptr_t>(&copyData);
  }
  // handle_ is copied first because the handler may destroy the window, and this endpoint with it.
  const WindowHandle handle = handle_;
  const std::intptr_t result = window_.dispatch(message);
  Frame reply;
  reply.kind = FrameKind::Reply;
  reply.target = handle;
  reply.result = result;
  // The answer fits the empty socket buffer; a sender that gave up no longer reads it.
  (void)::send(fd.get(), encodeFrame(reply).data(), kFrameHeaderSize, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Logs the reason and closes the connection; the sender sees it close without a reply.
void Endpoint::refuse(Connection& connection, const std::string& why) {
  log("refused a message to " + window_.className() + ": " + why);
  release(connection);
}

void Endpoint::release(Connection& connection) {
  if (connection.notifier != nullptr) {
    // Its own activation may be running: stop it now, free it later.
    connection.notifier->setEnabled(false);
    connection.notifier->deleteLater();
    connection.notifier = nullptr;
  }
  if (connection.fd >= 0) {
    ::close(connection.fd);
    connection.fd = -1;
  }
}

// Fires once, at least 1 ms ahead, for the earliest deadline; service then reads every connection
// and drops those past their deadline.
void Endpoint::updateDeadlineTimer() {
  if (connections_.empty()) {
    deadlineTimer_->stop();
    return;
  }
  Clock::time_point first = connections_.front().deadline;
  for (const Connection& connection : connections_) {
    first = std::min(first, connection.deadline);
  }
  deadlineTimer_->start(std::max(remainingMs(first), 1));
}

// One deadline covers the whole exchange: connect gets the full time-out, and the write and the
// wait get what remains.
SendOutcome sendToPeer(WindowHandle window, const Frame& request,
                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string directory;
  if (auto found = runtimeDirectory(directory); !found) {
    return {SendStatus::Failed, 0, found.message()};
  }
  const auto name = socketNameOf(directory, window);
  if (!name) {
    return {SendStatus::NoWindow, 0, "no such window"};
  }
  Descriptor connection;
  std::string problem;
  switch (connectTo(directory, *name, timeout, connection, problem)) {
    case ConnectResult::Connected:
      break;
    case ConnectResult::Gone:
      return {SendStatus::NoWindow, 0, problem};
    case ConnectResult::TimedOut:
      return {SendStatus::TimedOut, 0, problem};
    case ConnectResult::Failed:
      return {SendStatus::Failed, 0, problem};
  }
  // Encoding is the only size check on this path; an empty result means the block was over
  // kMaxCopyDataBytes.
  const std::string bytes = encodeFrame(request);
  if (bytes.empty()) {
    return {SendStatus::Failed, 0, "the copy-data block is too large"};
  }
  setSendTimeout(connection.get(), std::chrono::milliseconds(std::max(remainingMs(deadline), 1)));
  switch (writeFrame(connection.get(), bytes)) {
    case WriteResult::Written:
      break;
    case WriteResult::TimedOut:
      return {SendStatus::TimedOut, 0, "the window does not read its messages"};
    case WriteResult::Failed:
      return {SendStatus::Failed, 0, errnoMessage("cannot write to " + *name)};
  }
  // A Post ends once it has been written, so Answered with result 0 then only means the frame
  // reached the socket.
  if (request.kind != FrameKind::Send) {
    return {SendStatus::Answered, 0, std::string()};
  }
  return awaitReply(connection.get(), window, deadline);
}

// The kind is forced to Post, so no reply is waited for whatever the caller's frame said.
bool postToPeer(WindowHandle window, const Frame& request, std::chrono::milliseconds timeout) {
  Frame post = request;
  post.kind = FrameKind::Post;
  return sendToPeer(window, post, timeout).status == SendStatus::Answered;
}

// Returns the first matching peer, in handle order, that accepts a connection. Windows of this
// process are skipped because findWindow searches them in its own table first. An empty class
// gives 0, since no socket file name has an empty class.
WindowHandle findPeerWindow(const std::string& className, const std::string& title) {
  std::string directory;
  if (className.empty() || !runtimeDirectory(directory)) {
    return 0;
  }
  for (const auto& [peer, name] : listPeers(directory)) {
    if (handleProcess(peer.handle) == getpid() || peer.className != className ||
        (!title.empty() && peer.title != title)) {
      continue;
    }
    Descriptor connection;
    std::string problem;
    if (connectTo(directory, name, kProbeTimeout, connection, problem) ==
        ConnectResult::Connected) {
      return peer.handle;
    }
  }
  return 0;
}

}  // namespace platform::ipc
