#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tools/installed/faxstat/server_health.h"

// "2 h 05 min": a waiting time as people read it.
std::string waitingTime(std::int64_t seconds);

// One "check: value" line per check, and the verdict last.
void printHealthTable(std::ostream& out, const ServerHealth& health);

// The same as one JSON object.
void printHealthJson(std::ostream& out, const ServerHealth& health);
