/*
 * Judges by tick arithmetic whether a feed has stopped and another should be followed. FeedLag is
 * the one part with state; the other functions depend on their arguments alone. Ends read by
 * newestEntryOf can feed the comparisons, which feedGoesTo joins. It does not consult
 * switchAllowed, so the hold between switches is the caller's to check.
 */
#include "edgecast/src/storage/feed_rule.h"

#include <algorithm>
#include <limits>

#include "transport/api/time_answer.h"

namespace edgecast::storage {

namespace {

// `count` segments, saturated (a window of broken entries may claim any length).
uint64_t segmentsOf(uint64_t segment, uint64_t count) {
  // count must not be 0; the callers here pass the constants 2 and 4.
  const uint64_t most = std::numeric_limits<uint64_t>::max() / count;
  return std::min(segment, most) * count;
}

uint64_t lagOf(uint64_t segment) { return segmentsOf(segment, kFeedLagSegments); }

}  // namespace

void FeedLag::observe(uint64_t end, uint64_t now) {
  // The first window seen tells nothing of when its newest segment came.
  if (lastEnd_ != 0 && end > lastEnd_) {
    // An end ahead of the clock counts as no lag, where a plain unsigned subtraction would wrap to
    // a huge one.
    samples_.push_back(now > end ? now - end : 0);
    if (samples_.size() > kLagSamples) samples_.pop_front();
  }
  // Never lowered, so a window that steps back and returns adds no false sample.
  lastEnd_ = std::max(lastEnd_, end);
}

uint64_t FeedLag::ordinary() const {
  // Taking the least keeps a few segments seen late from raising the allowance.
  return samples_.empty() ? 0 : *std::min_element(samples_.begin(), samples_.end());
}

bool feedLate(uint64_t end, uint64_t segment, uint64_t now, uint64_t ordinaryLag) {
  if (now <= end) return false;
  const uint64_t lag = lagOf(segment);
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  // A segment of 60000 with an ordinary lag of 30000 allows 150000, so the feed is late from
  // 150001 on.
  const uint64_t allowed = lag > most - ordinaryLag ? most : lag + ordinaryLag;
  return now - end > allowed;
}

bool feedWentOnPast(uint64_t servingEnd, uint64_t otherEnd, uint64_t segment) {
  return otherEnd > servingEnd && otherEnd - servingEnd > lagOf(segment);
}

bool feedGoesTo(uint64_t servingEnd, std::optional<uint64_t> otherEnd, uint64_t segment, uint64_t now,
                uint64_t ordinaryLag) {
  // A segment of 0 would shrink both allowances to almost nothing, so no switch is made on it.
  return segment != 0 && otherEnd && feedLate(servingEnd, segment, now, ordinaryLag) &&
         feedWentOnPast(servingEnd, *otherEnd, segment);
}

bool switchAllowed(std::optional<uint64_t> since, uint64_t segment) {
  // For a segment of 60000 the hold ends at exactly 240000 ticks.
  return !since || *since >= segmentsOf(segment, kSwitchHoldSegments);
}

std::optional<NewestEntry> newestEntryOf(std::string_view timeAnswer, uint16_t track, uint64_t now) {
  api::ReadResult<api::TracksEntries> read = api::readTracksAnswer(timeAnswer);
  if (!read) return std::nullopt;
  auto entries = read.value->find(track);
  if (entries == read.value->end()) return std::nullopt;
  std::optional<NewestEntry> newest;
  for (const api::TimeEntry& entry : entries->second) {
    // Skips an entry whose end would overflow; this must precede the sum below.
    if (entry.syncTime > std::numeric_limits<uint64_t>::max() - entry.duration) continue;
    if (entry.syncTime > now) continue;
    const uint64_t end = entry.syncTime + entry.duration;
    // The latest end decides, not the order of entries; on a tie the first one stays.
    if (!newest || end > newest->end) newest = NewestEntry{entry.syncTime, end};
  }
  return newest;
}

std::optional<uint64_t> newestEndOf(std::string_view timeAnswer, uint16_t track, uint64_t now) {
  const std::optional<NewestEntry> newest = newestEntryOf(timeAnswer, track, now);
  if (!newest) return std::nullopt;
  return newest->end;
}

}  // namespace edgecast::storage
