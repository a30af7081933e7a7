#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "platform/winmsg.h"
#include "platform/winmsg_frame.h"

class QSocketNotifier;
class QTimer;

// Window messages between processes of one user. Every published window listens on a Unix
// domain socket in the private runtime folder; the socket's file name carries the window's
// handle, class and title, so a peer finds windows by listing the folder. One connection
// carries one frame: a sent message is answered on the same connection, a posted one is not.
namespace platform::ipc {

// $XDG_RUNTIME_DIR/vantrel, else <temporary folder>/vantrel-<uid>, with a trailing delimiter.
// Made with mode 0700 when missing; a folder that is not a directory of this user (a
// symlink, say) is refused, one that others may enter is made private again.
Status runtimeDirectory(std::string& directory);

// "w." + the handle in 16 hex digits + "." + class + "." + title. Class and title keep
// letters, digits, '-' and '_'; every other byte is written %XX, so any text fits in a
// file name and the dots stay separators.
std::string escapeNamePart(std::string_view text);
std::optional<std::string> unescapeNamePart(std::string_view text);
std::string socketFileName(WindowHandle handle, std::string_view className, std::string_view title);

struct PeerName {
  WindowHandle handle = 0;
  std::string className;
  std::string title;
};
std::optional<PeerName> parseSocketFileName(std::string_view name);

// A peer may keep this many connections open at once with frames still arriving, and has
// this long to complete its frame.
inline constexpr std::size_t kMaxPendingConnections = 32;
inline constexpr std::chrono::milliseconds kFrameDeadline{10000};

// The listening side of one published window. It accepts peers of its own user only, reads
// one frame per connection, and refuses (closes without an answer) anything that is not a
// valid frame for its window. Sent messages run the window's handler on the window's thread
// and are answered; posted ones are queued like local posts.
class Endpoint {
 public:
  // Binds the window's socket and starts listening on the calling thread's event loop.
  static std::unique_ptr<Endpoint> open(MessageWindow& window, Status& status);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const std::string& socketPath() const { return socketPath_; }

  // Takes what is ready now: new connections, frame bytes, expired connections. Called by
  // the socket notifiers and by a sender of the same thread while it waits for an answer.
  void service();
  // The descriptors service() waits on.
  void collectDescriptors(std::vector<int>& descriptors) const;

 private:
  struct Connection {
    int fd = -1;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
    QSocketNotifier* notifier = nullptr;
    pid_t peerProcess = 0;  // from the socket's peer credentials
  };

  explicit Endpoint(MessageWindow& window);
  Status listen();
  // Takes one new connection; false when none is waiting.
  bool acceptOne();
  // False when the connection is done with (closed, refused or its frame handled).
  bool readFrom(std::size_t index);
  void handleFrame(Connection connection, const Frame& frame);
  void refuse(Connection& connection, const std::string& why);
  void release(Connection& connection);
  void updateDeadlineTimer();

  MessageWindow& window_;
  WindowHandle handle_;
  int listenFd_ = -1;
  std::string socketPath_;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  uid_t acceptedUid_;
  QSocketNotifier* listenNotifier_ = nullptr;
  QTimer* deadlineTimer_ = nullptr;
  std::vector<Connection> connections_;
  // Cleared when the endpoint goes away, possibly inside a handler it is running.
  std::shared_ptr<bool> alive_;
};

// Sends a frame to a published window of another process and waits for its answer (a Send)
// or only until the frame is written (a Post). While it waits, the calling thread handles
// messages sent to its own published windows.
SendOutcome sendToPeer(WindowHandle window, const Frame& request,
                       std::chrono::milliseconds timeout);
bool postToPeer(WindowHandle window, const Frame& request, std::chrono::milliseconds timeout);

// A published window of another process with that class (and title, when not empty) that
// answers a connection; sockets of processes that are gone are removed on the way.
WindowHandle findPeerWindow(const std::string& className, const std::string& title);

// The process that published a window handle.
inline pid_t handleProcess(WindowHandle handle) {
  return static_cast<pid_t>(static_cast<std::uint64_t>(handle) >> 32);
}

}  // namespace platform::ipc
