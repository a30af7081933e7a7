#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// Polls the condition until it holds or the time-out passes; true when it held. For
// conditions that another process makes true.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits for a file with this extension (".ini") to appear in the folder; its path, or "" when
// none came in time.
std::string waitForFileIn(const std::string& folder, const std::string& extension,
                          std::chrono::milliseconds timeout);

}  // namespace testsupport
