#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/stand-ins/faxserverd/call_in.h"
#include "tools/stand-ins/faxserverd/line.h"

class LoopbackLine;

// Places the call-ins one after another on a thread of their own, each once a line is
// free, and logs one line per call: where its fax was filed, or why nothing was.
class CallInRunner {
 public:
  using Log = std::function<void(const std::string& line)>;
  CallInRunner(LoopbackLine& line, LineSlots& slots, std::vector<CallIn> calls, Log log);
  // Waits for the call under way; stop first to cut it short.
  ~CallInRunner();
  CallInRunner(const CallInRunner&) = delete;
  CallInRunner& operator=(const CallInRunner&) = delete;

  // No further call-in is placed; the line's hang-up ends the one under way.
  void stop();

 private:
  LineSlots& slots_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};
