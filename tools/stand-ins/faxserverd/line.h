#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// One fax to transmit: the received fax file and where it goes.
struct LineJob {
  std::string apfPath;
  std::string number;
  std::string workDir;  // where the line may keep files of its own while it works
};

// How a call ended.
struct CallOutcome {
  bool sent = false;
  bool dialled = true;     // false: the call never got a line
  std::string text;        // the completion text, "OK" or why the call failed
  std::string recordJson;  // what the outbox record says of the call (a JSON object)
  // Why a call failed in a few words, told to the client as "Fax Out Fail: CAUSE"; empty
  // when there is nothing to tell beyond the failure.
  std::string cause;
};

// What a call reports while it runs, handed from the call's thread to the session's: status
// lines ("45", "4804") in order, then the outcome.
class CallProgress {
 public:
  void status(std::string line);
  void finish(CallOutcome outcome);

  enum class Next { Line, Ended, Quiet };
  // The next status line (Line), the end once every line was taken (Ended), or Quiet
  // when nothing new came within the time-out.
  Next next(std::chrono::milliseconds timeout, std::string& line);
  // Waits for the outcome; only after Ended.
  const CallOutcome& outcome() const { return outcome_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  CallOutcome outcome_;
};

// What lies between "Fax Out Start" and the outcome: a line transmits a fax and says how
// it goes. transmit runs on a thread of its own and must end by itself.
class FaxLine {
 public:
  virtual ~FaxLine() = default;
  virtual void transmit(const LineJob& job, CallProgress& progress) = 0;
  // Ends the calls under way soon, as failed; for the server's shutdown.
  virtual void hangUpAll() {}
};

// The lines a server has: up to that many calls at once; a further call waits for one.
class LineSlots {
 public:
  explicit LineSlots(int lines) : free_(lines) {}
  // Waits for a free line; false when the caller gave up meanwhile.
  bool acquire(const std::atomic<bool>& givenUp);
  void release();
  // Lets waiting calls look at whether they were given up.
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int free_;
};

// One transmission on a line, on its own thread. It reports 4801 at once and waits for a
// free line before it dials.
class Call {
 public:
  Call(FaxLine& line, LineSlots& slots, LineJob job);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  CallProgress& progress() { return progress_; }
  // Nobody waits for the fax any more: a call still waiting for a line is not made. A
  // call under way goes on to its end, as a dialled fax does.
  void abandon();

 private:
  LineSlots& slots_;
  std::atomic<bool> abandoned_{false};
  CallProgress progress_;
  std::thread thread_;
};
