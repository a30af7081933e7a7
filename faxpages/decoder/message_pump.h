#pragma once

#include <functional>
#include <memory>

// Lets the application's other work run during a long decode on its GUI thread.
namespace ostrel {

class QuitWatch;

class MessagePump {
 public:
  // Usable only when a Qt application runs on the calling thread.
  static bool available();

  MessagePump();
  ~MessagePump();
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;

  // Handles the pending events; false once the application has been asked to quit. The
  // request itself goes on to the application, which quits when the decode is over.
  bool operator()();

 private:
  std::unique_ptr<QuitWatch> watch_;
};

// The pump of the Qt application running on the calling thread, empty when there is none.
// The headless library, for tools without an event loop, always answers empty and needs
// no Qt at all.
std::function<bool()> applicationPump();

}  // namespace ostrel
