#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "ostrel/mail_job.h"
#include "platform/datetime.h"

// One line of the post-man's list: a job it mailed, held or failed, and why.
struct MailedJob {
  std::string time;     // when the attempt ended
  std::string outcome;  // "Mailed", "Held" or "Failed"
  std::string job;      // the ticket's base name
  std::string ticket;
  std::string reason;  // empty when mailed
};

// The most recent attempts of the post-man, oldest first, at most capacity of them. A job
// passed by at its gate is no attempt and is not listed.
class MailedJobs {
 public:
  explicit MailedJobs(std::size_t capacity) : capacity_(capacity) {}

  // Returns whether the attempt was listed.
  bool add(const MailJobResult& result, const std::string& ticket, platform::DateTime when);

  const std::deque<MailedJob>& jobs() const { return jobs_; }

 private:
  std::size_t capacity_;
  std::deque<MailedJob> jobs_;
};
