/*
 * Checks the day-number form of dates, in which the integer part counts days from 1899-12-30 and
 * the fraction is the time of day, so noon on 1970-01-01 is 25569.5. Formatting writes "YYYY-MM-DD
 * HH:MM:SS" and leaves out the time at midnight. Parsing takes back exactly that form, trims
 * surrounding blanks and checks leap days. Decoding recovers milliseconds exactly.
 */
#include "platform/datetime.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;

TEST(DateTimeTest, DayZeroIsTheThirtiethOfDecember1899) {
  EXPECT_EQ(encodeDateTime({1899, 12, 30, 0, 0, 0, 0}), 0.0);
  // 1900-01-01 is 2 rather than 1 because day 0 is 30 December, so the 31st is day 1.
  EXPECT_EQ(encodeDateTime({1900, 1, 1, 0, 0, 0, 0}), 2.0);
  EXPECT_EQ(encodeDateTime({1970, 1, 1, 12, 0, 0, 0}), 25569.5);
}

TEST(DateTimeTest, FormatsWithFourDigitYearAndDropsMidnight) {
  EXPECT_EQ(formatDateTime(encodeDateTime({2026, 2, 3, 4, 5, 6, 0})), "2026-02-03 04:05:06");
  EXPECT_EQ(formatDateTime(encodeDateTime({2026, 2, 3, 0, 0, 0, 0})), "2026-02-03");
  EXPECT_EQ(formatDateTime(0), "1899-12-30");
}

TEST(DateTimeTest, ParsesWhatItFormatsAcrossYears) {
  // 23:59:59 puts the fraction close to 1, where a rounding error in the round trip would carry
  // into the next day.
  for (int year : {1900, 1999, 2000, 2024, 2038, 2100}) {
    for (int month : {1, 2, 12}) {
      const DateTime value = encodeDateTime({year, month, 28, 23, 59, 59, 0});
      const auto back = parseDateTime(formatDateTime(value));
      ASSERT_TRUE(back.has_value()) << formatDateTime(value);
      EXPECT_DOUBLE_EQ(*back, value);
    }
  }
}

TEST(DateTimeTest, RejectsTextThatIsNotADateAndTime) {
  for (const char* text :
       {"", "abc", "2026-13-01", "2026-02-30", "2025-02-29", "26-01-01", "2026-01-01 24:00:00",
        "2026-01-01 10:00", "2026-01-01T10:00:00", "2026-01-01 10:00:00x", "12/11/2026"}) {
    EXPECT_FALSE(parseDateTime(text).has_value()) << text;
  }
  EXPECT_TRUE(parseDateTime("2024-02-29").has_value());
  EXPECT_TRUE(parseDateTime(" 2024-02-29 01:02:03 ").has_value());
}

TEST(DateTimeTest, DecodesMillisecondsWithoutDrift) {
  // 999 ms sits just below the next second, where a small floating-point error in decoding would
  // show as 998 ms or as second 26.
  const DateTimeParts p = decodeDateTime(encodeDateTime({2026, 12, 11, 17, 51, 25, 999}));
  EXPECT_EQ(p.year, 2026);
  EXPECT_EQ(p.hour, 17);
  EXPECT_EQ(p.second, 25);
  EXPECT_EQ(p.millisecond, 999);
}

}  // namespace
