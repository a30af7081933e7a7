#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "ostrel/mail_gate.h"
#include "platform/clock.h"

// What the handler of WM_MAILJOB does until the post-man mails: a job that would be mailed
// now is recorded as taken, and its ticket is left exactly as it is.
class TakenJobs {
 public:
  static constexpr std::size_t kKept = 100;

  explicit TakenJobs(const platform::Clock& clock) : clock_(clock) {}

  // The gate the job stands at now (the injected clock's time); an open one is recorded.
  MailGate take(const std::string& path);
  // The most recent taken jobs, oldest first.
  const std::deque<std::string>& jobs() const { return jobs_; }

 private:
  const platform::Clock& clock_;
  std::deque<std::string> jobs_;
};
