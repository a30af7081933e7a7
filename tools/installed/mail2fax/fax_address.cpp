/*
 * Turns a mail recipient such as "+49 30 123"@host into the number the fax server dials, or sets
 * why to say what prevents it. faxNumberFromRecipient takes the local part and refuses any byte
 * other than digits and the listed separators. It then lets dialableNumber clean the number and
 * applies the DialRules on dial codes. Next it rewrites a leading '+' with the national or
 * international prefix, and it checks kMaxDialledLength last, so the limit applies to the
 * rewritten number.
 */
#include "tools/installed/mail2fax/fax_address.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "jobs/fax_number.h"

namespace {

// Postfix hands over the local part unquoted, but a quoted one ("+49 30 123"@…) may come too.
std::string_view localPartOf(std::string_view recipient) {
  // Without an '@', the whole recipient is taken as the local part.
  std::string_view local = recipient.substr(0, recipient.rfind('@'));
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    local = local.substr(1, local.size() - 2);
  }
  return local;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A character for the reason line; a byte that could break the line or the terminal it is
// read on is named by its value.
std::string shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Example: a line feed is shown as "byte 0x0A", a plain x as "'x'".
  if (byte < 0x20 || byte >= 0x7F) {
    char name[16];
    std::snprintf(name, sizeof name, "byte 0x%02X", byte);
    return name;
  }
  return "'" + std::string(1, c) + "'";
}

}  // namespace

// Also true for an empty text, since no character fails.
bool isDigitString(std::string_view text) {
  return std::all_of(text.begin(), text.end(), isDigit);
}

std::optional<std::string> faxNumberFromRecipient(std::string_view recipient,
                                                  const DialRules& rules, std::string& why) {
  const std::string_view local = localPartOf(recipient);
  if (local.empty()) {
    why = "the recipient's local part is empty";
    return std::nullopt;
  }
  for (const char c : local) {
    if (!isDigit(c) && std::strchr("+*#, -./()[]", c) == nullptr) {
      why = shown(c) + " is no part of a fax number";
      return std::nullopt;
    }
  }
  const std::optional<std::string> cleaned = dialableNumber(local);
  if (!cleaned) {
    why = "it holds no digit";
    return std::nullopt;
  }
  std::string number = *cleaned;
  if (!rules.allowDialCodes && number.find_first_of("*#,") != std::string::npos) {
    why = "*, # and , are not dialled for mail (AllowDialCodes)";
    return std::nullopt;
  }
  // Looks for a '+' past the first position, so "+49+30" is refused.
  if (number.find('+', 1) != std::string::npos) {
    why = "'+' stands only at the start of a number";
    return std::nullopt;
  }
  if (number.front() == '+') {
    const std::string rest = number.substr(1);
    if (rest.empty() || !isDigit(rest.front())) {
      why = "no digits follow the '+'";
      return std::nullopt;
    }
    // The number is national when the digits after '+' begin with countryCode; an empty
    // countryCode always leads to the international prefix. With countryCode 49, nationalPrefix 0
    // and internationalPrefix 00, +4930123 becomes 030123 and +331234 becomes 00331234.
    const bool national = !rules.countryCode.empty() &&
                          rest.compare(0, rules.countryCode.size(), rules.countryCode) == 0;
    if (national && rest.size() == rules.countryCode.size()) {
      why = "no digits follow the country code";
      return std::nullopt;
    }
    number = national ? rules.nationalPrefix + rest.substr(rules.countryCode.size())
                      : rules.internationalPrefix + rest;
  }
  // The length is measured after the prefix rewrite, so a national prefix or an international one
  // counts toward the limit.
  if (number.size() > kMaxDialledLength) {
    why = number + " is longer than the fax server takes (" + std::to_string(number.size()) +
          " characters; at most " + std::to_string(kMaxDialledLength) + ")";
    return std::nullopt;
  }
  return number;
}
