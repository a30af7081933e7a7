#pragma once

#include <string>
#include <utility>

namespace platform {

// The outcome of an operation that can fail for a reason a user must read.
class Status {
 public:
  static Status success() { return Status(); }
  static Status failure(std::string message) { return Status(std::move(message)); }
  // A failure of the system call that gave errno `error`: callers that must tell a full
  // disk from a refusal look at it.
  static Status failure(std::string message, int error) {
    Status status(std::move(message));
    status.error_ = error;
    return status;
  }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& message() const { return message_; }
  // The errno of the failed system call; 0 when the failure was no system call's.
  int error() const { return error_; }

 private:
  Status() = default;
  explicit Status(std::string message) : ok_(false), message_(std::move(message)) {}

  bool ok_ = true;
  std::string message_;
  int error_ = 0;
};

// "what: strerror(errno)" for the current errno.
std::string errnoText(const std::string& what);

}  // namespace platform
