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

// Lets a timer-driven loop take at most one step every interval of the tick count. The
// arithmetic is unsigned, so the tick count's wrap after 49 days is harmless.
class StepPacer {
 public:
  StepPacer(const Clock& clock, std::uint32_t intervalMs)
      : clock_(clock), intervalMs_(intervalMs) {}

  // How long until the next step may run.
  std::uint32_t msUntilNextStep() const {
    const std::uint32_t elapsed = clock_.tickCount() - lastTick_;
    return elapsed >= intervalMs_ ? 0 : intervalMs_ - elapsed;
  }
  // True, and the step counted, when a step is due.
  bool takeStep() {
    const std::uint32_t tick = clock_.tickCount();
    if (tick - lastTick_ < intervalMs_) {
      return false;
    }
    lastTick_ = tick;
    return true;
  }

 private:
  const Clock& clock_;
  std::uint32_t intervalMs_;
  std::uint32_t lastTick_ = 0;
};

}  // namespace platform
