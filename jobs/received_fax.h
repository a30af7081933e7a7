#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "platform/status.h"

// What is known of a fax the gateway received, as its receiver recorded it and as the
// ticket of its mail job carries it (section "Received"). Every text came from the far end
// or the telephone network and is untrusted: it is kept without control characters and
// never stands on a header line of its own.
struct ReceivedFax {
  std::string caller;          // the calling number
  std::string called;          // the number that was dialled
  std::string station;         // the far end's station ID
  std::string line;            // the line it came in on
  int pages = -1;              // -1: not said
  int bitRate = -1;            // bits a second; -1: not said
  int ecm = -1;                // error correction: 1 on, 0 off, -1 not said
  int badRows = -1;            // rows the line damaged; -1: not said
  std::string received;        // when, ISO 8601 as the receiver wrote it
  std::string completionText;  // "OK", or why the call ended early
};

// Longest text kept of each received value.
inline constexpr std::size_t kMaxReceivedText = 100;

// Untrusted text fit for a ticket line, a header or a file name's words: control
// characters (C0, DEL, C1 and the Unicode line separators) become blanks, runs of blanks
// one, invalid UTF-8 a replacement mark, cut to kMaxReceivedText characters.
std::string cleanReceivedText(std::string_view text);

// The ticket's "Received" section; false when the ticket has none (a job that goes out).
bool readReceivedFax(const platform::profile::IniDocument& ticket, ReceivedFax& fax);
// Writes the section into a ticket being made.
platform::Status writeReceivedFax(platform::profile::IniDocument& ticket, const ReceivedFax& fax);

// "Fax from STATION (CALLER), N pages", leaving out what is not known.
std::string receivedFaxSubject(const ReceivedFax& fax);
// The lines of the mail's text: time, caller, called number, station, pages, speed and
// quality.
std::vector<std::string> receivedFaxBody(const ReceivedFax& fax);
// The attachment's name without extension: "fax-20261213-153000-0301234567", the time as
// the receiver wrote it (else `fallbackTime`, "YYYYMMDD-HHMMSS") and the caller's digits.
std::string receivedFaxName(const ReceivedFax& fax, const std::string& fallbackTime);
