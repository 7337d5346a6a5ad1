#include "edgecast/src/resource/sequence_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace edgecast::resource {

namespace {

// Two storages' segments of one moment start within this of each other.
uint64_t toleranceOf(const SequenceMap::Segment& segment) { return std::max<uint64_t>(segment.duration / 2, 1); }

constexpr int64_t kMaxNumber = std::numeric_limits<uint32_t>::max() - 1;

}  // namespace

std::map<uint64_t, uint32_t>::const_iterator SequenceMap::matchLocked(const Segment& segment) const {
  const uint64_t tolerance = toleranceOf(segment);
  const uint64_t from = segment.time > tolerance ? segment.time - tolerance + 1 : 0;
  auto it = anchors_.lower_bound(from);
  if (it != anchors_.end() && it->first < segment.time + tolerance) return it;
  return anchors_.end();
}

bool SequenceMap::fitsLocked(const std::vector<Segment>& window, int64_t first) const {
  if (first < 0 || first + static_cast<int64_t>(window.size()) > kMaxNumber) return false;
  // The anchor just before the window must number lower, the one just after higher.
  const Segment& head = window.front();
  const Segment& tail = window.back();
  auto before = anchors_.lower_bound(head.time > toleranceOf(head) ? head.time - toleranceOf(head) + 1 : 0);
  if (before != anchors_.begin() && static_cast<int64_t>(std::prev(before)->second) >= first) return false;
  auto after = anchors_.lower_bound(tail.time + toleranceOf(tail));
  const int64_t last = first + static_cast<int64_t>(window.size()) - 1;
  return after == anchors_.end() || static_cast<int64_t>(after->second) > last;
}

uint32_t SequenceMap::number(const std::string& storage, const std::vector<Segment>& window) {
  if (window.empty()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<int64_t> first;
  // A segment the players have seen numbers the window.
  for (size_t i = 0; i < window.size() && !first; ++i) {
    auto anchor = matchLocked(window[i]);
    if (anchor != anchors_.end() && static_cast<int64_t>(anchor->second) >= static_cast<int64_t>(i))
      first = static_cast<int64_t>(anchor->second) - static_cast<int64_t>(i);
  }
  // The storage's own numbers, mapped as they were the last time.
  if (!first) {
    auto offset = offsets_.find(storage);
    if (offset != offsets_.end()) {
      const int64_t candidate = window.front().sequence + offset->second;
      if (fitsLocked(window, candidate)) first = candidate;
    }
  }
  // The nearest anchor and the segments that fit between it and the window.
  if (!first && !anchors_.empty()) {
    const Segment& head = window.front();
    auto after = anchors_.lower_bound(head.time);
    auto nearest = after;
    if (after == anchors_.end() || (after != anchors_.begin() && head.time - std::prev(after)->first < after->first - head.time))
      nearest = std::prev(after);
    const double step = static_cast<double>(std::max<uint64_t>(head.duration, 1));
    const double between = (static_cast<double>(head.time) - static_cast<double>(nearest->first)) / step;
    int64_t candidate = static_cast<int64_t>(nearest->second) + static_cast<int64_t>(std::llround(between));
    if (head.time > nearest->first) candidate = std::max<int64_t>(candidate, nearest->second + 1);
    if (head.time < nearest->first)
      candidate = std::min<int64_t>(candidate, static_cast<int64_t>(nearest->second) - static_cast<int64_t>(window.size()));
    if (fitsLocked(window, candidate)) first = candidate;
  }
  if (!first) first = window.front().sequence;
  first = std::clamp<int64_t>(*first, 0, kMaxNumber - static_cast<int64_t>(window.size()));

  offsets_[storage] = *first - static_cast<int64_t>(window.front().sequence);
  for (size_t i = 0; i < window.size(); ++i) {
    if (matchLocked(window[i]) == anchors_.end())
      anchors_.emplace(window[i].time, static_cast<uint32_t>(*first + static_cast<int64_t>(i)));
  }
  while (anchors_.size() > kMaxAnchors) anchors_.erase(anchors_.begin());
  return static_cast<uint32_t>(*first);
}

}  // namespace edgecast::resource
