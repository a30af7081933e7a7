#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

// One line of JSON per transmission attempt, for administrators and their scripts.
struct TransferRecord {
  std::int64_t time = 0;          // seconds since the epoch, when the attempt ended
  std::string job;                // the ticket's base name
  std::string kind;               // "fax" or "mail"
  std::string direction = "out";  // "out": a job that goes out; "in": a fax received
  std::string destination;        // fax number or mail address
  int pages = -1;                 // -1 when unknown
  double seconds = 0;             // how long the attempt took
  std::string result;  // "sent", "failed", "cut" or "cancelled"; "received" or "held" (in)
  std::string reason;  // why it failed or was cut; empty when sent
};

std::string transferLogLine(const TransferRecord& record);

// Appends the record's line with one write to a file opened for appending, so lines of
// both programs never interleave. An empty path logs nothing.
platform::Status appendTransferRecord(const std::string& logPath, const TransferRecord& record);

// The lines of the log that belong to the job, oldest first; empty when there is no log.
std::vector<std::string> transferLogLinesOf(const std::string& logPath, const std::string& job);
