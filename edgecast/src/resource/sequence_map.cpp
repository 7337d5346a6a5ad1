#include "edgecast/src/resource/sequence_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "transport/resource/segment_grid.h"
#include "transport/resource/time_units.h"

namespace edgecast::resource {

namespace {

// Two storages' segments of one moment start within this of each other.
uint64_t toleranceOf(const SequenceMap::Segment& segment) { return std::max<uint64_t>(segment.duration / 2, 1); }

// How far two ticks lie apart.
uint64_t apart(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Whether two segments belong to one source session (as far as they tell).
bool oneSession(const SequenceMap::Segment& a, const SequenceMap::Segment& b) {
  return a.session == 0 || b.session == 0 || a.session == b.session;
}

// Whether one grid numbers both segments (see SequenceMap::gridSeconds).
bool onOneGrid(const SequenceMap::Segment& a, const SequenceMap::Segment& b) {
  const uint32_t grid = SequenceMap::gridSeconds(a.time, a.sequence);
  return grid != 0 && SequenceMap::gridSeconds(b.time, b.sequence) == grid;
}

constexpr int64_t kMaxNumber = std::numeric_limits<uint32_t>::max() - 1;

// The mark in `marks` (segment starts) that stands for `segment`: one within its tolerance of
// its start, else the end.
std::set<uint64_t>::const_iterator markOf(const std::set<uint64_t>& marks, const SequenceMap::Segment& segment) {
  const uint64_t tolerance = toleranceOf(segment);
  const auto near = marks.lower_bound(segment.time > tolerance ? segment.time - tolerance : 0);
  return near != marks.end() && *near < segment.time + tolerance ? near : marks.end();
}

// Marks `segment` in `marks` (once) or takes its mark away.
void setMark(std::set<uint64_t>& marks, const SequenceMap::Segment& segment, bool marked) {
  const auto mark = markOf(marks, segment);
  if (marked && mark == marks.end()) marks.insert(segment.time);
  if (!marked && mark != marks.end()) marks.erase(mark);
}

}  // namespace

SequenceMap::Anchors::const_iterator SequenceMap::matchLocked(const Segment& segment) const {
  const uint64_t tolerance = toleranceOf(segment);
  const uint64_t from = segment.time > tolerance ? segment.time - tolerance + 1 : 0;
  // The nearest one: a long segment's reach can hold the start of a short one before it,
  // which is no copy of it.
  auto nearest = anchors_.end();
  uint64_t distance = std::numeric_limits<uint64_t>::max();
  for (auto it = anchors_.lower_bound(from); it != anchors_.end() && it->first < segment.time + tolerance; ++it) {
    const uint64_t off = apart(it->first, segment.time);
    if (off >= distance) break;
    const uint64_t shorter = it->second.duration == 0 ? segment.duration : std::min(it->second.duration, segment.duration);
    if (off >= toleranceOf(Segment{0, shorter, 0, 0})) continue;
    distance = off;
    nearest = it;
  }
  return nearest;
}

uint32_t SequenceMap::missingBetween(const Segment& before, const Segment& after, uint64_t unit) {
  if (before.session != 0 && after.session != 0 && before.session != after.session) return 0;
  const uint32_t hole = holeSegments(before, after, unit);
  return hole > kMaxMissing ? 0 : hole;
}

bool SequenceMap::fitsLocked(const std::vector<Segment>& window, int64_t first, int64_t span) const {
  if (first < 0 || first + span > kMaxNumber) return false;
  // The anchor just before the window must number lower, the one just after higher.
  const Segment& head = window.front();
  const Segment& tail = window.back();
  auto before = anchors_.lower_bound(head.time > toleranceOf(head) ? head.time - toleranceOf(head) + 1 : 0);
  if (before != anchors_.begin() && static_cast<int64_t>(std::prev(before)->second.number) >= first) return false;
  auto after = anchors_.lower_bound(tail.time + toleranceOf(tail));
  const int64_t last = first + span - 1;
  return after == anchors_.end() || static_cast<int64_t>(after->second.number) > last;
}

SequenceMap::Anchors::const_iterator SequenceMap::nearestAnchorLocked(uint64_t time) const {
  auto after = anchors_.lower_bound(time);
  if (after == anchors_.end() || (after != anchors_.begin() && time - std::prev(after)->first < after->first - time))
    return std::prev(after);
  return after;
}

int64_t SequenceMap::nearestEstimateLocked(const Segment& head, int64_t span) const {
  const auto nearest = nearestAnchorLocked(head.time);
  const double step = static_cast<double>(std::max<uint64_t>(head.duration, 1));
  const double between = (static_cast<double>(head.time) - static_cast<double>(nearest->first)) / step;
  int64_t candidate = static_cast<int64_t>(nearest->second.number) + static_cast<int64_t>(std::llround(between));
  if (head.time > nearest->first) candidate = std::max<int64_t>(candidate, nearest->second.number + 1);
  if (head.time < nearest->first) candidate = std::min<int64_t>(candidate, static_cast<int64_t>(nearest->second.number) - span);
  return candidate;
}

uint32_t SequenceMap::gridSeconds(uint64_t time, uint32_t number) { return ::resource::gridSecondsOf(time, number); }

uint32_t SequenceMap::holeSegments(const Segment& before, const Segment& after, uint64_t unit) {
  if (unit == 0) unit = before.duration;
  if (unit == 0) return 0;
  const uint64_t end = before.time + before.duration;
  if (after.time <= end || after.time - end <= unit / 2) return 0;
  const double missing = std::round(static_cast<double>(after.time - end) / static_cast<double>(unit));
  if (missing > kMaxMissing) return kMaxMissing + 1;
  return std::max<uint32_t>(static_cast<uint32_t>(missing), 1);
}

bool SequenceMap::ownNumbersHoldLocked(const std::vector<Segment>& window, uint64_t unit,
                                       const std::vector<uint32_t>& kept,
                                       const std::vector<Anchors::const_iterator>& matched) const {
  bool anyMatched = false;
  for (size_t i = 0; i < window.size(); ++i) {
    if (matched[i] != anchors_.end()) {
      // What players were given for this segment stands.
      if (matched[i]->second.number != window[i].sequence) return false;
      anyMatched = true;
    }
    if (i == 0) continue;
    // One number per segment, and one per segment a hole left out, where the hole keeps its
    // numbers (another storage may fill it). A hole nothing can fill is numbered over as
    // with one storage (players meet no gap entries), which only this edge remembers, unless
    // the grid numbers both sides (below). The segments on either side of a hole may be cut
    // short by the loss, so its length in segments is known to within one.
    const uint32_t hole = holeSegments(window[i - 1], window[i], unit);
    const int64_t step = static_cast<int64_t>(window[i].sequence) - static_cast<int64_t>(window[i - 1].sequence);
    if (hole == 0) {
      if (step != 1) return false;
      continue;
    }
    // A storage that numbered on over a hole nothing fills, or over a source restart.
    if (step == 1 && kept[i] == 0) continue;
    // A source restart keeps no numbers (players get a discontinuity, never gap entries):
    // where the storage left numbers out there, the window is numbered over.
    if (!oneSession(window[i - 1], window[i])) return false;
    // A hole too wide for gap entries whose media another storage holds (numbers::wideKept).
    if (kept[i] > kMaxMissing && onOneGrid(window[i - 1], window[i])) continue;
    if (hole > kMaxMissing || step < 1 || step - 1 > int64_t{kMaxMissing}) return false;
    // Where the grid numbers the segments on both sides, the cells between them are the
    // numbers the hole leaves out, the same on every edge and every storage: they are kept,
    // even for a hole nothing fills, which would otherwise be numbered over as only this edge
    // would remember, every later segment one number apart from an edge started after it. A
    // playlist never lists both sides of such a hole (see unfilledBefore), so players meet no
    // gap entries there. Cells next to each other leave none out, however long the time
    // between them (a segment cut short before it, one begun late in its cell after it).
    if (onOneGrid(window[i - 1], window[i])) continue;
    if (step < 2 || kept[i] == 0 || std::llabs(step - 1 - int64_t{hole}) > 1) return false;
  }
  const int64_t first = window.front().sequence;
  const int64_t span = static_cast<int64_t>(window.back().sequence) - first + 1;
  if (first == 0 || !fitsLocked(window, first, span)) return false;
  if (anyMatched || anchors_.empty()) return true;
  // A window apart from every segment players had: the storage's numbers must go on from
  // them as the time between says (within a segment in twenty), else the storage numbers
  // otherwise and the window is numbered from the nearest segment players had. Where the
  // segments players had differ in length (cut at scene changes), the time between says only
  // how many segments it holds at least and at most: the storage's numbers stand within that.
  const int64_t estimate = nearestEstimateLocked(window.front(), span);
  const auto nearest = nearestAnchorLocked(window.front().time);
  const int64_t apart = std::llabs(estimate - static_cast<int64_t>(nearest->second.number));
  if (std::llabs(first - estimate) <= std::max<int64_t>(1, apart / 20)) return true;
  return withinLengthsLocked(nearest, window.front(), first);
}

bool SequenceMap::withinLengthsLocked(Anchors::const_iterator nearest, const Segment& head, int64_t first) const {
  // The shortest and the longest of the segments players had next to it (up to kNeighbours
  // either side) and of the window's first.
  constexpr int kNeighbours = 32;
  uint64_t shortest = std::numeric_limits<uint64_t>::max(), longest = 0;
  auto it = nearest;
  for (int n = 0; n < kNeighbours && it != anchors_.begin(); ++n) --it;
  for (int n = 0; n <= 2 * kNeighbours && it != anchors_.end(); ++n, ++it) {
    if (it->second.duration == 0) continue;
    shortest = std::min(shortest, it->second.duration);
    longest = std::max(longest, it->second.duration);
  }
  if (head.duration != 0) {
    shortest = std::min(shortest, head.duration);
    longest = std::max(longest, head.duration);
  }
  if (longest == 0) return false;
  // Those few tell the lengths of the segments between roughly: twice as short or as long.
  const uint64_t between = apart(head.time, nearest->first);
  const auto fewest = static_cast<int64_t>(between / (2 * longest));
  const auto most = static_cast<int64_t>(2 * between / shortest + 1);
  const int64_t from = static_cast<int64_t>(nearest->second.number);
  const int64_t steps = head.time > nearest->first ? first - from : from - first;
  return steps >= std::max<int64_t>(fewest - 1, 1) && steps <= most + 1;
}

bool SequenceMap::givenElsewhereLocked(const Segment& segment, int64_t number) const {
  // Numbers rise with start times: the anchors given `number` lie next to the segment's start.
  constexpr int kNeighbours = 4;
  const uint64_t tolerance = toleranceOf(segment);
  auto given = [&](Anchors::const_iterator it) {
    const uint64_t off = apart(it->first, segment.time);
    return static_cast<int64_t>(it->second.number) == number && off >= tolerance;
  };
  const auto from = anchors_.lower_bound(segment.time);
  auto it = from;
  for (int n = 0; n < kNeighbours && it != anchors_.end(); ++n, ++it)
    if (given(it)) return true;
  it = from;
  for (int n = 0; n < kNeighbours && it != anchors_.begin(); ++n)
    if (given(--it)) return true;
  return false;
}

uint32_t SequenceMap::number(const std::string& storage, const std::vector<Segment>& window) {
  const std::vector<uint32_t> all = numbers(storage, window);
  return all.empty() ? 0 : all.front();
}

std::vector<uint32_t> SequenceMap::numbers(const std::string& storage, const std::vector<Segment>& window,
                                           const KeepHole& keepHole, size_t* leftOut, bool sideBefore) {
  if (window.empty()) return {};
  // A playlist's window never lists both sides of a hole the grid numbers more than
  // kMaxMissing cells wide that nothing fills: the numbers it leaves out are too many for gap
  // entries, and numbered over, the segments after it would have this edge's numbers alone
  // (and their keys and IVs with them). The window begins after it (its media sequence moves
  // on by the hole). Where `keepHole` says another storage holds the media of such a hole (the
  // serving storage's input stopped while the other's went on), its grid numbers are kept
  // for what fills it, as with a narrower one: the window is the one an edge reading that
  // storage lists.
  std::vector<bool> wideKept(window.size(), false);
  if (leftOut != nullptr) {
    size_t cut = 0;
    for (size_t i = 1; i < window.size(); ++i) {
      if (!onOneGrid(window[i - 1], window[i]) || window[i].sequence <= window[i - 1].sequence + kMaxMissing + 1)
        continue;
      if (keepHole && oneSession(window[i - 1], window[i]) &&
          window[i].sequence - window[i - 1].sequence - 1 <= kMaxFilled && keepHole(window[i - 1], window[i])) {
        wideKept[i] = true;
        continue;
      }
      cut = i;
    }
    if (cut > 0) {
      const std::vector<Segment> after(window.begin() + static_cast<std::ptrdiff_t>(cut), window.end());
      size_t more = 0;
      std::vector<uint32_t> numbered(cut, 0);
      const std::vector<uint32_t> kept = numbers(storage, after, keepHole, after.size() > 1 ? &more : nullptr);
      if (sideBefore && keepHole && more == 0) {
        // The side before, numbered after the side after (which is numbered as without it);
        // the storage's numbering stays mapped as the side after maps it, the newest.
        std::optional<int64_t> offset;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (auto it = offsets_.find(storage); it != offsets_.end()) offset = it->second;
        }
        const std::vector<Segment> before(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(cut));
        size_t head = 0;
        numbered = numbers(storage, before, keepHole, before.size() > 1 ? &head : nullptr);
        numbered.insert(numbered.end(), kept.begin(), kept.end());
        std::lock_guard<std::mutex> lock(mutex_);
        if (offset) offsets_[storage] = *offset;
        setMark(unfilled_, window[cut], true);
        while (unfilled_.size() > kMaxAnchors) unfilled_.erase(unfilled_.begin());
        *leftOut = head;
        return numbered;
      }
      numbered.insert(numbered.end(), kept.begin(), kept.end());
      *leftOut = cut + more;
      return numbered;
    }
  }
  // Whether a hole's numbers are kept is asked outside the lock: the caller may ask storages.
  // Holes are counted in segments of the window's usual length (its median): the segment
  // before a hole may be one that the loss cut short.
  std::vector<uint64_t> durations;
  for (const Segment& segment : window) durations.push_back(segment.duration);
  std::nth_element(durations.begin(), durations.begin() + durations.size() / 2, durations.end());
  const uint64_t unit = durations[durations.size() / 2];
  std::vector<uint32_t> missing(window.size(), 0);  // before window[i]
  std::vector<uint32_t> kept(window.size(), 0);
  for (size_t i = 1; i < window.size(); ++i) {
    missing[i] = missingBetween(window[i - 1], window[i], unit);
    if (missing[i] > 0 && (!keepHole || keepHole(window[i - 1], window[i]))) kept[i] = missing[i];
    if (wideKept[i]) kept[i] = window[i].sequence - window[i - 1].sequence - 1;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  // Where each segment stands from the first, numbers kept for the missing ones counted;
  // the two segments around a hole, both numbered before, keep the distance they had (at
  // most the hole's segments apart: segments that meet are never numbered apart).
  std::vector<Anchors::const_iterator> matched(window.size());
  for (size_t i = 0; i < window.size(); ++i) matched[i] = matchLocked(window[i]);
  std::vector<int64_t> at(window.size(), 0);
  std::optional<int64_t> first;
  if (ownNumbersHoldLocked(window, unit, kept, matched)) {
    // Every edge that reads a storage numbering alike gives these numbers.
    first = window.front().sequence;
    for (size_t i = 1; i < window.size(); ++i)
      at[i] = static_cast<int64_t>(window[i].sequence) - static_cast<int64_t>(window.front().sequence);
  }
  for (size_t i = 1; i < window.size() && !first; ++i) {
    const auto previous = matched[i - 1];
    const auto anchor = matched[i];
    int64_t step = 1 + static_cast<int64_t>(kept[i]);
    if (missing[i] > 0 && previous != anchors_.end() && anchor != anchors_.end() &&
        anchor->second.number > previous->second.number && anchor->second.number - previous->second.number <= missing[i] + 1)
      step = static_cast<int64_t>(anchor->second.number) - static_cast<int64_t>(previous->second.number);
    at[i] = at[i - 1] + step;
  }
  const int64_t span = at.back() + 1;

  // A segment the players have seen numbers the window.
  for (size_t i = 0; i < window.size() && !first; ++i) {
    if (matched[i] != anchors_.end() && static_cast<int64_t>(matched[i]->second.number) >= at[i])
      first = static_cast<int64_t>(matched[i]->second.number) - at[i];
  }
  // The storage's own numbers, mapped as they were the last time.
  if (!first) {
    auto offset = offsets_.find(storage);
    if (offset != offsets_.end()) {
      const int64_t candidate = window.front().sequence + offset->second;
      if (fitsLocked(window, candidate, span)) first = candidate;
    }
  }
  // The nearest anchor and the segments that fit between it and the window.
  if (!first && !anchors_.empty()) {
    const int64_t candidate = nearestEstimateLocked(window.front(), span);
    if (fitsLocked(window, candidate, span)) first = candidate;
  }
  if (!first) first = window.front().sequence;
  first = std::clamp<int64_t>(*first, 0, kMaxNumber - span);

  // The newest segment maps the storage's numbers best for the windows that follow.
  offsets_[storage] = *first + at.back() - static_cast<int64_t>(window.back().sequence);
  // A window of several segments leaves out those at its head whose numbers players were
  // given for another segment (one that starts elsewhere): a storage whose ingest joined the
  // source later holds a shorter first segment in the cell of a whole one that the storage
  // read before holds, and listing it would give that number another URI.
  size_t head = 0;
  while (leftOut && head + 1 < window.size() && givenElsewhereLocked(window[head], *first + at[head])) ++head;
  if (leftOut) *leftOut = head;
  std::vector<uint32_t> numbered(window.size());
  // A segment gets an anchor of its own unless one of the same number is near (another
  // storage's start of it); a long segment's reach may hold a short neighbour's anchor.
  auto anchor = [&](uint64_t time, int64_t number, uint64_t duration) {
    auto near = matchLocked(Segment{time, duration, 0, 0});
    if (near == anchors_.end() || static_cast<int64_t>(near->second.number) != number)
      anchors_.emplace(time, Anchor{static_cast<uint32_t>(number), duration});
  };
  for (size_t i = 0; i < window.size(); ++i) {
    numbered[i] = static_cast<uint32_t>(*first + at[i]);
    if (i < head) continue;  // left out: players get no number for it
    anchor(window[i].time, *first + at[i], window[i].duration);
    // The missing segments after it, where they would start.
    const int64_t missing = i + 1 < window.size() ? at[i + 1] - at[i] - 1 : 0;
    if (missing > 0) {
      const uint64_t end = window[i].time + window[i].duration;
      const uint64_t length = (window[i + 1].time - end) / static_cast<uint64_t>(missing);
      for (int64_t m = 0; m < missing; ++m)
        anchor(end + static_cast<uint64_t>(m) * length, *first + at[i] + 1 + m, length);
    }
  }
  while (anchors_.size() > kMaxAnchors) anchors_.erase(anchors_.begin());
  // The holes whose grid numbers stay left out though nothing may fill them (see
  // unfilledBefore). Numbers given apart around a hole while another storage could fill it
  // stay so, and keep their gap entries, as this edge alone numbered them. Only a caller
  // that tells what the other storages hold (`keepHole`) notes a hole or takes a note back:
  // another storage's window numbered to find what fills a hole of the serving one's tells
  // nothing of it.
  for (size_t i = std::max<size_t>(head, 1); keepHole && i < window.size(); ++i) {
    const bool unfilled = at[i] - at[i - 1] > 1 && kept[i] == 0 && onOneGrid(window[i - 1], window[i]);
    setMark(unfilled_, window[i], unfilled);
  }
  while (unfilled_.size() > kMaxAnchors) unfilled_.erase(unfilled_.begin());
  return numbered;
}

bool SequenceMap::unfilledBefore(uint64_t time, uint64_t duration) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return markOf(unfilled_, Segment{time, duration, 0, 0}) != unfilled_.end();
}

void SequenceMap::noteUntold(uint64_t time, uint64_t duration, bool untold) {
  std::lock_guard<std::mutex> lock(mutex_);
  setMark(untold_, Segment{time, duration, 0, 0}, untold);
  while (untold_.size() > kMaxAnchors) untold_.erase(untold_.begin());
}

bool SequenceMap::untoldBefore(uint64_t time, uint64_t duration) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return markOf(untold_, Segment{time, duration, 0, 0}) != untold_.end();
}

}  // namespace edgecast::resource
