/*
 * Reads the system's wall and monotonic clocks, and hands every caller one shared SystemClock.
 */
#include "chunkvault/src/resource/clock.h"

#include <ctime>

namespace chunkvault::resource {

int64_t SystemClock::nowSeconds() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

int64_t SystemClock::nowMillis() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The division drops part milliseconds: 5 s and 1999999 ns give 5001.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::chrono::steady_clock::time_point SystemClock::steadyNow() const {
  return std::chrono::steady_clock::now();
}

std::shared_ptr<Clock> systemClock() {
  // Built once, on the first call, even when threads race.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace chunkvault::resource
