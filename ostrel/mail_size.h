#pragma once

#include <cstdint>
#include <string>

// How large a mail may be: MaxMailBytes against the bytes a mail is estimated to take. The
// one home of that rule; every stage that can tell a mail is too large asks it here.

// The size a file of this many bytes takes in the mail (base64 and its line breaks).
std::uint64_t attachmentSizeEstimate(std::uint64_t bytes);

// Why a mail of this estimated size is not sent; atLeast: the size is a lower bound.
std::string mailTooLargeReason(std::uint64_t estimate, std::uint32_t limit, bool atLeast);

// The most data bytes a mail estimated within the limit may really take (its headers, and
// line breaks the estimate does not count, included); 0 for no limit.
std::uint64_t mailDataCap(std::uint32_t limit);

class MailSizeLimit {
 public:
  explicit MailSizeLimit(std::uint32_t limit) : limit_(limit) {}

  // Whether a mail of this estimated size is past the limit; never without a limit.
  bool exceeds(std::uint64_t estimate) const { return limit_ != 0 && estimate > limit_; }
  // Why such a mail is not sent.
  std::string reason(std::uint64_t estimate, bool atLeast) const {
    return mailTooLargeReason(estimate, limit_, atLeast);
  }
  // Why a mail that grew past the cap while it went out is not sent; what: how it grew.
  std::string grewReason(const std::string& what) const;
  // What the mail's data may take on the wire before it is cut off unsent.
  std::uint64_t dataCap() const { return mailDataCap(limit_); }

 private:
  std::uint32_t limit_;
};
