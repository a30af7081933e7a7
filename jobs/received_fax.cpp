/*
 * Moves what is known of a received fax between a ticket's Received section and a ReceivedFax, and
 * builds the mail's subject, body and attachment name from it. Texts pass through
 * cleanReceivedText when read, when written and again when the subject and body are built, so
 * values set by any other route are cleaned as well. Numbers use -1 for not known: a missing,
 * empty, malformed or negative value reads as -1, and -1 is written as an empty value. The
 * attachment name does not use cleaned text; it keeps only the digits and plus signs of the
 * caller.
 */
#include "jobs/received_fax.h"

#include <cctype>
#include <cstdio>

#include "common/utf8.h"
#include "jobs/ticket_keys.h"

namespace {

using namespace ticket_keys;

// Only a whole non-negative number is accepted: "12" gives 12, while "12a", "-3", "12 " and ""
// give -1. The %c catches any trailing character, so when sscanf returns 2 the value is refused.
int integer(const platform::profile::IniDocument& ticket, const char* key) {
  const auto text = ticket.value(kReceived, key);
  if (!text || text->empty()) {
    return -1;
  }
  int value = -1;
  char rest = 0;
  return std::sscanf(text->c_str(), "%d%c", &value, &rest) == 1 && value >= 0 ? value : -1;
}

std::string text(const platform::profile::IniDocument& ticket, const char* key) {
  return cleanReceivedText(ticket.value(kReceived, key).value_or(std::string()));
}

// 1 gives "1 page"; 0 and 2 take the plural.
std::string plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "2026-12-13T15:30:00Z" as "20261213-153000"; empty when it is no such time.
std::string compactTime(const std::string& iso) {
  // Only the six numbers are read, each up to its width. Nothing after the seconds is checked, so
  // a zone or fractions are ignored, and the fields are not range-checked.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    return std::string();
  }
  char compact[32];
  std::snprintf(compact, sizeof compact, "%04d%02d%02d-%02d%02d%02d", year, month, day, hour,
                minute, second);
  return compact;
}

}  // namespace

std::string cleanReceivedText(std::string_view raw) {
  std::string clean;
  std::size_t kept = 0;
  bool blank = true;  // leading blanks go
  // The text is walked one UTF-8 sequence at a time. A byte that starts no valid sequence becomes
  // one replacement mark, and the walk moves on by one byte.
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t length = utf8::sequenceLength(raw, at);
    const std::string_view character = length == 0 ? utf8::kReplacement : raw.substr(at, length);
    at += length == 0 ? 1 : length;
    const auto first = static_cast<unsigned char>(character[0]);
    // C0 and DEL are single bytes, and C1 (U+0080 to U+009F) is C2 80 to C2 9F. U+2028 and U+2029
    // are the line and paragraph separators.
    const bool control =
        (length == 1 && (first < 0x20 || first == 0x7F)) ||
        (length == 2 && first == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0) ||
        character == "\xE2\x80\xA8" || character == "\xE2\x80\xA9";
    // Blanks and controls collapse into at most one space, and none is added at the start because
    // blank starts true. For example, "\t a\n\nb " gives "a b" after the trailing trim.
    if (control || character == " ") {
      if (!blank) {
        clean += ' ';
        blank = true;
      }
      continue;
    }
    // The cap counts the characters kept, not bytes or spaces, so up to kMaxReceivedText
    // characters remain with single spaces between them. A space added just before the cut is
    // trimmed below.
    if (kept == kMaxReceivedText) {
      break;
    }
    clean += character;
    ++kept;
    blank = false;
  }
  while (!clean.empty() && clean.back() == ' ') {
    clean.pop_back();
  }
  return clean;
}

// Each field is overwritten: texts are cleaned, and numbers are -1 when absent or malformed. A
// ticket without the section leaves fax untouched.
bool readReceivedFax(const platform::profile::IniDocument& ticket, ReceivedFax& fax) {
  if (!ticket.hasSection(kReceived)) {
    return false;
  }
  fax.caller = text(ticket, kCaller);
  fax.called = text(ticket, kCalled);
  fax.station = text(ticket, kStation);
  fax.line = text(ticket, kLine);
  fax.pages = integer(ticket, kPages);
  fax.bitRate = integer(ticket, kBitRate);
  fax.ecm = integer(ticket, kEcm);
  fax.badRows = integer(ticket, kBadRows);
  fax.received = text(ticket, kReceivedAt);
  fax.completionText = text(ticket, kCompletionText);
  return true;
}

// All ten keys are written, empty ones included. The first set that fails stops the write and is
// returned, and the keys set before it stay in the document.
platform::Status writeReceivedFax(platform::profile::IniDocument& ticket, const ReceivedFax& fax) {
  const std::pair<const char*, std::string> texts[] = {
      {kCaller, fax.caller}, {kCalled, fax.called},       {kStation, fax.station},
      {kLine, fax.line},     {kReceivedAt, fax.received}, {kCompletionText, fax.completionText},
  };
  for (const auto& [key, value] : texts) {
    if (auto set = ticket.set(kReceived, key, cleanReceivedText(value)); !set) {
      return set;
    }
  }
  const std::pair<const char*, int> numbers[] = {
      {kPages, fax.pages}, {kBitRate, fax.bitRate}, {kEcm, fax.ecm}, {kBadRows, fax.badRows}};
  for (const auto& [key, value] : numbers) {
    if (auto set = ticket.set(kReceived, key, value >= 0 ? std::to_string(value) : std::string());
        !set) {
      return set;
    }
  }
  return platform::Status::success();
}

// With both known the subject reads "Fax from STATION (CALLER), 3 pages", and with one known only
// that one follows "from". A page count of 0 still shows as "0 pages".
std::string receivedFaxSubject(const ReceivedFax& fax) {
  std::string subject = "Fax";
  const std::string station = cleanReceivedText(fax.station);
  const std::string caller = cleanReceivedText(fax.caller);
  if (!station.empty() && !caller.empty()) {
    subject += " from " + station + " (" + caller + ")";
  } else if (!station.empty() || !caller.empty()) {
    subject += " from " + station + caller;
  }
  if (fax.pages >= 0) {
    subject += ", " + plural(fax.pages, "page", "pages");
  }
  return subject;
}

std::vector<std::string> receivedFaxBody(const ReceivedFax& fax) {
  const auto orUnknown = [](const std::string& value) {
    const std::string clean = cleanReceivedText(value);
    return clean.empty() ? std::string("not known") : clean;
  };
  std::vector<std::string> lines;
  lines.push_back("A fax came in; it is attached.");
  lines.push_back("");
  lines.push_back("Received:     " + orUnknown(fax.received));
  lines.push_back("Caller:       " + orUnknown(fax.caller));
  lines.push_back("Called:       " + orUnknown(fax.called));
  lines.push_back("Station:      " + orUnknown(fax.station));
  lines.push_back("Pages:        " + (fax.pages >= 0 ? std::to_string(fax.pages) : "not known"));
  // A bit rate of 0 counts as not known. The error-correction state is added whenever ecm is
  // known, even without a rate, as in "not known, error correction off".
  std::string speed = fax.bitRate > 0 ? std::to_string(fax.bitRate) + " bit/s" : "not known";
  if (fax.ecm >= 0) {
    speed += fax.ecm != 0 ? ", error correction on" : ", error correction off";
  }
  lines.push_back("Speed:        " + speed);
  std::string quality = fax.badRows < 0    ? std::string("not known")
                        : fax.badRows == 0 ? std::string("no damaged rows")
                                           : plural(fax.badRows, "damaged row", "damaged rows");
  const std::string completion = cleanReceivedText(fax.completionText);
  // A completion text other than empty or "OK" is taken to mean the call ended early.
  if (!completion.empty() && completion != "OK") {
    quality += "; the call ended early: " + completion;
  }
  lines.push_back("Quality:      " + quality);
  if (const std::string line = cleanReceivedText(fax.line); !line.empty()) {
    lines.push_back("Line:         " + line);
  }
  return lines;
}

// The time comes from the receiver's ISO stamp when it parses, and otherwise from the fallback.
// The caller adds at most its first 20 digits and plus signs and skips everything else, so "0301
// 234-5" gives the suffix "-03012345".
std::string receivedFaxName(const ReceivedFax& fax, const std::string& fallbackTime) {
  std::string time = compactTime(fax.received);
  if (time.empty()) {
    time = fallbackTime;
  }
  std::string caller;
  for (const char c : fax.caller) {
    if ((std::isdigit(static_cast<unsigned char>(c)) || c == '+') && caller.size() < 20) {
      caller += c;
    }
  }
  return "fax-" + time + (caller.empty() ? std::string() : "-" + caller);
}
