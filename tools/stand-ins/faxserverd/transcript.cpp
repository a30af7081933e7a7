/*
 * Appends one line per call to a file or to standard error. Each line is built before the lock is
 * taken, so concurrent writers never interleave mid-line, and each is flushed at once.
 */
#include "tools/stand-ins/faxserverd/transcript.h"

namespace {

constexpr std::size_t kShownBytes = 200;

}  // namespace

Transcript::Transcript(const std::string& path)
    : file_(path.empty() ? stderr : std::fopen(path.c_str(), "a")), own_(!path.empty()) {}

Transcript::~Transcript() {
  if (own_ && file_ != nullptr) {
    std::fclose(file_);
  }
}

void Transcript::write(int connection, std::string_view tag, std::string_view text) {
  const std::string line =
      std::to_string(connection) + " " + std::string(tag) + " " + printable(text) + "\n";
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

std::string printable(std::string_view text) {
  std::string out;
  const std::string_view shown = text.substr(0, kShownBytes);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    // Backslash itself is escaped, so a literal \x in the text can't pass for an escape.
    if (byte < 0x20 || byte >= 0x7F || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  if (shown.size() < text.size()) {
    out += "...(" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}
