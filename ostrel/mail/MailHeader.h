#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Header values as RFC 5322 wants them on the wire: one line each, and dates in its form.

// The value with every line break (CR, LF, or a run of them) turned into one blank, so a
// value cannot start a header line of its own, and every other control character (C0, DEL)
// into a blank too, so none reaches a reader's screen.
std::string CleanHeaderValue(std::string_view value);

// An RFC 5322 date of the given moment (seconds since the epoch), in local time.
std::string mailDate(std::int64_t unixSeconds);
