#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "platform/status.h"

// Runs the converters faxprint relies on: an argument vector, no shell, output into files,
// a time limit, and a stop when faxprint itself is told to stop.
namespace faxprint {

// Set by the termination signals; a running program is then ended and the work undone.
extern volatile std::sig_atomic_t stopRequested;
void installStopHandlers();

// The full path of program as found on PATH; empty when it is not there.
std::string findProgram(const std::string& program);

struct ProgramRun {
  std::vector<std::string> arguments;  // arguments[0] is the program as found by findProgram
  std::string outputFile;              // standard output and error go here
  std::string standardOutput;          // when set, standard output goes here instead
  std::chrono::seconds timeLimit{600};
  std::vector<std::string> environment;  // NAME=VALUE entries added to our own
};

// Success only when the program ran to its end with exit status 0.
platform::Status runProgram(const ProgramRun& run);

}  // namespace faxprint
