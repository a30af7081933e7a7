#pragma once

#include <chrono>

#include "corvide/faxclient/TcpClient.h"

// Waits for the socket inside a nested event loop of the calling thread, so the window
// keeps painting and its handlers run while the fax server takes its time. The thread
// sleeps in the event dispatcher until the socket, a window event or the time-out wakes
// it. Without an application object, or on another thread, it waits like TPollWait.
class TEventLoopWait final : public TSocketWait {
 public:
  void processPending() override;
  void waitReadable(int fd, std::chrono::milliseconds timeout) override;
};
