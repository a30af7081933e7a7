/*
 * Matches an envelope sender against a comma-separated allow list, one entry at a time. Both the
 * sender and each entry are split at their last '@'. An entry's domain must equal the sender's
 * without regard to case. Then an entry with nothing before its '@' admits the whole domain, and
 * any other entry needs the same local part exactly.
 */
#include "tools/installed/mail2fax/allowed_senders.h"

#include <strings.h>

#include <string>

namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  // All-blank text yields an empty view, in which the caller then finds no '@' and skips the
  // entry.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool sameDomain(std::string_view a, std::string_view b) {
  // Lengths are compared first, so strncasecmp never reads past the end of either view.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool senderAllowed(std::string_view sender, std::string_view allowed) {
  const std::size_t at = sender.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == sender.size()) {
    return false;
  }
  const std::string_view local = sender.substr(0, at);
  const std::string_view domain = sender.substr(at + 1);
  while (!allowed.empty()) {
    const std::size_t comma = allowed.find(',');
    const std::string_view entry = trimmed(allowed.substr(0, comma));
    allowed = comma == std::string_view::npos ? std::string_view() : allowed.substr(comma + 1);
    const std::size_t entryAt = entry.rfind('@');
    if (entryAt == std::string_view::npos || entryAt + 1 == entry.size()) {
      continue;  // no domain: matches nobody
    }
    if (!sameDomain(entry.substr(entryAt + 1), domain)) {
      continue;
    }
    if (entryAt == 0 || entry.substr(0, entryAt) == local) {
      return true;
    }
  }
  return false;
}
