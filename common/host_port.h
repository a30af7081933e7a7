#pragma once

#include <string>
#include <string_view>

// A server address as the settings write it: "host", "host:port", "[v6addr]" or
// "[v6addr]:port". An IPv6 address without brackets is a host alone: its colons say
// nothing of a port.
struct HostPort {
  std::string host;  // without brackets; empty when the setting names none
  int port = 0;
};

// The address, or why the text names none.
struct HostPortParse {
  HostPort address;
  std::string problem;  // e.g. "\"mail:0\" has no valid port: 0 is not within 1..65535"

  bool ok() const { return problem.empty(); }
};

// Reads the text; without a port the address has defaultPort. A port is one to five digits
// within 1..65535.
HostPortParse parseHostPort(std::string_view text, int defaultPort);
