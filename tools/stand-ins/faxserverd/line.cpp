/*
 * Provides the hand-offs between threads. CallProgress queues status lines and then the outcome
 * under one mutex, for the session thread to drain with next. LineSlots counts free lines and
 * blocks a caller until one frees or the caller gives up. Call runs one transmission on its own
 * thread: it reports 4801, waits for a slot, and releases the slot after transmit returns or
 * throws.
 */
#include "tools/stand-ins/faxserverd/line.h"

#include <exception>

void CallProgress::status(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
}

void CallProgress::finish(CallOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    ended_ = true;
  }
  changed_.notify_all();
}

CallProgress::Next CallProgress::next(std::chrono::milliseconds timeout, std::string& line) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; });
  if (!lines_.empty()) {
    line = std::move(lines_.front());
    lines_.pop_front();
    return Next::Line;
  }
  // Lines queued before finish are all handed out before Ended is reported.
  return ended_ ? Next::Ended : Next::Quiet;
}

bool LineSlots::acquire(const std::atomic<bool>& givenUp) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return free_ > 0 || givenUp; });
  if (givenUp) {
    return false;
  }
  // Only reached with free_ above zero, so the count never goes negative.
  --free_;
  return true;
}

void LineSlots::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  changed_.notify_all();
}

void LineSlots::wake() {
  // The lock orders this after a waiter's look at its flag.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

Call::Call(FaxLine& line, LineSlots& slots, LineJob job) : slots_(slots) {
  thread_ = std::thread([this, &line, job = std::move(job)] {
    progress_.status("4801");
    if (!slots_.acquire(abandoned_)) {
      CallOutcome outcome{false, false, "given up before a line was free", "{}", {}};
      progress_.finish(std::move(outcome));
      return;
    }
    try {
      line.transmit(job, progress_);
    } catch (const std::exception& error) {
      // A throwing line still yields an outcome, so the session's next calls reach Ended.
      progress_.finish(
          {false, true, error.what(), "{}", "line error: " + std::string(error.what())});
    }
    slots_.release();
  });
}

void Call::abandon() {
  abandoned_ = true;
  slots_.wake();
}

Call::~Call() {
  thread_.join();
}
