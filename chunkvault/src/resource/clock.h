#pragma once
// Time sources of the storage engine. Resources, items and the cleaner read the wall
// clock and the steady clock only through a Clock, so tests can drive time by hand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace chunkvault::resource {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock, whole seconds since the Unix epoch.
  virtual int64_t nowSeconds() const = 0;
  // Wall clock, milliseconds since the Unix epoch.
  virtual int64_t nowMillis() const = 0;
  // Monotonic clock for time-outs.
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
};

class SystemClock : public Clock {
 public:
  int64_t nowSeconds() const override;
  int64_t nowMillis() const override;
  std::chrono::steady_clock::time_point steadyNow() const override;
};

// A clock that only moves when told to; wall and steady time advance together.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t startMillis = 0) : millis_(startMillis) {}
  int64_t nowSeconds() const override { return millis_.load() / 1000; }
  int64_t nowMillis() const override { return millis_.load(); }
  std::chrono::steady_clock::time_point steadyNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(millis_.load()));
  }
  void setSeconds(int64_t seconds) { millis_ = seconds * 1000; }
  void setMillis(int64_t millis) { millis_ = millis; }
  void advanceSeconds(int64_t seconds) { millis_ += seconds * 1000; }
  void advanceMillis(int64_t millis) { millis_ += millis; }

 private:
  std::atomic<int64_t> millis_;
};

// The process-wide system clock.
std::shared_ptr<Clock> systemClock();

}  // namespace chunkvault::resource
