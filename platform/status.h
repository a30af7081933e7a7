#pragma once

#include <string>
#include <utility>

namespace platform {

// The outcome of an operation that can fail for a reason a user must read.
class Status {
 public:
  static Status success() { return Status(); }
  static Status failure(std::string message) { return Status(std::move(message)); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  explicit Status(std::string message) : ok_(false), message_(std::move(message)) {}

  bool ok_ = true;
  std::string message_;
};

// "what: strerror(errno)" for the current errno.
std::string errnoText(const std::string& what);

}  // namespace platform
