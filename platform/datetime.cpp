/*
 * Converts between calendar fields, the day-count DateTime and its text form. encodeDateTime gets
 * a day number from daysFromCivil, moves it to the 1899 origin and adds the time of day as a
 * fraction. decodeDateTime reverses this through whole milliseconds and civilFromDays.
 * parseDateTime validates the text and the field ranges before encoding.
 */
#include "platform/datetime.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform {
namespace {

constexpr long kUnixEpochDay = 25569;  // 1970-01-01 counted from 1899-12-30
constexpr long long kMsPerDay = 86'400'000;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
long daysFromCivil(int y, int m, int d) {
  // For January and February y drops by one, so a leap day ends the shifted year.
  y -= m <= 2;
  // Floors for negative years, so yoe below stays in 0..399.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

void civilFromDays(long z, int& y, int& m, int& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe) + static_cast<int>(era) * 400 + (m <= 2);
}

bool isLeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; parseDateTime tests the month first, and || stops before this call.
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` digits at pos.
bool readNumber(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > text.size()) {
    return false;
  }
  // Checking every character first refuses a sign, so from_chars only ever sees digits.
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  std::from_chars(text.data() + pos, text.data() + pos + width, out);
  pos += width;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

DateTime encodeDateTime(const DateTimeParts& p) {
  const long day = daysFromCivil(p.year, p.month, p.day) + kUnixEpochDay;
  // Milliseconds into the day: 12:30:00 gives 45,000,000, so the day gains 45,000,000 / 86,400,000
  // = 0.5208333...
  const long long ms = ((p.hour * 60LL + p.minute) * 60 + p.second) * 1000 + p.millisecond;
  return static_cast<double>(day) + static_cast<double>(ms) / kMsPerDay;
}

DateTimeParts decodeDateTime(DateTime value) {
  // Rounding to whole milliseconds lets a fraction like 0.5208333... decode back to 12:30:00
  // rather than 12:29:59.999.
  const long long totalMs = std::llround(value * kMsPerDay);
  long long day = totalMs / kMsPerDay;
  long long msOfDay = totalMs % kMsPerDay;
  // Division truncates toward zero, so a negative value needs the remainder lifted and the day
  // moved back. -0.25 gives day 0 and remainder -21,600,000, which becomes day -1 at 18:00.
  if (msOfDay < 0) {
    msOfDay += kMsPerDay;
    --day;
  }
  DateTimeParts p;
  civilFromDays(static_cast<long>(day - kUnixEpochDay), p.year, p.month, p.day);
  p.millisecond = static_cast<int>(msOfDay % 1000);
  const long long seconds = msOfDay / 1000;
  p.second = static_cast<int>(seconds % 60);
  p.minute = static_cast<int>(seconds / 60 % 60);
  p.hour = static_cast<int>(seconds / 3600);
  return p;
}

std::string formatDateTime(DateTime value) {
  const DateTimeParts p = decodeDateTime(value);
  char buffer[40];
  if (p.hour == 0 && p.minute == 0 && p.second == 0) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", p.year, p.month, p.day);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day,
                  p.hour, p.minute, p.second);
  }
  return buffer;
}

std::optional<DateTime> parseDateTime(std::string_view text) {
  text = trim(text);
  DateTimeParts p;
  std::size_t pos = 0;
  if (!readNumber(text, pos, 4, p.year) || !expect(text, pos, '-') ||
      !readNumber(text, pos, 2, p.month) || !expect(text, pos, '-') ||
      !readNumber(text, pos, 2, p.day)) {
    return std::nullopt;
  }
  // Text after the date must be a full " HH:MM:SS" reaching the end. A bare date keeps hour,
  // minute and second at 0 from the DateTimeParts defaults.
  if (pos < text.size()) {
    if (!expect(text, pos, ' ') || !readNumber(text, pos, 2, p.hour) || !expect(text, pos, ':') ||
        !readNumber(text, pos, 2, p.minute) || !expect(text, pos, ':') ||
        !readNumber(text, pos, 2, p.second) || pos != text.size()) {
      return std::nullopt;
    }
  }
  // readNumber takes digits only, so the time fields are never negative and only their upper
  // bounds are tested. February 29 fails in a year that is not leap.
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysInMonth(p.year, p.month) ||
      p.hour > 23 || p.minute > 59 || p.second > 59) {
    return std::nullopt;
  }
  return encodeDateTime(p);
}

}  // namespace platform
