#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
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

// What one converter may take: the kernel ends it when it has used its CPU time, faxprint
// ends its whole process group when the wall-clock time is up. A looping document must not
// hold the gateway.
struct Limits {
  std::chrono::seconds cpu{120};
  std::chrono::seconds wall{180};
};

// The environment variables that override every converter's limits, in seconds.
inline constexpr const char* kCpuSecondsVariable = "FAXPRINT_CPU_SECONDS";
inline constexpr const char* kWallSecondsVariable = "FAXPRINT_WALL_SECONDS";

// defaults, overridden by the environment variables that are set; fails on a value that
// is no whole number of seconds from 1 to 86400.
platform::Status limitsFromEnvironment(Limits defaults, Limits& limits);

struct ProgramRun {
  std::vector<std::string> arguments;  // arguments[0] is the program as found by findProgram
  std::string outputFile;              // standard output and error go here
  std::string standardOutput;          // when set, standard output goes here instead
  Limits limits;
  std::vector<std::string> environment;  // NAME=VALUE entries added to our own
  // The largest file the program may write, in bytes (0: no limit): a small picture that
  // unpacks into gigabytes must not fill the disk.
  std::uint64_t fileSizeLimit = 0;
};

struct RunResult {
  platform::Status status;  // success only when the program ended with exit status 0
  bool limitReached = false;
};

RunResult runProgram(const ProgramRun& run);

}  // namespace faxprint
