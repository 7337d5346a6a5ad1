#pragma once
// A log line that a peer can cause with every frame it sends (a resource id that is refused,
// a time far ahead, a frame too large): written at most once a period, with the count of the
// same lines held back since the last one written, so that a pusher cannot fill the log.
// The lines held back go to Debug. Safe to use from several threads.
//
//   PeriodicLine unsafeIds;
//   if (auto line = unsafeIds.due("Refused fragment with unsafe resource id [x]")) LOG_ERROR << *line;

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/logger.h"

namespace chunkvault::storage {

// One kind of such line, without a lock of its own (for a caller that holds one) and with the
// time given, so that a caller with a clock of its own (tests) drives it.
struct HeldLines {
  static constexpr std::chrono::minutes kPeriod{1};

  // The line to write at `now`, or none while the last one written is younger than the period;
  // `heldAs` words what was held back: "(<n> more such <heldAs>)".
  std::optional<std::string> due(const std::string& text, std::chrono::steady_clock::time_point now,
                                 const std::string& heldAs) {
    if (told && now - toldAt < kPeriod) {
      ++held;
      LOG_DEBUG << text;
      return std::nullopt;
    }
    std::string line = text;
    if (held > 0) line += " (" + std::to_string(held) + " more such " + heldAs + ")";
    told = true;
    toldAt = now;
    held = 0;
    return line;
  }

  std::chrono::steady_clock::time_point toldAt{};
  bool told = false;
  uint64_t held = 0;  // lines held back since the last one written
};

class PeriodicLine {
 public:
  static constexpr std::chrono::minutes kPeriod = HeldLines::kPeriod;

  // The line to write now, or none while the last one written is younger than the period.
  std::optional<std::string> due(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.due(text, now, "lines since the last one");
  }

 private:
  std::mutex mutex_;
  HeldLines lines_;
};

}  // namespace chunkvault::storage
