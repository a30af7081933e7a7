/*
 * Runs the scripted call-ins on one background thread that the constructor starts. Each call first
 * takes a slot from the shared LineSlots, is answered by the loopback line, and produces one log
 * line: where its fax was filed, why received pages could not be filed, or that nothing arrived.
 * stop sets a flag and wakes the slot wait, so the thread returns before placing another call, and
 * the destructor joins it.
 */
#include "tools/stand-ins/faxserverd/call_in_runner.h"

#include <exception>

#include "tools/stand-ins/faxserverd/loopback_line.h"

namespace {

// Calls are numbered from 1, so the first entry of the list reads "call-in 1".
std::string describe(std::size_t number, const CallIn& call) {
  return "call-in " + std::to_string(number) + " from " +
         (call.caller.empty() ? std::string("an unknown number") : call.caller) + " to " +
         (call.called.empty() ? std::string("the line") : call.called);
}

std::string pagesText(int pages) {
  return std::to_string(pages) + (pages == 1 ? " page" : " pages");
}

}  // namespace

CallInRunner::CallInRunner(LoopbackLine& line, LineSlots& slots, std::vector<CallIn> calls, Log log)
    : slots_(slots) {
  thread_ = std::thread([this, &line, calls = std::move(calls), log = std::move(log)] {
    for (std::size_t i = 0; i < calls.size() && !stopped_; ++i) {
      const std::string call = describe(i + 1, calls[i]);
      // False means stop came while waiting; no slot was taken, so none is released.
      if (!slots_.acquire(stopped_)) {
        return;
      }
      try {
        const CallInOutcome outcome = line.answer(calls[i]);
        if (!outcome.problem.empty()) {
          log(call + ": cannot file the " + pagesText(outcome.pages) +
              " received: " + outcome.problem + " (" + outcome.completionText + ")");
        } else if (outcome.filed.empty()) {
          log(call + ": no page arrived, nothing filed (" + outcome.completionText + ")");
        } else {
          log(call + ": filed " + outcome.filed + ", " + pagesText(outcome.pages) + " (" +
              outcome.completionText + ")");
        }
      } catch (const std::exception& error) {
        log(call + ": line error: " + error.what());
      }
      // Reached after both the logged outcome and a caught exception, so a failed call never keeps
      // its line.
      slots_.release();
    }
  });
}

void CallInRunner::stop() {
  stopped_ = true;
  slots_.wake();
}

CallInRunner::~CallInRunner() {
  thread_.join();
}
