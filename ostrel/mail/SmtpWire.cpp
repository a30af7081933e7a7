#include "ostrel/mail/SmtpWire.h"

#include "ostrel/mail/KwSock.h"

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

TSmtpReplyReader::State TSmtpReplyReader::Feed(std::string_view line) {
  if (state_ != State::NeedMore) {
    return state_;
  }
  ++lines_;
  if (line.empty() || line.back() != '\n' || lines_ > kMaxLines) {
    return state_ = State::Garbled;
  }
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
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
  if (afterCr_) {
    out += '\n';
  } else if (!lineStart_) {
    out += "\r\n";
  }
  afterCr_ = false;
  lineStart_ = true;
}

std::string CleanHeaderValue(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  bool inBreak = false;
  for (const char c : value) {
    if (c == '\r' || c == '\n') {
      if (!inBreak) {
        clean += ' ';
      }
      inBreak = true;
      continue;
    }
    inBreak = false;
    clean += c;
  }
  return clean;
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

bool IsSafeMailAddress(std::string_view address) {
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '<' || c == '>') {
      return false;
    }
  }
  return true;
}

std::string ExtractAddress(std::string_view entry) {
  if (entry.find('<') != std::string_view::npos) {
    return GetField(GetField(entry, '<', 2), '>', 1);
  }
  if (entry.find(':') != std::string_view::npos) {
    return GetField(entry, ':', 2);
  }
  return std::string(entry);
}
