#pragma once

#include <optional>
#include <string>
#include <string_view>

// Date-times as the job files hold them: days since 30 December 1899, the fraction
// being the time of day. Day zero means "never".
namespace platform {

using DateTime = double;

struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

DateTime encodeDateTime(const DateTimeParts& parts);
DateTimeParts decodeDateTime(DateTime value);

// "YYYY-MM-DD HH:MM:SS", or "YYYY-MM-DD" at exactly midnight. Locale-free, so both
// programs read back what either wrote.
std::string formatDateTime(DateTime value);
// Accepts what formatDateTime writes; nullopt for anything else.
std::optional<DateTime> parseDateTime(std::string_view text);

inline constexpr double kMinutesPerDay = 1440.0;

}  // namespace platform
