#include "edgecast/src/storage/feed_rule.h"

#include <algorithm>
#include <limits>

#include "transport/api/time_answer.h"

namespace edgecast::storage {

namespace {

// kFeedLagSegments segments, saturated (a window of broken entries may claim any length).
uint64_t lagOf(uint64_t segment) {
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max() / kFeedLagSegments;
  return std::min(segment, kMost) * kFeedLagSegments;
}

}  // namespace

bool feedMayHaveStopped(uint64_t servingEnd, uint64_t segment, uint64_t now) {
  return now > servingEnd && now - servingEnd > lagOf(segment);
}

bool feedWentOnPast(uint64_t servingEnd, uint64_t otherEnd, uint64_t segment) {
  return otherEnd > servingEnd && otherEnd - servingEnd > lagOf(segment);
}

bool feedGoesTo(uint64_t servingEnd, std::optional<uint64_t> otherEnd, uint64_t segment, uint64_t now) {
  return segment != 0 && otherEnd && feedMayHaveStopped(servingEnd, segment, now) &&
         feedWentOnPast(servingEnd, *otherEnd, segment);
}

std::optional<uint64_t> newestEndOf(std::string_view timeAnswer, uint16_t track) {
  api::ReadResult<api::TracksEntries> read = api::readTracksAnswer(timeAnswer);
  if (!read) return std::nullopt;
  auto entries = read.value->find(track);
  if (entries == read.value->end()) return std::nullopt;
  std::optional<uint64_t> newest;
  for (const api::TimeEntry& entry : entries->second) {
    if (entry.syncTime > std::numeric_limits<uint64_t>::max() - entry.duration) continue;
    newest = std::max(newest.value_or(0), entry.syncTime + entry.duration);
  }
  return newest;
}

}  // namespace edgecast::storage
