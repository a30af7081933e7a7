/*
 * Turns the configured routing rules into a route for each received fax. The constructor sorts
 * every value name "KIND:PATTERN" into a rule, leaving out unknown kinds and empty patterns with
 * one problem each. routeFor reduces the fax's called and caller numbers to digits and cleans its
 * station text, then tries the rules kind by kind and parses the first match's data with
 * parseRouteData. When nothing matches, the default address list is parsed the same way. Every
 * failure comes back as a sentence telling the operator what to correct.
 */
#include "receiving/fax_routes.h"

#include <cctype>

#include "common/plain_address.h"
#include "platform/paths.h"

namespace {

// Only spaces and tabs are cut; any other white space stays part of the text.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// A number as people write it and as networks deliver it: blanks, dashes, dots, slashes and
// brackets are only grouping.
std::string numberDigits(std::string_view number) {
  // A "+" is kept, so "+49 (30) 123-45" gives "+493012345", which does not match "00493012345".
  std::string digits;
  for (const char c : number) {
    if (std::string_view(" \t-./()[]").find(c) == std::string_view::npos) {
      digits += c;
    }
  }
  return digits;
}

}  // namespace

const char* formatName(ReceivedMailFormat format) {
  switch (format) {
    case ReceivedMailFormat::Pdf:
      return "pdf";
    case ReceivedMailFormat::Gif:
      return "gif";
    case ReceivedMailFormat::Tiff:
      return "tiff";
  }
  // Reached only for a value outside the named cases, which is then named as PDF.
  return "pdf";
}

std::variant<FaxRoute, std::string> parseRouteData(std::string_view data) {
  FaxRoute route;
  std::string_view addresses = data;
  if (const std::size_t semicolon = data.find(';'); semicolon != std::string_view::npos) {
    addresses = data.substr(0, semicolon);
    const std::string format = platform::paths::toLowerAscii(trimmed(data.substr(semicolon + 1)));
    if (format == "pdf" || format.empty()) {
      route.format = ReceivedMailFormat::Pdf;
    } else if (format == "gif") {
      route.format = ReceivedMailFormat::Gif;
    } else if (format == "tiff" || format == "tif") {
      route.format = ReceivedMailFormat::Tiff;
    } else {
      return "the format \"" + format + "\" is none of pdf, gif or tiff";
    }
  }
  // Checked before the list is parsed, so a blank value gets its own message.
  if (trimmed(addresses).empty()) {
    return std::string("it names no mail address");
  }
  std::string bad;
  auto list = plainAddressList(addresses, &bad);
  if (!list) {
    return "\"" + bad + "\" is no plain mail address (such as fax@example.com)";
  }
  route.addresses = std::move(*list);
  return route;
}

bool wildcardMatch(std::string_view pattern, std::string_view text, bool ignoreCase) {
  const auto same = [ignoreCase](char a, char b) {
    return ignoreCase ? std::tolower(static_cast<unsigned char>(a)) ==
                            std::tolower(static_cast<unsigned char>(b))
                      : a == b;
  };
  // Greedy with one back-tracking point: linear in practice, never exponential.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  // Worked example: pattern "49*5" against "4930125". The "4" and "9" match, the star then takes
  // "3012", and the final "5" matches. p reaches the pattern's end, so the result is true.
  while (t < text.size()) {
    // A star first matches nothing; star and resume mark where to retry.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && same(pattern[p], text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // Stars left at the pattern's end match the empty rest.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

FaxRoutes::FaxRoutes(const std::vector<std::pair<std::string, std::string>>& values,
                     std::vector<std::string>& problems) {
  for (const auto& [name, data] : values) {
    // Without a colon, substr(0, npos) takes the whole name as the kind, and the rule is left out
    // below.
    const std::size_t colon = name.find(':');
    const std::string kind =
        platform::paths::toLowerAscii(trimmed(std::string_view(name).substr(0, colon)));
    const std::string pattern =
        colon == std::string::npos ? std::string() : std::string(trimmed(name.substr(colon + 1)));
    // The kind is set just below; the name stays as stored for messages and for FaxRoute::rule.
    Rule rule{Kind::Called, name, pattern, data};
    if (kind == "called") {
      rule.kind = Kind::Called;
    } else if (kind == "caller") {
      rule.kind = Kind::Caller;
    } else if (kind == "station") {
      rule.kind = Kind::Station;
    } else {
      problems.push_back("the route \"" + name +
                         "\" is left out: its name starts with none of called:, caller: or "
                         "station:");
      continue;
    }
    if (colon == std::string::npos || pattern.empty()) {
      problems.push_back("the route \"" + name + "\" is left out: it names no number or pattern");
      continue;
    }
    rules_.push_back(std::move(rule));
  }
}

std::variant<FaxRoute, std::string> FaxRoutes::routeFor(const ReceivedFax& fax,
                                                        const std::string& defaultMailTo) const {
  // Both sides are reduced to digits, so a rule "030 123" matches a caller "030-123"; "*" survives
  // numberDigits.
  const std::string called = numberDigits(fax.called);
  const std::string caller = numberDigits(fax.caller);
  const std::string station = cleanReceivedText(fax.station);
  // The outer loop makes the kind outrank the stored order: any matching called rule beats an
  // earlier caller rule.
  for (const Kind kind : {Kind::Called, Kind::Caller, Kind::Station}) {
    for (const Rule& rule : rules_) {
      if (rule.kind != kind) {
        continue;
      }
      // An empty number or station never matches, not even the pattern "*".
      const bool matches =
          kind == Kind::Station ? !station.empty() && wildcardMatch(rule.pattern, station, true)
          : kind == Kind::Called
              ? !called.empty() && wildcardMatch(numberDigits(rule.pattern), called, false)
              : !caller.empty() && wildcardMatch(numberDigits(rule.pattern), caller, false);
      if (!matches) {
        continue;
      }
      // A matching rule with unusable data ends the search: neither a later rule nor the default
      // is tried.
      auto route = parseRouteData(rule.data);
      if (auto* problem = std::get_if<std::string>(&route)) {
        return "the route \"" + rule.name + "\" matches, but " + *problem +
               "; correct it in the Routes settings and reload";
      }
      std::get<FaxRoute>(route).rule = rule.name;
      return route;
    }
  }
  if (trimmed(defaultMailTo).empty()) {
    return std::string(
        "no route matches this fax (called number, caller or station) and ReceiveMailTo is not "
        "set; add a route or set ReceiveMailTo, then reload");
  }
  auto route = parseRouteData(defaultMailTo);
  if (auto* problem = std::get_if<std::string>(&route)) {
    return "ReceiveMailTo cannot be used: " + *problem + "; correct it and reload";
  }
  std::get<FaxRoute>(route).rule = "ReceiveMailTo";
  return route;
}
