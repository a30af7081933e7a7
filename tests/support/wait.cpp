/*
 * Polling helpers for tests that wait on other processes. waitUntil re-checks a condition every 20
 * ms until a deadline, and waitForFileIn builds on it by scanning a folder for the first file with
 * a given extension.
 */
#include "tests/support/wait.h"

#include <filesystem>
#include <thread>

namespace testsupport {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before the deadline, so it runs at least once even with a zero
  // timeout and returns at once when it already holds.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// When nothing matches before the deadline, found keeps its empty value; a matching file found on
// the last check is still returned.
std::string waitForFileIn(const std::string& folder, const std::string& extension,
                          std::chrono::milliseconds timeout) {
  std::string found;
  waitUntil(
      [&] {
        std::error_code error;
        // With the error_code constructor, a missing or unreadable folder gives an empty
        // iteration, so the poll simply tries again later.
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
          if (entry.path().extension() == extension) {
            found = entry.path().string();
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace testsupport
