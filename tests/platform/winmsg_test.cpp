// Tests of platform/winmsg.
#include "platform/winmsg.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/qt_application.h"
#include "tests/support/wait.h"

namespace {

using platform::findWindow;
using platform::MessageWindow;
using platform::postMessage;
using platform::sendMessage;
using platform::WindowHandle;
using platform::WindowMessage;

// Held only for the call's effect during static initialization, which registers a gtest
// environment of QCoreApplication so every test here has a Qt application to run event loops with.
[[maybe_unused]] ::testing::Environment* const qtApplication =
    testsupport::addQtApplication<QCoreApplication>();

// Runs this thread's event loop until the condition holds or the time-out passes.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  // The deadline is fixed once on the steady clock, and the condition is tested before the
  // deadline, so a condition that already holds returns true even with a zero time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // Each pass processes events for at most about 20 ms, so the condition and deadline are
    // rechecked often; the loop may overrun the time-out by up to one pass.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A window that records what it was given and answers with a result of the message.
struct Recorder {
  // Guards both vectors, because the handler can run on a worker thread while the test thread
  // calls count().
  std::mutex mutex;
  std::vector<WindowMessage> messages;
  std::vector<std::thread::id> threads;

  // The lambda captures this, so the Recorder must outlive every window given this handler. Result
  // example: message 7 with lParam 42 answers 7 * 1000 + 42 = 7042.
  MessageWindow::Handler handler() {
    return [this](const WindowMessage& message) -> std::intptr_t {
      const std::lock_guard<std::mutex> lock(mutex);
      messages.push_back(message);
      threads.push_back(std::this_thread::get_id());
      return static_cast<std::intptr_t>(message.message) * 1000 + message.lParam;
    };
  }
  // Tests index messages and threads directly only after count() has shown that all expected
  // entries arrived.
  std::size_t count() {
    const std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
};

TEST(WindowMessagesTest, WindowsGetDistinctNonZeroHandles) {
  // A null handler is accepted; such windows only need a handle.
  MessageWindow first("Cls", "", nullptr);
  MessageWindow second("Cls", "", nullptr);
  EXPECT_NE(first.handle(), 0u);
  EXPECT_NE(second.handle(), 0u);
  EXPECT_NE(first.handle(), second.handle());
}

TEST(WindowMessagesTest, PostedMessagesAreHandledInPostingOrderByTheEventLoop) {
  Recorder recorder;
  MessageWindow window("PostOrder", "", recorder.handler());
  constexpr std::uint32_t kCount = 200;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // Message i carries 0x400 + i, wParam i and lParam -i, so each recorded entry can be matched
    // to its position.
    ASSERT_TRUE(postMessage(window.handle(), 0x400 + i, i, -static_cast<std::intptr_t>(i)));
  }
  EXPECT_EQ(recorder.count(), 0u) << "a post must not run the handler at once";

  // Only this thread's event loop delivers the posts; the check below requires strict first-in,
  // first-out order.
  ASSERT_TRUE(processEventsUntil([&] { return recorder.count() == kCount; }));
  for (std::uint32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(recorder.messages[i].message, 0x400 + i);
    EXPECT_EQ(recorder.messages[i].wParam, i);
    EXPECT_EQ(recorder.messages[i].lParam, -static_cast<std::intptr_t>(i));
  }
}

TEST(WindowMessagesTest, SendRunsTheHandlerAtOnceAndReturnsItsResult) {
  Recorder recorder;
  MessageWindow window("Send", "", recorder.handler());
  // Sent on the window's own thread, so the handler runs inside sendMessage: 7 * 1000 + 42.
  EXPECT_EQ(sendMessage(window.handle(), 7, 1, 42), 7042);
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.messages[0].wParam, 1u);
  EXPECT_EQ(recorder.threads[0], std::this_thread::get_id());
}

TEST(WindowMessagesTest, SendFromAnotherThreadRunsOnTheWindowsThread) {
  Recorder recorder;
  MessageWindow window("Send", "Worker", recorder.handler());
  std::atomic<bool> done{false};
  std::intptr_t result = 0;
  std::thread sender([&] {
    result = sendMessage(window.handle(), 9, 0, 5);
    done = true;
  });
  // Events are pumped before joining, because the sender stays blocked until this thread runs the
  // handler; joining first would never finish.
  const bool finished = processEventsUntil([&] { return done.load(); });
  // Joined before the ASSERT, so an early return never destroys a still-joinable std::thread.
  sender.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(result, 9005);
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.threads[0], std::this_thread::get_id());
}

// A window living on a thread of its own, with that thread's event loop running until the
// window is posted kQuit.
class WindowThread {
 public:
  // Consumed by the window's own handler, so the wrapped handler never sees this number.
  static constexpr std::uint32_t kQuit = 0xFFFF;

  explicit WindowThread(MessageWindow::Handler handler) {
    // The loop and window live on the worker's stack; the window's handler refers to the loop by
    // reference, and both stay alive until exec returns.
    thread_ = std::thread([this, handler = std::move(handler)] {
      QEventLoop loop;
      MessageWindow window("OnWorker", "", [&](const WindowMessage& message) -> std::intptr_t {
        if (message.message == kQuit) {
          loop.quit();
          return 0;
        }
        return handler(message);
      });
      {
        // Both values are written under the mutex before the notify, so the waiting constructor
        // reads them consistently.
        const std::lock_guard<std::mutex> lock(mutex_);
        handle_ = window.handle();
        id_ = std::this_thread::get_id();
      }
      started_.notify_all();
      loop.exec();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wake-ups and a notify that comes before the wait; it relies on
    // handles being non-zero.
    started_.wait(lock, [this] { return handle_ != 0; });
  }
  ~WindowThread() {
    // The quit message reaches the worker's loop through its window, ending exec so the join can
    // return.
    postMessage(handle_, kQuit);
    thread_.join();
  }

  // Read without the mutex; the value is set once before the constructor returns.
  WindowHandle handle() const { return handle_; }
  std::thread::id id() const { return id_; }

 private:
  std::mutex mutex_;
  std::condition_variable started_;
  WindowHandle handle_ = 0;
  std::thread::id id_;
  std::thread thread_;
};

TEST(WindowMessagesTest, MessagesToAWindowOfAnotherThreadRunThere) {
  Recorder recorder;
  std::optional<std::thread::id> windowThreadId;
  {
    WindowThread worker(recorder.handler());
    windowThreadId = worker.id();
    // The send runs on the worker thread and answers 3 * 1000 + 1 = 3001.
    EXPECT_EQ(sendMessage(worker.handle(), 3, 0, 1), 3001);
    ASSERT_TRUE(postMessage(worker.handle(), 4));
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder.count() == 2; }));
  }
  // Read only after the worker's scope ended and its thread was joined, so no handler can still be
  // writing.
  EXPECT_EQ(recorder.threads[0], *windowThreadId);
  EXPECT_EQ(recorder.threads[1], *windowThreadId);
  EXPECT_NE(*windowThreadId, std::this_thread::get_id());
}

TEST(WindowMessagesTest, UnknownHandlesAreRefused) {
  const WindowHandle unknown = [] {
    MessageWindow gone("Gone", "", nullptr);
    return gone.handle();
  }();
  // Zero, the handle of a destroyed window, and all bits set must each fail: the post returns
  // false and the send returns 0.
  for (const WindowHandle handle : {WindowHandle{0}, unknown, ~WindowHandle{0}}) {
    EXPECT_FALSE(postMessage(handle, 1)) << handle;
    EXPECT_EQ(sendMessage(handle, 1), 0) << handle;
  }
}

TEST(WindowMessagesTest, FindWindowMatchesClassExactlyAndTitleWhenGiven) {
  MessageWindow first("FindCls", "First", nullptr);
  MessageWindow second("FindCls", "Second", nullptr);
  MessageWindow other("OtherCls", "First", nullptr);

  const struct {
    const char* className;
    const char* title;
    WindowHandle expected;
  } cases[] = {
      {"FindCls", "", first.handle()},
      {"FindCls", "First", first.handle()},
      {"FindCls", "Second", second.handle()},
      {"OtherCls", "First", other.handle()},
      {"OtherCls", "Second", 0},
      {"findcls", "", 0},
      {"FindCl", "", 0},
      {"FindCls", "first", 0},
      {"", "", 0},
  };
  // Class matching is exact and case-sensitive with no prefix match; an empty title matches any
  // title, and with two candidates the earlier-created window is expected.
  for (const auto& c : cases) {
    EXPECT_EQ(findWindow(c.className, c.title), c.expected) << c.className << "/" << c.title;
  }
}

TEST(WindowMessagesTest, ADestroyedWindowIsNoLongerFoundAndItsQueueIsDropped) {
  Recorder recorder;
  auto window = std::make_unique<MessageWindow>("Doomed", "Title", recorder.handler());
  const WindowHandle handle = window->handle();
  ASSERT_TRUE(postMessage(handle, 1));
  ASSERT_EQ(findWindow("Doomed", "Title"), handle);

  window.reset();
  // Once destroyed, the window cannot be found even by class alone.
  EXPECT_EQ(findWindow("Doomed", ""), 0u);
  EXPECT_FALSE(postMessage(handle, 2));
  EXPECT_EQ(sendMessage(handle, 3), 0);
  // Gives the message posted before destruction a chance to run; it must have been dropped, so the
  // count stays 0.
  QCoreApplication::processEvents();
  EXPECT_EQ(recorder.count(), 0u);
}

TEST(WindowMessagesTest, AHandlerMayPostAndSendToItsOwnWindow) {
  std::vector<std::uint32_t> seen;
  // Captured by reference and set after construction, because the handle exists only once the
  // window does.
  WindowHandle self = 0;
  MessageWindow window("Reentrant", "", [&](const WindowMessage& message) -> std::intptr_t {
    seen.push_back(message.message);
    if (message.message == 1) {
      EXPECT_TRUE(postMessage(self, 2));
      // The nested send runs before the queued post of 2 and answers 3 * 10 = 30.
      EXPECT_EQ(sendMessage(self, 3), 30);
      seen.push_back(100);  // the post is still queued, the send has run
    }
    return message.message * 10;
  });
  self = window.handle();
  ASSERT_TRUE(postMessage(self, 1));
  ASSERT_TRUE(processEventsUntil([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 3, 100, 2}));
}

TEST(WindowMessagesTest, ASenderIsReleasedWhenTheWindowGoesAwayUnanswered) {
  Recorder recorder;
  auto window = std::make_unique<MessageWindow>("Vanishing", "", recorder.handler());
  // Shared with the sender, which is left behind should it hang.
  struct SendState {
    std::atomic<bool> sending{false};
    std::atomic<bool> done{false};
    std::atomic<std::intptr_t> result{-1};
  };
  // Shared ownership keeps the state alive if the sender has to be detached and outlives this
  // test.
  const auto state = std::make_shared<SendState>();
  std::thread sender([state, handle = window->handle()] {
    state->sending = true;
    state->result = sendMessage(handle, 5, 0, 5);
    state->done = true;
  });
  // The flag is set just before sendMessage, so the window is destroyed only after the send has
  // started.
  ASSERT_TRUE(testsupport::waitUntil([&] { return state->sending.load(); }));
  // This thread runs no event loop before the window is gone, so the message is never
  // handled: queued or not, the sender must come back with 0. The short wait only makes
  // it likely that the message is queued by then.
  testsupport::waitUntil([&] { return state->done.load(); }, std::chrono::milliseconds(100));
  window.reset();
  const bool released = testsupport::waitUntil([&] { return state->done.load(); });
  // A hung sender is detached rather than joined, so the test fails at the ASSERT instead of
  // blocking forever.
  if (released) {
    sender.join();
  } else {
    sender.detach();
  }
  ASSERT_TRUE(released);
  EXPECT_EQ(state->result.load(), 0);
  EXPECT_EQ(recorder.count(), 0u);
}

}  // namespace
