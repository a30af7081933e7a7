#pragma once

#include <string>

// Counts how often this process opens one file, by any of the open calls: the benchmark
// shows how many times a scan step reads its ticket.
namespace open_counter {

// From now on opens of path are counted (from zero).
void watch(const std::string& path);
long count();

}  // namespace open_counter
