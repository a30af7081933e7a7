#pragma once

#include <concepts>
#include <string>
#include <string_view>

// JSON as every program and tool writes it by hand: compact, members in the order given.

// A JSON string literal (quotes included) of ticket bytes. Valid UTF-8 passes as it is;
// any other byte is read as Latin-1 and escaped, as are the control characters, so the
// output always parses whatever a producer wrote.
std::string jsonString(std::string_view text);

// One JSON object, built member by member.
class JsonObject {
 public:
  JsonObject& string(std::string_view name, std::string_view value) {
    return json(name, jsonString(value));
  }
  template <std::integral Number>
  JsonObject& number(std::string_view name, Number value) {
    return json(name, std::to_string(value));
  }
  JsonObject& boolean(std::string_view name, bool value) {
    return json(name, value ? "true" : "false");
  }
  JsonObject& null(std::string_view name) { return json(name, "null"); }
  // A value that is JSON already: a nested object or array, or a number in the caller's
  // own format.
  JsonObject& json(std::string_view name, std::string_view value);

  // The object, closing brace included.
  std::string text() const { return out_ + "}"; }

 private:
  std::string out_ = "{";
};
