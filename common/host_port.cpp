/*
 * Splits a server address into host and port, including bracketed IPv6 hosts, and returns either
 * the address or a message that quotes the text and says why it was refused. Both forms leave all
 * port checking to withPort.
 */
#include "common/host_port.h"

#include <algorithm>

namespace {

// The problem starts with the quoted input, e.g. "\"mail:\" has no valid port: nothing follows the
// colon", and the address stays empty.
HostPortParse refused(std::string_view text, const std::string& why) {
  return {{}, "\"" + std::string(text) + "\" " + why};
}

// The port after a colon, or why it is none.
HostPortParse withPort(std::string_view text, std::string_view host, std::string_view port) {
  if (port.empty()) {
    return refused(text, "has no valid port: nothing follows the colon");
  }
  const bool digits =
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    return refused(text, "has no valid port: " + std::string(port) + " is not a number");
  }
  int number = 0;
  // At most six digits are summed, so the int never overflows; six or more digits are refused
  // below anyway, while "00025" has five digits and reads as 25.
  for (const char c : port.substr(0, 6)) {
    number = number * 10 + (c - '0');
  }
  if (port.size() > 5 || number < 1 || number > 65535) {
    return refused(text, "has no valid port: " + std::string(port) + " is not within 1..65535");
  }
  return {{std::string(host), number}, {}};
}

}  // namespace

HostPortParse parseHostPort(std::string_view text, int defaultPort) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return refused(text, "has no closing bracket");
    }
    const std::string_view host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) {
      return {{std::string(host), defaultPort}, {}};
    }
    if (rest.front() != ':') {
      return refused(text, "has more than a port after its closing bracket");
    }
    return withPort(text, host, rest.substr(1));
  }
  const std::size_t colon = text.find(':');
  // Two or more colons mean an unbracketed IPv6 address such as "::1", which gets the default
  // port; "mail:25" has exactly one colon and goes on to withPort.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return {{std::string(text), defaultPort}, {}};  // a host, or an IPv6 address alone
  }
  return withPort(text, text.substr(0, colon), text.substr(colon + 1));
}
