/*
 * Passes the progress of a fax call from a transmitting thread to a reader. Call runs
 * FaxLine::transmit on its own thread, which reports through progress_. status queues lines and
 * finish records the outcome, each under the mutex and each waking waiters. next drains queued
 * lines before it reports the end.
 */
#include "tools/faxserverd/line.h"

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
  return ended_ ? Next::Ended : Next::Quiet;
}

Call::Call(FaxLine& line, LineJob job) {
  thread_ = std::thread([this, &line, job = std::move(job)] {
    try {
      line.transmit(job, progress_);
    } catch (const std::exception& error) {
      // An exception still finishes the call, so a reader in next gets Ended rather than Quiet
      // forever.
      progress_.finish({false, error.what(), "{}"});
    }
  });
}

Call::~Call() {
  thread_.join();
}
