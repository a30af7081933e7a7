#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/datetime.h"

// One reading of a job ticket: whether it can be read as one, every value it holds and the
// time it was last written, all from a single open of the file. The other program may
// rewrite the ticket at any moment, so a decision is taken on one snapshot, never on values
// read at different times.
struct TicketSnapshot {
  std::string path;
  // Why the file cannot be read as a ticket ("is missing", "is a symbolic link", "is not a
  // text file"...); empty when it can. Nothing below is filled when it cannot.
  std::string problem;
  bool readable() const { return problem.empty(); }

  // information
  std::string faxTitle;
  std::string sender;
  std::string receiver;
  std::string faxNumber;
  std::string pageHeader;
  std::string coverText;
  std::string faxFile;
  bool mailOriginal = false;
  std::string mailFormat;     // "pdf": the fax file goes as one PDF
  std::int32_t maxPages = 0;  // the most pages the converter may make; 0 or less: no limit

  // A received fax's mail job: its ticket has a section "Received".
  bool received = false;

  // Status, as written
  std::string inFax;
  std::string failTimes;
  std::string faxProgress;
  std::string faxTime;
  std::string outcome;
  std::string reason;
  std::string held;

  timespec modified{};  // when the ticket was last written
  std::int64_t size = 0;

  // "in" for the mail job of a received fax, else "out".
  const char* direction() const { return received ? "in" : "out"; }
  // The destination is an e-mail address.
  bool isMail() const { return faxNumber.find('@') != std::string::npos; }
  std::int32_t failTimesCount() const;
  std::int32_t progress() const;
  // "InFax" is set, whether or not the mark has gone stale.
  bool markedInFax() const;
  // "InFax" is set and the transmission behind it is alive: the ticket was written within
  // the stale-transmission time before now (seconds since the epoch).
  bool transmittingAt(std::time_t now) const;
  // The time of the last attempt: day zero when there is none, nullopt when "FaxTime" is no
  // date and time.
  std::optional<platform::DateTime> lastAttempt() const;
  // What to say of a "FaxTime" that is no date and time.
  std::string faxTimeProblem() const;
};

// Reads the ticket at path once. A link, a file of several names, an empty, oversized or
// binary file is no ticket: its snapshot names the problem.
TicketSnapshot readTicket(const std::string& path);

// Why the file at path cannot be read as a ticket; empty when it can.
std::string ticketProblem(const std::string& path);
