#pragma once

#include <cstdint>

#include "platform/datetime.h"

namespace platform {

// The two clocks the programs read: a 32-bit millisecond tick count that wraps after
// 49.7 days, and the local wall clock. Tests inject a ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint32_t tickCount() const = 0;
  virtual DateTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint32_t tickCount() const override;
  DateTime now() const override;
};

class ManualClock final : public Clock {
 public:
  std::uint32_t tickCount() const override { return tick_; }
  DateTime now() const override { return now_; }
  void setTickCount(std::uint32_t tick) { tick_ = tick; }
  void advanceTicks(std::uint32_t ms) { tick_ += ms; }
  void setNow(DateTime now) { now_ = now; }

 private:
  std::uint32_t tick_ = 0;
  DateTime now_ = 0;
};

Clock& systemClock();

}  // namespace platform
