// Routing received faxes: which rule wins, what a rule's data says, and what happens when
// nothing matches.
#include "receiving/fax_routes.h"

#include <gtest/gtest.h>

#include <variant>

namespace {

// Only the three fields that these rules match on are set; the others keep their defaults.
ReceivedFax fax(const std::string& called, const std::string& caller, const std::string& station) {
  ReceivedFax received;
  received.called = called;
  received.caller = caller;
  received.station = station;
  return received;
}

// A key is kind:pattern, and its data is addresses separated by commas, optionally followed by ";"
// and a mail format. The test expects called rules to win over caller rules, and caller rules over
// station rules, whatever their order in this list.
const std::vector<std::pair<std::string, std::string>> kRules = {
    {"station:*Court*", "court@example.com"},
    {"caller:030*", "berlin@example.com;gif"},
    {"called:100", "reception@example.com,boss@example.com"},
    {"caller:+49 89 *", "munich@example.com;tiff"},
    {"called:200", "sales@example.com"},
};

struct RouteCase {
  const char* what;
  ReceivedFax received;
  std::string defaultMailTo;
  std::string rule;  // empty: no route
  std::string addresses;
  // Pdf is the expected format when the rule data names none.
  ReceivedMailFormat format = ReceivedMailFormat::Pdf;
};

TEST(FaxRoutes, FirstCalledRuleWinsThenCallerThenStationThenDefault) {
  // Worked: fax("100", "0301234", "District Court") matches three rules, and called:100 wins
  // although it is third in kRules. "1-00" still matches called:100, but "1000" does not, so
  // grouping marks are ignored and the whole number must match. The default route is named
  // ReceiveMailTo.
  const RouteCase cases[] = {
      {"called number beats caller and station", fax("100", "0301234", "District Court"), "",
       "called:100", "reception@example.com,boss@example.com"},
      {"called number written with grouping", fax("1-00", "", ""), "", "called:100",
       "reception@example.com,boss@example.com"},
      {"caller pattern beats station", fax("999", "030555", "District Court"), "", "caller:030*",
       "berlin@example.com", ReceivedMailFormat::Gif},
      {"caller with blanks against a pattern with blanks", fax("", "+49 89 123 45", ""), "",
       "caller:+49 89 *", "munich@example.com", ReceivedMailFormat::Tiff},
      {"station pattern, any case", fax("999", "040", "the district COURT of X"), "",
       "station:*Court*", "court@example.com"},
      {"default route", fax("999", "040", "Acme"), "all@example.com", "ReceiveMailTo",
       "all@example.com"},
      {"default route with its own format", fax("", "", ""), "all@example.com;gif", "ReceiveMailTo",
       "all@example.com", ReceivedMailFormat::Gif},
      {"nothing matches and no default", fax("999", "040", "Acme"), "", "", ""},
      {"an empty station matches no station pattern", fax("", "", ""), "", "", ""},
      {"a called rule does not match a longer number", fax("1000", "", ""), "", "", ""},
  };
  std::vector<std::string> problems;
  const FaxRoutes routes(kRules, problems);
  EXPECT_TRUE(problems.empty());
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.what);
    // routeFor yields either a FaxRoute or a text saying why no route can be used.
    const auto route = routes.routeFor(c.received, c.defaultMailTo);
    if (c.rule.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(route));
      EXPECT_NE(std::get<std::string>(route).find("no route matches"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<FaxRoute>(route)) << std::get<std::string>(route);
    const FaxRoute& to = std::get<FaxRoute>(route);
    EXPECT_EQ(to.rule, c.rule);
    std::string joined;
    for (const std::string& address : to.addresses) {
      // The addresses are joined with commas to compare them with the rule data; the format part
      // is not among them.
      joined += (joined.empty() ? "" : ",") + address;
    }
    EXPECT_EQ(joined, c.addresses);
    EXPECT_EQ(to.format, c.format);
  }
}

TEST(FaxRoutes, RuleDataThatCannotBeUsedHoldsTheFaxWithTheRuleNamed) {
  // Each rule data still matches fax 100, but instead of falling back to the default, the fax gets
  // a text naming the rule and its problem; an address with a line break counts as not plain.
  const std::pair<const char*, const char*> bad[] = {
      {"", "names no mail address"},
      {"boss", "\"boss\" is no plain mail address"},
      {"a@example.com,Boss <b@example.com>", "is no plain mail address"},
      {"a@example.com;png", "the format \"png\" is none of pdf, gif or tiff"},
      {"a@example.com\nBcc: x@evil.example", "is no plain mail address"},
  };
  for (const auto& [data, problem] : bad) {
    SCOPED_TRACE(data);
    std::vector<std::string> problems;
    const FaxRoutes routes({{"called:100", data}}, problems);
    const auto route = routes.routeFor(fax("100", "", ""), "fallback@example.com");
    ASSERT_TRUE(std::holds_alternative<std::string>(route));
    EXPECT_NE(std::get<std::string>(route).find("the route \"called:100\" matches"),
              std::string::npos);
    EXPECT_NE(std::get<std::string>(route).find(problem), std::string::npos)
        << std::get<std::string>(route);
  }
  // Even with no rules, a default that is no mail address gives a text, not a route.
  const auto badDefault = FaxRoutes().routeFor(fax("", "", ""), "postmaster");
  ASSERT_TRUE(std::holds_alternative<std::string>(badDefault));
  EXPECT_NE(std::get<std::string>(badDefault).find("ReceiveMailTo cannot be used"),
            std::string::npos);
}

TEST(FaxRoutes, RulesOfNoKnownKindAreLeftOutAndNamed) {
  std::vector<std::string> problems;
  const FaxRoutes routes({{"dialled:100", "a@example.com"}, {"called:", "b@example.com"}},
                         problems);
  // Rules of an unknown kind or with an empty number each give one problem, in rule order, and are
  // left out, so no route remains.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("dialled:100"), std::string::npos);
  EXPECT_NE(problems[1].find("names no number"), std::string::npos);
  EXPECT_TRUE(routes.empty());
}

TEST(FaxRoutes, WildcardMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool ignoreCase;
    bool matches;
  };
  // * matches any run of characters, the empty run included; "a*b*c" fails on "aXXbYY" because the
  // final c must end the text, and without a star the whole text must equal the pattern.
  const Case cases[] = {
      {"*", "", false, true},
      {"*", "anything", false, true},
      {"030*", "0301234", false, true},
      {"030*", "040", false, false},
      {"*23*", "0301234", false, true},
      {"a*b*c", "aXXbYYc", false, true},
      {"a*b*c", "aXXbYY", false, false},
      {"ACME", "acme", true, true},
      {"ACME", "acme", false, false},
      {"exact", "exactly", false, false},
      // Many stars against a long text must not take exponential time.
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcardMatch(c.pattern, c.text, c.ignoreCase), c.matches)
        << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
