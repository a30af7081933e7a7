#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/status.h"
#include "platform/winmsg_sender.h"

// Window objects that receive numbered messages, posted (queued on the window's thread)
// or sent (run synchronously, with the handler's result). A published window is reached
// from other processes of the same user too (platform/winmsg_ipc.h); the functions below
// reach windows of this process first and published windows of other processes second.
namespace platform {

// The process id in the high 32 bits and a counter in the low ones, so a handle names one
// window among all processes and a peer can pass it on and be called back.
using WindowHandle = std::uintptr_t;
static_assert(sizeof(WindowHandle) >= 8, "window handles carry the process id");

inline constexpr std::uint32_t WM_COPYDATA = 74;

// The block of a WM_COPYDATA message, whose lParam points to it. Across processes the
// receiver gets a copy of the cbData bytes; a handler may overwrite dwData to answer.
struct COPYDATASTRUCT {
  std::uintptr_t dwData = 0;
  std::uint32_t cbData = 0;
  const void* lpData = nullptr;
};

namespace ipc {
class Endpoint;
}

struct WindowMessage {
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  // Who sent or posted it; a message that came by no known way names nobody.
  MessageSender sender;
};

class MessageWindow : public QObject {
 public:
  using Handler = std::function<std::intptr_t(const WindowMessage&)>;

  MessageWindow(std::string className, std::string title, Handler handler);
  ~MessageWindow() override;

  WindowHandle handle() const { return handle_; }
  const std::string& className() const { return className_; }
  const std::string& title() const { return title_; }

  // A number the window publishes to whoever holds its handle (windowUserData), without
  // its handler being involved.
  void setUserData(std::intptr_t value) { userData_.store(value); }
  std::intptr_t userData() const { return userData_.load(); }

  // Makes the window reachable from other processes of the same user, by a socket in the
  // runtime folder that carries its handle, class and title. Call it on the window's thread,
  // which must run a Qt event loop; messages from other processes are handled there.
  Status publish();
  bool published() const { return endpoint_ != nullptr; }

 protected:
  bool event(QEvent* event) override;

 private:
  friend struct LocalWindows;
  friend class ipc::Endpoint;
  std::intptr_t dispatch(const WindowMessage& message);
  // Queues a message for this window's thread, with the sender it already names.
  void queue(const WindowMessage& message);

  WindowHandle handle_;
  std::string className_;
  std::string title_;
  Handler handler_;
  std::atomic<std::intptr_t> userData_{0};
  std::unique_ptr<ipc::Endpoint> endpoint_;
};

// Queues the message for the window's thread; false when no such window exists.
bool postMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam = 0,
                 std::intptr_t lParam = 0);
// Runs the window's handler and returns its result (0 when no such window exists or it did
// not answer within kDefaultSendTimeout). From another thread or process it waits for the
// window's thread to run it. WM_COPYDATA's lParam points to a COPYDATASTRUCT.
std::intptr_t sendMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam = 0,
                          std::intptr_t lParam = 0);

inline constexpr std::chrono::milliseconds kDefaultSendTimeout{30000};

enum class SendStatus {
  Answered,  // result holds the handler's result
  NoWindow,  // no such window (any more)
  TimedOut,  // the window did not answer in time; its handler may still run
  Failed,    // the message could not be delivered, or the window refused it
};

struct SendOutcome {
  SendStatus status = SendStatus::NoWindow;
  std::intptr_t result = 0;
  std::string problem;  // why, for anything but Answered
};

// sendMessage that tells what happened and waits at most timeout for a window of another
// thread or process. While it waits for another process, the calling thread keeps handling
// messages sent to its own published windows, so two windows that call each other back do
// not wait for each other for ever.
SendOutcome sendMessageTimeout(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                               std::intptr_t lParam, std::chrono::milliseconds timeout);

// Asks a window for its user data; answered by the window's thread without its handler.
// 0 when there is no such window or it does not answer within timeout.
inline constexpr std::uint32_t kQueryUserDataMessage = 0xFFFF0001u;
std::intptr_t windowUserData(WindowHandle window,
                             std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The handle of a window with that class (and title, when not empty), of this process
// first, else a published window of another process of the same user; 0 if none.
WindowHandle findWindow(const std::string& className, const std::string& title);

}  // namespace platform
