#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "jobs/received_fax.h"

inline constexpr const char* kRoutesKey = "SOFTWARE\\Vantrel\\Corvide\\Routes";

// How a received fax goes out by mail.
enum class ReceivedMailFormat {
  Pdf,   // one PDF, the fax's own coded rows in it
  Gif,   // one picture per page, as the mail road makes them
  Tiff,  // the received TIFF as it came
};

const char* formatName(ReceivedMailFormat format);

// Where a received fax goes: its mailboxes and the attachment's form, and which rule chose it.
struct FaxRoute {
  std::vector<std::string> addresses;
  ReceivedMailFormat format = ReceivedMailFormat::Pdf;
  std::string rule;  // "called:100", "ReceiveMailTo", ...
};

// "ADDRESS[,ADDRESS...][;FORMAT]"; a problem naming what is wrong when it is not one.
std::variant<FaxRoute, std::string> parseRouteData(std::string_view data);

// `*` stands for any run of characters, everything else for itself.
bool wildcardMatch(std::string_view pattern, std::string_view text, bool ignoreCase);

// The routing rules: value names "called:NUMBER", "caller:PATTERN", "station:PATTERN" with
// route data as values. The first matching called rule wins, then caller, then station;
// else the default route.
class FaxRoutes {
 public:
  FaxRoutes() = default;
  // Rules in the order they are stored; a name of no known kind is left out and named in
  // problems.
  FaxRoutes(const std::vector<std::pair<std::string, std::string>>& values,
            std::vector<std::string>& problems);

  // The route of the fax, or why it has none: no rule matched and no default is set, or
  // the rule that matched cannot be used (its problem is named).
  std::variant<FaxRoute, std::string> routeFor(const ReceivedFax& fax,
                                               const std::string& defaultMailTo) const;

  bool empty() const { return rules_.empty(); }

 private:
  enum class Kind { Called, Caller, Station };
  struct Rule {
    Kind kind;
    std::string name;  // as stored
    std::string pattern;
    std::string data;
  };
  std::vector<Rule> rules_;
};
