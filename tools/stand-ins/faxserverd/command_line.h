#pragma once

#include <memory>
#include <string>

#include "tools/stand-ins/faxserverd/line.h"

struct CommandOptions {
  std::string program;            // started without a shell
  double callLimitSeconds = 900;  // a program still running then is stopped
};

// Hands each fax to a program, for a modem or a fax provider: the fax as TIFF Class F and
// the number are its two arguments. Lines it prints that are a number from 0 to 100 or a
// fax status code from 4801 to 4843 become status lines; exit status 0 means sent, any
// other status failed, with its last line on standard error as the reason. The program
// runs in a process group of its own, which is stopped at the call-time limit.
std::unique_ptr<FaxLine> makeCommandLine(const CommandOptions& options);

// Whether a line the program printed is a status line; the line as sent on, without blanks.
bool commandStatusLine(std::string_view line, std::string& status);
