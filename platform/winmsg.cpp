#include "platform/winmsg.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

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

  std::intptr_t wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    answeredChanged_.wait(lock, [this] { return answered_; });
    return result_;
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

std::atomic<WindowHandle> nextHandle{1};

}  // namespace

MessageWindow::MessageWindow(std::string className, std::string title, Handler handler)
    : handle_(nextHandle.fetch_add(1)),
      className_(std::move(className)),
      title_(std::move(title)),
      handler_(std::move(handler)) {
  auto& table = windowTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  table.windows.emplace(handle_, this);
}

MessageWindow::~MessageWindow() {
  auto& table = windowTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  table.windows.erase(handle_);
  // Messages still queued for this window are discarded by ~QObject.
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
  return handler_ ? handler_(message) : 0;
}

bool postMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                 std::intptr_t lParam) {
  auto& table = windowTable();
  // Posting under the lock keeps the window alive until its event is queued; from then on
  // ~QObject removes the event should the window go away first.
  const std::lock_guard<std::mutex> lock(table.mutex);
  const auto it = table.windows.find(window);
  if (it == table.windows.end()) {
    return false;
  }
  QCoreApplication::postEvent(it->second, new PostedMessage({message, wParam, lParam}));
  return true;
}

// A send to a window of another thread waits until that thread's event loop runs the
// handler. Two threads that send to each other's windows at the same time wait for ever,
// and so does a send to a thread that runs no event loop.
std::intptr_t sendMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                          std::intptr_t lParam) {
  const WindowMessage windowMessage{message, wParam, lParam};
  MessageWindow* sameThreadWindow = nullptr;
  std::shared_ptr<Reply> reply;
  {
    auto& table = windowTable();
    const std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.windows.find(window);
    if (it == table.windows.end()) {
      return 0;
    }
    if (it->second->thread() == QThread::currentThread()) {
      // Only this thread could destroy it, so it outlives the call below.
      sameThreadWindow = it->second;
    } else {
      reply = std::make_shared<Reply>();
      QCoreApplication::postEvent(it->second, new SentMessage(windowMessage, reply));
    }
  }
  if (sameThreadWindow != nullptr) {
    return sameThreadWindow->dispatch(windowMessage);
  }
  return reply->wait();
}

WindowHandle findWindow(const std::string& className, const std::string& title) {
  auto& table = windowTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  for (const auto& [handle, window] : table.windows) {
    if (window->className() == className && (title.empty() || window->title() == title)) {
      return handle;
    }
  }
  return 0;
}

}  // namespace platform
