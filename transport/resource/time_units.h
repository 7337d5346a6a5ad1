#pragma once
// The time unit of the whole system: push frames, the storage API, segment records and the
// playlists built from them count time in ticks of 1/10000 s (points in time since the Unix
// epoch). Every conversion to and from it is one of these, named, instead of a bare 10000.
//
//   uint64_t t = resource::secondsToTicks(12);                     // 120000
//   std::optional<int64_t> u = resource::secondsToTicksChecked(-1);  // nothing
//   uint64_t s = resource::timeToSeconds(125000);                  // 12, rounded down
//   uint64_t now = resource::wallClockTicks();                     // the system clock now

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace resource {

inline constexpr uint64_t kTicksPerSecond = 10000;
inline constexpr uint64_t kTicksPerMillisecond = kTicksPerSecond / 1000;

// Whole seconds to ticks; the caller knows the seconds fit (a clock, a stored init time).
constexpr uint64_t secondsToTicks(uint64_t seconds) { return seconds * kTicksPerSecond; }

// Whole seconds from outside (a URL, a header) to ticks: nothing for a negative count or
// one whose ticks do not fit in 63 bits.
constexpr std::optional<int64_t> secondsToTicksChecked(int64_t seconds) {
  constexpr auto perSecond = static_cast<int64_t>(kTicksPerSecond);
  if (seconds < 0 || seconds > std::numeric_limits<int64_t>::max() / perSecond) return std::nullopt;
  return seconds * perSecond;
}

// Ticks to whole seconds (rounded down), to seconds, and to the milliseconds within the second.
constexpr uint64_t timeToSeconds(uint64_t time) { return time / kTicksPerSecond; }
constexpr float timeToSecondsFloat(uint64_t time) {
  return static_cast<float>(time) / static_cast<float>(kTicksPerSecond);
}
constexpr double timeToSecondsDouble(uint64_t time) {
  return static_cast<double>(time) / static_cast<double>(kTicksPerSecond);
}
constexpr uint64_t millisecondsOfSecond(uint64_t time) { return time % kTicksPerSecond / kTicksPerMillisecond; }

// The system clock now, in ticks since the epoch.
inline uint64_t wallClockTicks() {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<uint64_t>(us.count()) / (1000000 / kTicksPerSecond);
}

}  // namespace resource
