/*
 * Writes JSON string literals from raw bytes and builds compact objects by appending "name":value
 * members to a buffer that starts as "{".
 */
#include "common/json_text.h"

#include "common/utf8.h"

namespace {

void appendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = byte >= 0x80 ? utf8::sequenceLength(text, at) : 0;
    if (length != 0) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte >= 0x7F) {
      appendEscaped(out, byte);  // DEL too: no control character reaches a terminal raw
    } else {
      out += static_cast<char>(byte);
    }
    ++at;
  }
  return out + "\"";
}

JsonObject& JsonObject::json(std::string_view name, std::string_view value) {
  // Anything past the opening "{" means a member is already written, so a comma goes first.
  if (out_.size() > 1) {
    out_ += ',';
  }
  out_ += jsonString(name);
  out_ += ':';
  out_ += value;
  return *this;
}
