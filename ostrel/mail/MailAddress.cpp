/*
 * Helpers that prepare mail addresses for SMTP commands and header lines. They check whether an
 * address can go between angle brackets, pull the address out of an entry, quote display names,
 * and build From lines, recipient entries and comma-joined address lists.
 */
#include "ostrel/mail/MailAddress.h"

#include <algorithm>
#include <cstring>

#include "ostrel/mail/KwExtstr.h"
#include "ostrel/mail/KwSock.h"
#include "ostrel/mail/MailHeader.h"

namespace {

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

// An address with a control byte or an angle bracket could end the bracketed MAIL or RCPT argument
// or start a new line, so it is refused. An empty address passes.
bool IsSafeMailAddress(std::string_view address) {
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '<' || c == '>') {
      return false;
    }
  }
  return true;
}

// Angle brackets take precedence over a colon prefix, and an entry with neither is returned
// unchanged.
std::string ExtractAddress(std::string_view entry) {
  if (entry.find('<') != std::string_view::npos) {
    return GetField(GetField(entry, '<', 2), '>', 1);
  }
  if (entry.find(':') != std::string_view::npos) {
    return GetField(entry, ':', 2);
  }
  return std::string(entry);
}

// A name that is already quoted, or has no special character, is left as it is. For example, Doe,
// John becomes "Doe, John", with any quote or backslash escaped.
std::string DisplayName(const std::string& name) {
  constexpr std::string_view kSpecials = "()<>[]:;@\\,.\"";
  const bool quoted = name.size() >= 2 && name.front() == '"' && name.back() == '"';
  if (quoted || name.find_first_of(kSpecials) == std::string::npos) {
    return name;
  }
  std::string text = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') {
      text += '\\';
    }
    text += c;
  }
  text += '"';
  return text;
}

std::string FromHeaderLine(const std::string& name, const std::string& address) {
  // Readers take a display name that is itself an address for a second address.
  const std::string bare = ExtractAddress(name);
  // A name that is itself the address (case ignored) would read as a second address, so only the
  // bracketed address is written.
  if (name.empty() || CompareTextIgnoringCase(bare, address) == 0) {
    return "From: <" + address + ">";
  }
  return "From: " + DisplayName(name) + " <" + address + ">";
}

// Entries are joined with a bare comma, each cleaned by CleanHeaderValue.
std::string AddressListValue(const std::vector<std::string>& entries) {
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += CleanHeaderValue(entry);
  }
  return joined;
}

std::string addressDomain(const std::string& address) {
  // The last '@' splits the address, and an address without one is returned whole.
  const std::size_t at = address.rfind('@');
  return at == std::string::npos ? address : address.substr(at + 1);
}

// Control bytes become spaces and angle brackets become parentheses. For example, receiver A <b>
// gives "A (b)" <address>.
std::string recipientEntry(const std::string& receiver, const std::string& address) {
  if (receiver.empty()) {
    return address;
  }
  std::string entry = "\"";
  for (const char c : receiver) {
    if (isControl(c)) {
      entry += ' ';
    } else if (c == '<') {
      // Readers of the line take the first angle bracket for the address.
      entry += '(';
    } else if (c == '>') {
      entry += ')';
    } else {
      if (c == '"' || c == '\\') {
        entry += '\\';
      }
      entry += c;
    }
  }
  entry += "\" <" + address + ">";
  return entry;
}
