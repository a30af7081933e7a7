/*
 * Backs the Clock interface with POSIX clocks. tickCount reads the monotonic clock as milliseconds
 * cut to 32 bits. now turns the realtime clock into local calendar fields and encodes them as a
 * DateTime.
 */
#include "platform/clock.h"

#include <ctime>

namespace platform {

std::uint32_t SystemClock::tickCount() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const unsigned long long ms = static_cast<unsigned long long>(ts.tv_sec) * 1000ULL +
                                static_cast<unsigned long long>(ts.tv_nsec) / 1'000'000ULL;
  return static_cast<std::uint32_t>(ms);  // wraps like the 32-bit tick count it stands for
}

DateTime SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  DateTimeParts p;
  p.year = local.tm_year + 1900;
  p.month = local.tm_mon + 1;
  p.day = local.tm_mday;
  p.hour = local.tm_hour;
  p.minute = local.tm_min;
  p.second = local.tm_sec;
  p.millisecond = static_cast<int>(ts.tv_nsec / 1'000'000);
  return encodeDateTime(p);
}

Clock& systemClock() {
  // Built on first use; every call returns the same object.
  static SystemClock clock;
  return clock;
}

}  // namespace platform
