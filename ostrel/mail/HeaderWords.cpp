#include "ostrel/mail/HeaderWords.h"

#include <vector>

#include "common/utf8.h"
#include "ostrel/mail/KwExtstr.h"
#include "ostrel/mail/SmtpWire.h"

namespace {

// Short enough that a header name and one word fit a line: a break right after the name
// would put a blank in front of the value.
constexpr std::size_t kMaxWordLength = 60;
constexpr std::size_t kMaxLineLength = 78;
constexpr std::string_view kBPrefix = "=?UTF-8?B?";
constexpr std::string_view kQPrefix = "=?UTF-8?Q?";
constexpr std::string_view kSuffix = "?=";
constexpr std::string_view kAddressHeaders[] = {
    "From",   "To",          "CC",        "Bcc",       "Reply-To",
    "Sender", "Resent-From", "Resent-To", "Resent-Cc", "Resent-Sender"};

bool isWhite(char c) {
  return c == ' ' || c == '\t';
}

bool qLiteral(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

std::string qByte(char c) {
  if (c == ' ') {
    return "_";
  }
  if (qLiteral(c)) {
    return std::string(1, c);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  return {'=', kHex[byte >> 4], kHex[byte & 15]};
}

// The characters of the text, each whole, so that no word splits one.
std::vector<std::string_view> characters(std::string_view utf8) {
  std::vector<std::string_view> list;
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t length = std::max<std::size_t>(1, utf8::sequenceLength(utf8, at));
    list.push_back(utf8.substr(at, length));
    at += length;
  }
  return list;
}

std::string encodeAs(bool q, const std::vector<std::string_view>& chars) {
  const std::size_t room = kMaxWordLength - kBPrefix.size() - kSuffix.size();
  std::string words;
  std::string pending;  // raw bytes of the B word being filled, or the Q text
  const auto flush = [&] {
    if (pending.empty()) {
      return;
    }
    if (!words.empty()) {
      words += ' ';
    }
    words += q ? kQPrefix : kBPrefix;
    words += q ? pending : Base64Encode(pending);
    words += kSuffix;
    pending.clear();
  };
  for (const std::string_view c : chars) {
    std::string piece;
    if (q) {
      for (const char byte : c) {
        piece += qByte(byte);
      }
    } else {
      piece = c;
    }
    const std::size_t after =
        q ? pending.size() + piece.size() : (pending.size() + piece.size() + 2) / 3 * 4;
    if (after > room) {
      flush();
    }
    pending += piece;
  }
  flush();
  return words;
}

bool isAddressHeader(std::string_view name) {
  for (const std::string_view header : kAddressHeaders) {
    if (CompareTextIgnoringCase(header, name) == 0) {
      return true;
    }
  }
  return false;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && isWhite(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isWhite(text.back())) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The text of a quoted string without its quotes and escapes; other text as it is.
std::string unquoted(const std::string& name) {
  if (name.size() < 2 || name.front() != '"' || name.back() != '"') {
    return name;
  }
  std::string text;
  for (std::size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] == '\\' && i + 2 < name.size()) {
      ++i;
    }
    text += name[i];
  }
  return text;
}

std::string encodeNamedEntry(std::string_view entry);

// One entry of an address list: its display name becomes encoded words. An address that is
// not ASCII cannot be written in a header at all; the entry then goes as text, so that at
// least no raw bytes do.
std::string encodeAddressEntry(std::string_view entry) {
  std::string encoded = encodeNamedEntry(entry);
  if (IsAsciiText(encoded)) {
    return encoded;
  }
  std::size_t lead = 0;
  while (lead < entry.size() && isWhite(entry[lead])) {
    ++lead;
  }
  return std::string(entry.substr(0, lead)) + EncodeWords(trimmed(entry.substr(lead)));
}

std::string encodeNamedEntry(std::string_view entry) {
  if (!NeedsEncodedWords(entry)) {
    return std::string(entry);
  }
  bool quoted = false;
  std::size_t angle = std::string_view::npos;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] == '\\' && quoted) {
      ++i;
    } else if (entry[i] == '"') {
      quoted = !quoted;
    } else if (entry[i] == '<' && !quoted) {
      angle = i;
      break;
    }
  }
  if (angle == std::string_view::npos) {
    return std::string(entry);  // a bare address has no name to encode
  }
  std::size_t lead = 0;
  while (lead < angle && isWhite(entry[lead])) {
    ++lead;
  }
  const std::string name = unquoted(trimmed(entry.substr(lead, angle - lead)));
  if (!NeedsEncodedWords(name)) {
    return std::string(entry);
  }
  return std::string(entry.substr(0, lead)) + EncodeWords(name) + " " +
         std::string(entry.substr(angle));
}

std::string encodeAddressList(std::string_view value) {
  std::string out;
  bool quoted = false;
  bool inAngle = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size()) {
      const char c = value[i];
      if (c == '\\' && quoted && i + 1 < value.size()) {
        ++i;
        continue;
      }
      if (c == '"' && !inAngle) {
        quoted = !quoted;
      } else if (!quoted && c == '<') {
        inAngle = true;
      } else if (!quoted && c == '>') {
        inAngle = false;
      }
      if (c != ',' || quoted || inAngle) {
        continue;
      }
    }
    out += encodeAddressEntry(value.substr(start, std::min(i, value.size()) - start));
    if (i < value.size()) {
      out += ',';
    }
    start = i + 1;
  }
  return out;
}

// Free text: the words from the first to the last that is not ASCII are encoded together,
// so that the blanks between them survive (blanks between encoded words vanish).
std::string encodeUnstructured(std::string_view value) {
  // Text that a reader would decode as encoded words is encoded itself, so that it reads
  // as it was written.
  const bool lookalike = LooksLikeEncodedWords(value);
  const auto marker = [&](std::size_t i) {
    return lookalike && i + 1 < value.size() &&
           ((value[i] == '=' && value[i + 1] == '?') || (value[i] == '?' && value[i + 1] == '='));
  };
  std::size_t first = std::string_view::npos;
  std::size_t last = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (static_cast<unsigned char>(value[i]) >= 0x80 || marker(i)) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first == std::string_view::npos) {
    return std::string(value);
  }
  while (first > 0 && !isWhite(value[first - 1])) {
    --first;
  }
  while (last + 1 < value.size() && !isWhite(value[last + 1])) {
    ++last;
  }
  return std::string(value.substr(0, first)) + EncodeWords(value.substr(first, last + 1 - first)) +
         std::string(value.substr(last + 1));
}

// Breaks before blanks so that lines stay within 78 characters where they can.
std::string fold(const std::string& line, std::size_t nameLength) {
  std::string out;
  std::size_t lineLength = 0;
  std::size_t start = 0;
  bool first = true;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) {
      end = line.size();
    }
    const std::size_t piece = end - start;
    if (first) {
      out.append(line, start, piece);
      lineLength = piece;
      first = false;
    } else if (piece > 0 && lineLength + 1 + piece > kMaxLineLength && lineLength > nameLength) {
      out += "\r\n ";
      out.append(line, start, piece);
      lineLength = 1 + piece;
    } else {
      out += ' ';
      out.append(line, start, piece);
      lineLength += 1 + piece;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

bool IsAsciiText(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

std::string EncodeWords(std::string_view utf8) {
  const std::string valid = utf8::makeValid(utf8);
  const auto chars = characters(valid);
  std::string b = encodeAs(false, chars);
  std::string q = encodeAs(true, chars);
  return q.size() <= b.size() ? q : b;
}

bool LooksLikeEncodedWords(std::string_view text) {
  const std::size_t start = text.find("=?");
  return start != std::string_view::npos && text.find("?=", start + 2) != std::string_view::npos;
}

bool NeedsEncodedWords(std::string_view text) {
  return !IsAsciiText(text) || LooksLikeEncodedWords(text);
}

std::string EncodeHeaderLine(std::string_view line) {
  if (!NeedsEncodedWords(line)) {
    return std::string(line);
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return fold(encodeUnstructured(line), 0);  // no header line; at least no raw bytes
  }
  const std::string_view name = line.substr(0, colon);
  if (!IsAsciiText(name)) {
    return fold(encodeUnstructured(line), 0);  // no header name; at least no raw bytes
  }
  std::size_t valueStart = colon + 1;
  while (valueStart < line.size() && isWhite(line[valueStart])) {
    ++valueStart;
  }
  const std::string_view value = line.substr(valueStart);
  const std::string encoded =
      isAddressHeader(trimmed(name)) ? encodeAddressList(value) : encodeUnstructured(value);
  return fold(std::string(line.substr(0, valueStart)) + encoded, colon + 1);
}
