/*
 * Turns any text into one escaped journal line and gives the syslog priority prefix when stderr is
 * read by the service manager.
 */
#include "common/journal_text.h"

#include <cstdio>

#include "platform/service_manager.h"

std::string journalText(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\\':
        line += "\\\\";
        break;
      default:
        // Any other control byte, and DEL, becomes \x with two hex digits, e.g. byte 0x01 as
        // "\x01"; bytes from 0x80 up pass unchanged.
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
          line += escaped;
        } else {
          line += c;
        }
    }
  }
  return line;
}

std::string journalPriorityPrefix(JournalPriority priority) {
  // This is checked once, at the first call, and kept for the life of the process.
  static const bool toJournal = platform::service::stderrIsJournal();
  if (!toJournal) {
    return {};
  }
  return "<" + std::to_string(static_cast<int>(priority)) + ">";
}
