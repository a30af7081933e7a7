#include "ostrel/mail_size.h"

namespace {

// "1,234,567": a byte count as the reasons name it.
std::string withThousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return digits;
}

std::string allowedTail(std::uint32_t limit) {
  return ", more than MaxMailBytes allows (" + withThousands(limit) +
         " bytes); send a smaller document or raise MaxMailBytes, then retry the job";
}

}  // namespace

std::uint64_t attachmentSizeEstimate(std::uint64_t bytes) {
  return bytes * 4 / 3 + bytes / 40 + 100;
}

std::string mailTooLargeReason(std::uint64_t estimate, std::uint32_t limit, bool atLeast) {
  return std::string("the mail would take ") + (atLeast ? "at least " : "about ") +
         withThousands(estimate) + " bytes" + allowedTail(limit);
}

std::uint64_t mailDataCap(std::uint32_t limit) {
  if (limit == 0) {
    return 0;
  }
  // base64 lines take 2 bytes in 76 for their breaks, the estimate counts 1 in 40: an
  // eighth more covers that and the headers of any mail within the limit.
  return static_cast<std::uint64_t>(limit) + limit / 8 + 64 * 1024;
}

std::string MailSizeLimit::grewReason(const std::string& what) const {
  return what + allowedTail(limit_);
}
