/*
 * Finds "cid:" links in HTML by a case-insensitive byte scan, undoing each link's %XX escapes to
 * get its Content-ID. The matches are then either swapped for links from a map or counted. Both
 * public functions walk the text through eachLink, so they agree on where a link starts and ends.
 */
#include "tools/installed/faxprint/cid_links.h"

#include <cctype>
#include <functional>

namespace faxprint {

namespace {

// A link ends at a quote, an angle bracket, a closing parenthesis or whitespace.
bool endsLink(char c) {
  return c == '"' || c == '\'' || c == '<' || c == '>' || c == ')' ||
         std::isspace(static_cast<unsigned char>(c));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Letters are folded to lower case first, so 'B' and 'b' both give 11; any other character gives
  // -1.
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A cid: URL escapes the Content-ID's reserved characters as %XX.
std::string unescaped(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two hex digits after it, so "a%41b" becomes "aAb", while "%4" at the end or
    // "%zz" is copied literally.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      result += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      result += text[i];
    }
  }
  return result;
}

bool isCidAt(std::string_view html, std::size_t at) {
  static constexpr std::string_view kScheme = "cid:";
  if (at + kScheme.size() > html.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(html[at + i])) != kScheme[i]) {
      return false;
    }
  }
  // Part of a longer word ("acid:") is no link.
  return at == 0 || !std::isalnum(static_cast<unsigned char>(html[at - 1]));
}

// Calls found with each link's start, its length and its Content-ID.
void eachLink(std::string_view html,
              const std::function<void(std::size_t, std::size_t, const std::string&)>& found) {
  for (std::size_t at = 0; at < html.size(); ++at) {
    if (!isCidAt(html, at)) {
      continue;
    }
    std::size_t end = at + 4;
    while (end < html.size() && !endsLink(html[end])) {
      ++end;
    }
    // A bare "cid:" with nothing after it is skipped.
    if (end > at + 4) {
      found(at, end - at, unescaped(html.substr(at + 4, end - at - 4)));
    }
    // The outer ++at resumes the scan at the terminator, so a link's own text is never scanned
    // again.
    at = end - 1;
  }
}

}  // namespace

std::string linkInlinePictures(std::string_view html,
                               const std::map<std::string, std::string>& links) {
  std::string result;
  // copied marks how much of html is already in result; unmatched links stay within the spans
  // copied unchanged.
  std::size_t copied = 0;
  eachLink(html, [&](std::size_t at, std::size_t length, const std::string& id) {
    const auto link = links.find(id);
    if (link == links.end()) {
      return;
    }
    result.append(html.substr(copied, at - copied));
    result += link->second;
    copied = at + length;
  });
  result.append(html.substr(copied));
  return result;
}

std::map<std::string, int> linkedContentIds(std::string_view html) {
  std::map<std::string, int> ids;
  // Every occurrence is counted, so an ID linked twice maps to 2.
  eachLink(html, [&](std::size_t, std::size_t, const std::string& id) { ++ids[id]; });
  return ids;
}

}  // namespace faxprint
