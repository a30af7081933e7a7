#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls the condition until it holds or the time-out passes; true when it held. For
// conditions that another process makes true.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testsupport
