#pragma once

#include <ctime>
#include <string>
#include <string_view>

// Programs that write into the work directory keep a file under a hidden temporary name
// until it is whole: ".NAME.XXXXXX" of an atomic write, ".NAME.ini.tmp" of a dropped
// ticket, ".faxprint-PID-HEX.apf" of the converter. A program killed mid-write leaves one
// behind, and nobody else would ever remove it.
bool isWorkTemporary(std::string_view name);

// No write keeps a temporary file for this long; one that old was abandoned.
constexpr int kAbandonedTemporarySeconds = 60 * 60;

// Removes the temporaries in dir (with a trailing delimiter) that are regular files of
// this user last written more than kAbandonedTemporarySeconds before now. Returns how many.
int removeAbandonedTemporaries(const std::string& dir, std::time_t now);
