#pragma once

#include <string>

#include "platform/datetime.h"

// Why a path is not a job file the post-man can read ("is missing", "is not a job file
// (.ini)"...); empty when it is one. The same rules as the server's scan.
std::string jobFileProblem(const std::string& path);

// Whether a job may be mailed now, the first reason that holds.
enum class MailGate {
  Open,
  NoJobFile,     // the path names no readable job file
  Transmitting,  // "InFax" is not 0: a program is sending it
  Finished,      // "FaxProgress" reached 100
  Ended,         // the ticket has an "Outcome": the job ended otherwise (cancelled, given up)
  Held,          // held until somebody changes its ticket or its attachment
  NoAttachment,  // the document (or the job's fax file) is missing, a symbolic link, no
                 // regular file or a file with more than one name
  TooSoon,       // the last attempt ("FaxTime") is less than 10 minutes ago
  BadFaxTime,    // "FaxTime" is not a date and time
};

const char* mailGateText(MailGate gate);

// The attachment source: the document beside the job file when "MailOriginal" is set,
// else the job's fax file (base path + ".apf"). Filled for every gate past NoJobFile.
MailGate mailGate(const std::string& path, platform::DateTime now,
                  std::string* attachment = nullptr);

// A whole number of milliseconds between two date-times, so that exactly ten minutes is
// ten minutes whatever the rounding of the day fractions.
long long millisecondsBetween(platform::DateTime from, platform::DateTime to);
