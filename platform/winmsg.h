#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <string>

// Window objects that receive numbered messages, posted (queued on the window's thread)
// or sent (run synchronously, with the handler's result).
namespace platform {

using WindowHandle = std::uintptr_t;

struct WindowMessage {
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

class MessageWindow : public QObject {
 public:
  using Handler = std::function<std::intptr_t(const WindowMessage&)>;

  MessageWindow(std::string className, std::string title, Handler handler);
  ~MessageWindow() override;

  WindowHandle handle() const { return handle_; }
  const std::string& className() const { return className_; }
  const std::string& title() const { return title_; }

 protected:
  bool event(QEvent* event) override;

 private:
  friend std::intptr_t sendMessage(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t);
  std::intptr_t dispatch(const WindowMessage& message);

  WindowHandle handle_;
  std::string className_;
  std::string title_;
  Handler handler_;
};

// Queues the message for the window's thread; false when no such window exists.
bool postMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam = 0,
                 std::intptr_t lParam = 0);
// Runs the window's handler and returns its result (0 when no such window exists).
// From another thread it waits for the window's thread to run it.
std::intptr_t sendMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam = 0,
                          std::intptr_t lParam = 0);
// The handle of a window of this process with that class (and title, when not empty); 0 if none.
WindowHandle findWindow(const std::string& className, const std::string& title);

}  // namespace platform
