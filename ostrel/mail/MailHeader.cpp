/*
 * Turns header values into single-line text and formats a moment as an RFC 5322 date; the two
 * functions stand alone and share no state.
 */
#include "ostrel/mail/MailHeader.h"

#include <cstdio>
#include <ctime>

std::string CleanHeaderValue(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  // inBreak folds a whole run of CR and LF into one blank, so "a\r\n\r\nb" becomes "a b"; a tab or
  // any other C0 byte becomes a blank of its own.
  bool inBreak = false;
  for (const char c : value) {
    if (c == '\r' || c == '\n') {
      if (!inBreak) {
        clean += ' ';
      }
      inBreak = true;
      continue;
    }
    inBreak = false;
    const auto byte = static_cast<unsigned char>(c);
    clean += byte < 0x20 || byte == 0x7F ? ' ' : c;
  }
  return clean;
}

std::string mailDate(std::int64_t unixSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto seconds = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff counts seconds east of UTC; in minutes, an offset of -330 prints as "-0530" (330 /
  // 60 = 5, 330 % 60 = 30).
  const long offset = local.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}
