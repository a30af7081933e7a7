#include "platform/winmsg.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/winmsg_ipc.h"

namespace platform {
namespace {

QEvent::Type postedMessageType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type sentMessageType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

class PostedMessage final : public QEvent {
 public:
  explicit PostedMessage(const WindowMessage& message)
      : QEvent(postedMessageType()), message_(message) {}
  const WindowMessage& message() const { return message_; }

 private:
  WindowMessage message_;
};

// Where a sending thread waits for the answer of the window's thread.
class Reply {
 public:
  // Only the first answer counts: a message that was answered is later also discarded.
  void answer(std::intptr_t result) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (answered_) {
        return;
      }
      answered_ = true;
      result_ = result;
    }
    answeredChanged_.notify_all();
  }

  // False when no answer came within the time-out.
  bool waitFor(std::chrono::milliseconds timeout, std::intptr_t& result) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!answeredChanged_.wait_for(lock, timeout, [this] { return answered_; })) {
      return false;
    }
    result = result_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable answeredChanged_;
  bool answered_ = false;
  std::intptr_t result_ = 0;
};

class SentMessage final : public QEvent {
 public:
  SentMessage(const WindowMessage& message, std::shared_ptr<Reply> reply)
      : QEvent(sentMessageType()), message_(message), reply_(std::move(reply)) {}
  // Qt deletes a posted event that was never delivered when its window goes away; the
  // sender then gets 0 instead of waiting for ever.
  ~SentMessage() override { reply_->answer(0); }
  SentMessage(const SentMessage&) = delete;
  SentMessage& operator=(const SentMessage&) = delete;

  const WindowMessage& message() const { return message_; }
  void answer(std::intptr_t result) { reply_->answer(result); }

 private:
  WindowMessage message_;
  std::shared_ptr<Reply> reply_;
};

// Every window of the process by handle; handles only grow, so the map's order is the
// order of creation, which findWindow relies on.
struct WindowTable {
  std::mutex mutex;
  std::map<WindowHandle, MessageWindow*> windows;
};

WindowTable& windowTable() {
  // Never destroyed: a window with static storage may still unregister during exit.
  static auto* table = new WindowTable;
  return *table;
}

std::atomic<std::uint32_t> handleCounter{0};

WindowHandle newHandle() {
  return static_cast<WindowHandle>((static_cast<std::uint64_t>(getpid()) << 32) |
                                   (handleCounter.fetch_add(1) + 1));
}

}  // namespace

// What postMessage and sendMessageTimeout need of a window of this process.
struct LocalWindows {
  static std::intptr_t dispatch(MessageWindow& window, const WindowMessage& message) {
    return window.dispatch(message);
  }
  static void queue(MessageWindow& window, const WindowMessage& message) { window.queue(message); }
};

MessageWindow::MessageWindow(std::string className, std::string title, Handler handler)
    : handle_(newHandle()),
      className_(std::move(className)),
      title_(std::move(title)),
      handler_(std::move(handler)) {
  auto& table = windowTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  table.windows.emplace(handle_, this);
}

MessageWindow::~MessageWindow() {
  // First out of reach of other processes, then of this one.
  endpoint_.reset();
  auto& table = windowTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  table.windows.erase(handle_);
  // Messages still queued for this window are discarded by ~QObject.
}

Status MessageWindow::publish() {
  if (endpoint_ != nullptr) {
    return Status::success();
  }
  if (thread() != QThread::currentThread() || thread()->eventDispatcher() == nullptr) {
    return Status::failure("a window is published on its own thread, which runs an event loop");
  }
  Status status = Status::success();
  endpoint_ = ipc::Endpoint::open(*this, status);
  return status;
}

void MessageWindow::queue(const WindowMessage& message) {
  QCoreApplication::postEvent(this, new PostedMessage(message));
}

bool MessageWindow::event(QEvent* event) {
  if (event->type() == postedMessageType()) {
    dispatch(static_cast<PostedMessage*>(event)->message());
    return true;
  }
  if (event->type() == sentMessageType()) {
    auto* sent = static_cast<SentMessage*>(event);
    sent->answer(dispatch(sent->message()));
    return true;
  }
  return QObject::event(event);
}

std::intptr_t MessageWindow::dispatch(const WindowMessage& message) {
  if (message.message == kQueryUserDataMessage) {
    return userData();
  }
  return handler_ ? handler_(message) : 0;
}

std::intptr_t windowUserData(WindowHandle window, std::chrono::milliseconds timeout) {
  return sendMessageTimeout(window, kQueryUserDataMessage, 0, 0, timeout).result;
}

namespace {

// A message of this process names the thread it came from: only the window's own thread is
// the window itself.
MessageSender localSender(const MessageWindow& window) {
  return window.thread() == QThread::currentThread() ? MessageSender::ownThread()
                                                     : MessageSender::otherThread();
}

// A handle that is not in this process's table can only name a window of another process.
bool mayBeRemote(WindowHandle window) {
  const pid_t owner = ipc::handleProcess(window);
  return owner > 0 && owner != getpid();
}

}  // namespace

bool postMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                 std::intptr_t lParam) {
  {
    auto& table = windowTable();
    // Posting under the lock keeps the window alive until its event is queued; from then on
    // ~QObject removes the event should the window go away first.
    const std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.windows.find(window);
    if (it != table.windows.end()) {
      LocalWindows::queue(*it->second, {message, wParam, lParam, localSender(*it->second)});
      return true;
    }
  }
  // A copy-data block must outlive its delivery, which a post cannot promise.
  if (!mayBeRemote(window) || message == WM_COPYDATA) {
    return false;
  }
  ipc::Frame frame;
  frame.kind = ipc::FrameKind::Post;
  frame.target = window;
  frame.message = message;
  frame.wParam = wParam;
  frame.lParam = lParam;
  return ipc::postToPeer(window, frame, kDefaultSendTimeout);
}

// A send to a window of another thread waits until that thread's event loop runs the
// handler, at most the time-out: two threads that send to each other's windows at the same
// time, or a send to a thread that runs no event loop, come back empty after it.
SendOutcome sendMessageTimeout(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                               std::intptr_t lParam, std::chrono::milliseconds timeout) {
  MessageWindow* sameThreadWindow = nullptr;
  std::shared_ptr<Reply> reply;
  {
    auto& table = windowTable();
    const std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.windows.find(window);
    if (it != table.windows.end()) {
      if (it->second->thread() == QThread::currentThread()) {
        // Only this thread could destroy it, so it outlives the call below.
        sameThreadWindow = it->second;
      } else {
        reply = std::make_shared<Reply>();
        QCoreApplication::postEvent(
            it->second,
            new SentMessage({message, wParam, lParam, MessageSender::otherThread()}, reply));
      }
    }
  }
  if (sameThreadWindow != nullptr) {
    return {SendStatus::Answered,
            LocalWindows::dispatch(*sameThreadWindow,
                                   {message, wParam, lParam, MessageSender::ownThread()}),
            {}};
  }
  if (reply != nullptr) {
    std::intptr_t result = 0;
    if (!reply->waitFor(timeout, result)) {
      return {SendStatus::TimedOut, 0, "the window's thread did not answer in time"};
    }
    return {SendStatus::Answered, result, {}};
  }
  if (!mayBeRemote(window)) {
    return {SendStatus::NoWindow, 0, "no such window"};
  }
  ipc::Frame frame;
  frame.kind = ipc::FrameKind::Send;
  frame.target = window;
  frame.message = message;
  frame.wParam = wParam;
  if (message == WM_COPYDATA) {
    const auto* copyData = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (copyData == nullptr || (copyData->cbData != 0 && copyData->lpData == nullptr)) {
      return {SendStatus::Failed, 0, "WM_COPYDATA without its block"};
    }
    if (copyData->cbData > ipc::kMaxCopyDataBytes) {
      return {SendStatus::Failed, 0, "the copy-data block is too large"};
    }
    frame.hasCopyData = true;
    frame.dwData = copyData->dwData;
    frame.data.assign(static_cast<const char*>(copyData->lpData), copyData->cbData);
  } else {
    frame.lParam = lParam;
  }
  return ipc::sendToPeer(window, frame, timeout);
}

std::intptr_t sendMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                          std::intptr_t lParam) {
  return sendMessageTimeout(window, message, wParam, lParam, kDefaultSendTimeout).result;
}

WindowHandle findWindow(const std::string& className, const std::string& title) {
  auto& table = windowTable();
  {
    const std::lock_guard<std::mutex> lock(table.mutex);
    for (const auto& [handle, window] : table.windows) {
      if (window->className() == className && (title.empty() || window->title() == title)) {
        return handle;
      }
    }
  }
  return ipc::findPeerWindow(className, title);
}

}  // namespace platform
