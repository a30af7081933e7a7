/*
 * Filters a written fax number down to its dialable characters, refusing it on anything unknown.
 */
#include "jobs/fax_number.h"

#include <algorithm>
#include <cstring>

std::optional<std::string> dialableNumber(std::string_view written) {
  std::string number;
  for (const char c : written) {
    if ((c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#' || c == ',') {
      number += c;
    } else if (c == '\0' || std::strchr(" -./()[]", c) == nullptr) {
      return std::nullopt;
    }
  }
  if (std::none_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return number;
}
