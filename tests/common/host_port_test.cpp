/*
 * Pins how parseHostPort turns a server setting into a host and port. Each case gives the text and
 * the default port used when the text names none. It then gives either the expected host and port
 * or the exact problem text. The first test runs forms that must parse, including bare IPv6
 * addresses, whose colons are read as a port separator only inside brackets. The second runs forms
 * that must be refused and compares the whole message, so any change in its wording fails here.
 */
#include "common/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row serves both tests: host and port are checked only when parsing must succeed, problem
// only when it must fail, and the unused fields stay empty or zero.
struct Case {
  const char* text;
  int defaultPort;
  const char* host;     // for an address
  int port;             // for an address
  const char* problem;  // for none
};

TEST(HostPort, EachFormOfAServerSetting) {
  // An empty text and empty brackets both give an empty host with the default port, and "02525"
  // gives 2525.
  const Case cases[] = {
      {"fax.example.com", 108, "fax.example.com", 108, ""},
      {"mail.example.com", 25, "mail.example.com", 25, ""},
      {"10.0.0.5:2108", 108, "10.0.0.5", 2108, ""},
      {"127.0.0.1:2525", 25, "127.0.0.1", 2525, ""},
      {"host:1", 25, "host", 1, ""},
      {"host:65535", 25, "host", 65535, ""},
      {"host:02525", 25, "host", 2525, ""},
      {"", 108, "", 108, ""},
      {":25", 108, "", 25, ""},
      // An IPv6 address alone: its colons are no port.
      {"fe80::1", 108, "fe80::1", 108, ""},
      {"::1", 25, "::1", 25, ""},
      {"2001:db8::25", 25, "2001:db8::25", 25, ""},
      // In brackets it may carry a port.
      {"[::1]", 25, "::1", 25, ""},
      {"[::1]:2525", 25, "::1", 2525, ""},
      {"[fe80::1]:108", 25, "fe80::1", 108, ""},
      {"[10.0.0.5]:2108", 108, "10.0.0.5", 2108, ""},
      {"[]", 25, "", 25, ""},
  };
  for (const Case& c : cases) {
    const HostPortParse parsed = parseHostPort(c.text, c.defaultPort);
    // The problem is printed so that a good case that is refused shows why.
    EXPECT_TRUE(parsed.ok()) << c.text << ": " << parsed.problem;
    EXPECT_EQ(parsed.address.host, c.host) << c.text;
    EXPECT_EQ(parsed.address.port, c.port) << c.text;
  }
}

TEST(HostPort, ANoPortIsRefusedWithItsReason) {
  // The message quotes the whole text and then the port part exactly as written, so " 25" keeps
  // its space and "-25" counts as not a number; "002525" is refused as out of range although
  // "02525" above gives 2525.
  const Case cases[] = {
      {"host:", 108, "", 0, "\"host:\" has no valid port: nothing follows the colon"},
      {"host:0", 108, "", 0, "\"host:0\" has no valid port: 0 is not within 1..65535"},
      {"host:65536", 108, "", 0, "\"host:65536\" has no valid port: 65536 is not within 1..65535"},
      {"host:002525", 25, "", 0,
       "\"host:002525\" has no valid port: 002525 is not within 1..65535"},
      {"host:99999999999999999999", 25, "", 0,
       "\"host:99999999999999999999\" has no valid port: 99999999999999999999 is not within "
       "1..65535"},
      {"host:12a", 108, "", 0, "\"host:12a\" has no valid port: 12a is not a number"},
      {"host:2x", 25, "", 0, "\"host:2x\" has no valid port: 2x is not a number"},
      {"host:-25", 25, "", 0, "\"host:-25\" has no valid port: -25 is not a number"},
      {"host: 25", 25, "", 0, "\"host: 25\" has no valid port:  25 is not a number"},
      {"[::1]:", 25, "", 0, "\"[::1]:\" has no valid port: nothing follows the colon"},
      {"[::1]:0", 25, "", 0, "\"[::1]:0\" has no valid port: 0 is not within 1..65535"},
      {"[::1", 25, "", 0, "\"[::1\" has no closing bracket"},
      {"[::1]25", 25, "", 0, "\"[::1]25\" has more than a port after its closing bracket"},
  };
  for (const Case& c : cases) {
    const HostPortParse parsed = parseHostPort(c.text, c.defaultPort);
    EXPECT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.problem, c.problem) << c.text;
  }
}

}  // namespace
