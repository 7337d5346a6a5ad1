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

class PeriodicLine {
 public:
  static constexpr std::chrono::minutes kPeriod{1};

  // The line to write now, or none while the last one written is younger than the period.
  std::optional<std::string> due(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (told_ && now - toldAt_ < kPeriod) {
      ++held_;
      LOG_DEBUG << text;
      return std::nullopt;
    }
    std::string line = text;
    if (held_ > 0) line += " (" + std::to_string(held_) + " more such lines since the last one)";
    told_ = true;
    toldAt_ = now;
    held_ = 0;
    return line;
  }

 private:
  std::mutex mutex_;
  bool told_ = false;
  std::chrono::steady_clock::time_point toldAt_{};
  uint64_t held_ = 0;
};

}  // namespace chunkvault::storage
