#include "edgecast/src/resource/live_window.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace edgecast::resource {

namespace {

using Segments = std::vector<WindowSegment>;
constexpr size_t kHolesKept = 64;

// The sides of `segments` between holes no storage fills: where each begins.
std::vector<size_t> sidesOf(const Segments& segments) {
  std::vector<size_t> begins{0};
  for (size_t i = 1; i < segments.size(); ++i)
    if (segments[i].own && segments[i].afterHole) begins.push_back(i);
  return begins;
}

struct Side {
  size_t begin = 0;
  size_t end = 0;
  uint32_t own = 0;        // segments of the window's track
  uint64_t ticks = 0;      // their durations added up
  std::optional<uint64_t> newest;  // the start of the newest of them
};

Side sideOf(const Segments& segments, const std::vector<size_t>& begins, size_t k) {
  Side side;
  side.begin = begins[k];
  side.end = k + 1 < begins.size() ? begins[k + 1] : segments.size();
  for (size_t i = side.begin; i < side.end; ++i) {
    if (!segments[i].own) continue;
    ++side.own;
    side.ticks += segments[i].duration;
    side.newest = segments[i].start;
  }
  return side;
}

bool lasts(const Side& side, const WindowRule& rule) {
  return side.own >= std::max<uint32_t>(rule.count, 1) || (rule.shortest != 0 && side.ticks >= rule.shortest);
}

// The index from which `keep` segments of the window's track lie before `end` (not before `begin`).
size_t backBy(const Segments& segments, size_t begin, size_t end, uint64_t keep) {
  size_t from = end;
  uint64_t kept = 0;
  while (from > begin && kept < keep) {
    --from;
    if (segments[from].own) ++kept;
  }
  // A window starts with a segment of its own track.
  while (from < end && !segments[from].own) ++from;
  return from;
}

// The first segment of the window's track in [begin, end) that starts after (`after`) or at
// (else) `time`; `end` when none does.
size_t firstFrom(const Segments& segments, size_t begin, size_t end, uint64_t time, bool after) {
  for (size_t i = begin; i < end; ++i)
    if (segments[i].own && (after ? segments[i].start > time : segments[i].start >= time)) return i;
  return end;
}

}  // namespace

WindowPlace shiftedSide(const Segments& segments, uint64_t time) {
  if (segments.empty()) return {};
  const std::vector<size_t> begins = sidesOf(segments);
  for (size_t k = 0; k < begins.size(); ++k) {
    const Side side = sideOf(segments, begins, k);
    for (size_t i = side.end; i > side.begin; --i) {
      const WindowSegment& last = segments[i - 1];
      if (!last.own) continue;
      if (last.start + last.duration > time) return {side.begin, side.end};
      break;
    }
  }
  return {begins.back(), segments.size()};
}

uint32_t LiveWindow::reach(uint32_t count, uint32_t most, uint64_t idleSeconds, uint64_t now, uint32_t spare) {
  if (usedAt != 0 && now > usedAt + idleSeconds) {
    // Nobody followed the window meanwhile: whoever comes now starts at the live edge.
    extra = 0;
    firstGiven.reset();
    newestGiven.reset();
    heldFirst.reset();
    heldNewest.reset();
    recovering = false;
  }
  if (recovering && now > heldAt + idleSeconds) recovering = false;
  usedAt = now;
  const uint32_t beyond = isHeld ? most : std::min(extra + spare, most);
  return count > std::numeric_limits<uint32_t>::max() - beyond ? std::numeric_limits<uint32_t>::max()
                                                               : count + beyond;
}

Segments LiveWindow::withHolesSeen(const Segments& answered) const {
  Segments segments = answered;
  for (auto& segment : segments)
    if (segment.own && holes.count(segment.start) != 0) segment.afterHole = true;
  return segments;
}

uint32_t LiveWindow::reachFurther(const Segments& answered, uint32_t asked, uint32_t widest) const {
  const Segments segments = withHolesSeen(answered);
  if (segments.size() < asked || asked >= widest) return 0;
  // Only where the window may stay where it was: after a hold, or before a hole (which an
  // edge without a window before also lists the side before of, as far back as it lasts).
  const auto hole = std::find_if(std::next(segments.begin()), segments.end(),
                                 [](const WindowSegment& segment) { return segment.own && segment.afterHole; });
  const auto after = [&](auto from) {
    return static_cast<uint32_t>(std::count_if(from, segments.end(), [](const WindowSegment& s) { return s.own; }));
  };
  if (!firstGiven || !newestGiven) return hole == segments.end() ? 0 : std::min(widest, asked + after(hole));
  const bool reachesFirst = std::any_of(segments.begin(), segments.end(), [&](const WindowSegment& segment) {
    return segment.own && segment.start <= *firstGiven;
  });
  if (reachesFirst) return 0;
  if (recovering) return widest;
  if (hole == segments.end()) return 0;
  // As many more as came in since the window given: it is all there again.
  const auto newer = std::find_if(segments.begin(), segments.end(), [&](const WindowSegment& segment) {
    return segment.own && segment.start > *newestGiven;
  });
  return std::min(widest, asked + after(newer));
}

WindowPlace LiveWindow::place(const Segments& answered, const WindowRule& rule) {
  isHeld = false;
  if (answered.empty()) return {};
  for (size_t i = 1; i < answered.size(); ++i)
    if (answered[i].own && answered[i].afterHole) holes.insert(answered[i].start);
  while (holes.size() > kHolesKept) holes.erase(holes.begin());
  const Segments segments = withHolesSeen(answered);
  const std::vector<size_t> begins = sidesOf(segments);
  const size_t last = begins.size() - 1;

  // The side the window lists.
  size_t k = last;
  if (newestGiven) {
    // The side of the newest segment given; the next one once that side was given to its end
    // and the next lasts (or is followed by another: it has ended).
    k = 0;
    for (size_t i = 0; i <= last; ++i)
      if (segments[begins[i]].start <= *newestGiven) k = i;
    while (k < last) {
      const Side side = sideOf(segments, begins, k);
      if (side.newest && *side.newest > *newestGiven) break;
      if (!lasts(sideOf(segments, begins, k + 1), rule) && k + 1 == last) break;
      ++k;
    }
  } else {
    while (k > 0 && !lasts(sideOf(segments, begins, k), rule)) --k;
    if (!lasts(sideOf(segments, begins, k), rule)) k = last;
  }
  const Side side = sideOf(segments, begins, k);

  const uint32_t keep = rule.count + std::min(extra, rule.most);
  size_t from = backBy(segments, side.begin, side.end, keep);
  // After a hold: everything after the newest segment given, and all of a held window that
  // says where it began.
  if (recovering && newestGiven) from = std::min(from, firstFrom(segments, side.begin, side.end, *newestGiven, true));
  if (heldFirst) from = std::min(from, firstFrom(segments, side.begin, side.end, *heldFirst, false));
  // No more than `most` beyond the count.
  const uint64_t widest = static_cast<uint64_t>(rule.count) + rule.most;
  from = std::max(from, backBy(segments, side.begin, side.end, widest));
  while (from < side.end && !segments[from].own) ++from;

  WindowPlace place{from, side.end};
  uint32_t listed = 0;
  for (size_t i = from; i < side.end; ++i) {
    if (!segments[i].own) continue;
    if (listed++ == 0) firstGiven = segments[i].start;
    everGiven = true;
    newestGiven = segments[i].start;
  }
  extra = listed > rule.count ? std::min(listed - rule.count, rule.most) : 0;
  if (heldNewest && newestGiven && *newestGiven > *heldNewest) {
    heldFirst.reset();
    heldNewest.reset();
  }
  return place;
}

void LiveWindow::noteHeld(uint64_t lastStart, std::optional<uint64_t> firstStart) {
  isHeld = true;
  recovering = true;
  heldAt = usedAt;
  // Players of the held build have played on to its newest segment at most.
  newestGiven = newestGiven ? std::min(*newestGiven, lastStart) : lastStart;
  if (firstStart) {
    heldFirst = heldFirst ? std::min(*heldFirst, *firstStart) : *firstStart;
    heldNewest = heldNewest ? std::min(*heldNewest, lastStart) : lastStart;
    firstGiven = firstGiven ? std::min(*firstGiven, *firstStart) : *firstStart;
  }
}

}  // namespace edgecast::resource
