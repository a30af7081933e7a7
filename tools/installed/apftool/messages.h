#pragma once

#include <cstdio>
#include <string>

// How apftool and its cover page drawer answer: one line on standard error, and the exit
// status 1 for a failure, 2 for a bad command line.
namespace apftool {

inline constexpr int kFailed = 1;
inline constexpr int kBadUsage = 2;

inline int usageError(const std::string& problem) {
  std::fprintf(stderr, "apftool: %s (see apftool --help)\n", problem.c_str());
  return kBadUsage;
}

inline int failed(const std::string& message) {
  std::fprintf(stderr, "apftool: %s\n", message.c_str());
  return kFailed;
}

}  // namespace apftool
