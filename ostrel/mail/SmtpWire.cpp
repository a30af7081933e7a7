/*
 * Byte-level SMTP helpers that work independently. TSmtpReplyReader checks a reply one line at a
 * time and keeps its result until Reset. TDotStuffer makes mail data safe for DATA across any
 * number of Process calls and needs Finish at the end. ParseEhloReply picks STARTTLS and the AUTH
 * mechanisms out of an EHLO reply, and strict base64 serves the AUTH exchange through
 * DecodeAuthChallenge.
 */
#include "ostrel/mail/SmtpWire.h"

#include "ostrel/mail/KwSock.h"

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Strips every trailing CR and LF, so "x\r\n\r\n" gives "x".
std::string_view withoutLineBreak(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

std::string upperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return upper;
}

}  // namespace

TSmtpReplyReader::State TSmtpReplyReader::Feed(std::string_view line) {
  // Complete and Garbled are final: later lines change nothing until Reset.
  if (state_ != State::NeedMore) {
    return state_;
  }
  ++lines_;
  // lines_ is counted first, so a 101st line garbles the reply even when it is well formed.
  if (line.empty() || line.back() != '\n' || lines_ > kMaxLines) {
    return state_ = State::Garbled;
  }
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // The first digit must be 1 to 5. "250-SIZE\r\n" keeps NeedMore with code 250, and "250 OK\r\n"
  // then completes; "251 OK" in its place would be Garbled. "250\r\n" alone completes at once.
  if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) ||
      line[0] < '1' || line[0] > '5') {
    return state_ = State::Garbled;
  }
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (lines_ > 1 && code != code_) {
    return state_ = State::Garbled;
  }
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') {
    return state_ = State::Garbled;
  }
  code_ = code;
  if (line.size() > 3 && line[3] == '-') {
    return state_;
  }
  return state_ = State::Complete;
}

void TDotStuffer::Process(const char* data, std::size_t count, std::string& out) {
  out.reserve(out.size() + count + count / 32 + 2);
  std::size_t i = 0;
  while (i < count) {
    const char c = data[i];
    // A CR is written as soon as it is seen, and its LF comes with the next byte, which may arrive
    // in the next Process call: "a\r" followed by "\nb" gives "a\r\nb" with one LF.
    if (afterCr_) {
      afterCr_ = false;
      out += '\n';  // a lone CR ends its line too
      lineStart_ = true;
      if (c == '\n') {
        ++i;
        continue;
      }
    }
    if (c == '\r') {
      out += '\r';
      afterCr_ = true;
      ++i;
      continue;
    }
    if (c == '\n') {
      out += "\r\n";
      lineStart_ = true;
      ++i;
      continue;
    }
    // "a\n.b" becomes "a\r\n..b"; only a dot at the start of a line is doubled.
    if (lineStart_ && c == '.') {
      out += '.';
    }
    lineStart_ = false;
    // The rest of the line goes out as it is, in one piece.
    std::size_t end = i + 1;
    while (end < count && data[end] != '\r' && data[end] != '\n') {
      ++end;
    }
    out.append(data + i, end - i);
    i = end;
  }
}

void TDotStuffer::Finish(std::string& out) {
  // After a trailing CR only its LF is missing; in mid-line CR LF is added; at a line start, empty
  // data included, nothing is added.
  if (afterCr_) {
    out += '\n';
  } else if (!lineStart_) {
    out += "\r\n";
  }
  afterCr_ = false;
  lineStart_ = true;
}

std::string StripLineBreaks(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') {
      clean += c;
    }
  }
  return clean;
}

bool TEhloOffer::Offers(std::string_view mechanism) const {
  for (const std::string& offered : auth) {
    if (offered == mechanism) {
      return true;
    }
  }
  return false;
}

TEhloOffer ParseEhloReply(const std::vector<std::string>& lines) {
  TEhloOffer offer;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = withoutLineBreak(lines[i]);
    if (line.size() <= 4) {
      continue;
    }
    line.remove_prefix(4);
    std::size_t end = 0;
    // The keyword stops at a blank or "=", so "AUTH=LOGIN" and "AUTH LOGIN" both give AUTH.
    while (end < line.size() && static_cast<unsigned char>(line[end]) > ' ' && line[end] != '=') {
      ++end;
    }
    const std::string keyword = upperCase(line.substr(0, end));
    if (keyword == "STARTTLS") {
      offer.startTls = true;
      continue;
    }
    if (keyword != "AUTH") {
      continue;
    }
    // Mechanism names are letters, digits, "-" and "_", at most 20 of them; anything else
    // separates them or is no mechanism.
    const auto separator = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '='; };
    std::size_t at = end;
    while (at < line.size()) {
      while (at < line.size() && separator(line[at])) {
        ++at;
      }
      std::size_t stop = at;
      while (stop < line.size() && !separator(line[stop])) {
        ++stop;
      }
      const std::string mechanism = upperCase(line.substr(at, stop - at));
      const bool named = !mechanism.empty() && mechanism.size() <= 20 &&
                         mechanism.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
                             std::string::npos;
      // A name with any other character, or longer than 20, is dropped but still ends at its
      // separator; duplicates are skipped and at most 32 names are kept.
      if (named && offer.auth.size() < TEhloOffer::kMaxMechanisms && !offer.Offers(mechanism)) {
        offer.auth.push_back(mechanism);
      }
      at = stop;
    }
  }
  return offer;
}

std::string Base64Encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    text += kBase64[v >> 18 & 63];
    text += kBase64[v >> 12 & 63];
    text += kBase64[v >> 6 & 63];
    text += kBase64[v & 63];
  }
  // One or two bytes are left over: "M" gives "TQ==", where T holds its top six bits and Q the
  // last two bits followed by four zero bits.
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
    text += kBase64[v >> 18 & 63];
    text += kBase64[v >> 12 & 63];
    text += two ? kBase64[v >> 6 & 63] : '=';
    text += '=';
  }
  return text;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last quartet may carry padding; a "=" anywhere else fails base64Value and rejects
    // the text. Empty text yields empty bytes.
    const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    // A "=" in the third place without one in the fourth ("xy=z") is rejected here.
    if (padding == 1 && text[i + 2] == '=') {
      return std::nullopt;  // "x=y=" is no padding
    }
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int value = k >= 4 - padding ? 0 : base64Value(text[i + k]);
      if (value < 0) {
        return std::nullopt;
      }
      v = v << 6 | static_cast<unsigned>(value);
    }
    // Bits below the last byte must be zero: one text per byte string.
    if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) {
      return std::nullopt;
    }
    bytes += static_cast<char>(v >> 16 & 0xFF);
    if (padding < 2) {
      bytes += static_cast<char>(v >> 8 & 0xFF);
    }
    if (padding < 1) {
      bytes += static_cast<char>(v & 0xFF);
    }
  }
  return bytes;
}

std::optional<std::string> DecodeAuthChallenge(std::string_view line) {
  line = withoutLineBreak(line);
  // "334" and "334 " both yield empty bytes, "334 TQ==" gives "M", and "3345" or any other code
  // gives nullopt.
  if (line.substr(0, 3) != "334" || (line.size() > 3 && line[3] != ' ')) {
    return std::nullopt;
  }
  return Base64Decode(line.size() > 4 ? line.substr(4) : std::string_view());
}
