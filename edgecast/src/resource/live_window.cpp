#include "edgecast/src/resource/live_window.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace edgecast::resource {

namespace {

using Segments = std::vector<WindowSegment>;
constexpr size_t kHolesKept = 64;
// How far (in `WindowRule::shortest`) the stream goes on past a hole before a window that
// found no side after it that lasts moves on all the same.
constexpr uint64_t kSidesAwaited = 4;
// How long (seconds) a window waits before a hole a storage has not told about.
constexpr uint64_t kUntoldWaitSeconds = 8;
// The shortest segment a live source is expected to cut (1/10000 s): what a window that lasts
// `WindowRule::lasting` asks for at most.
constexpr uint64_t kShortestCut = 5000;

// A segment's length as a playlist shows it (in hundredths of a second), which is what a
// player adds up to tell how long a window lasts.
uint64_t shownTicks(const WindowSegment& segment) { return (segment.duration + 50) / 100 * 100; }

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
  uint64_t shown = 0;      // as a playlist shows them (shownTicks)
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
    side.shown += shownTicks(segments[i]);
    side.newest = segments[i].start;
  }
  return side;
}

// Whether a side after a hole is listed: it holds three target durations by `rule.lasting`,
// and the count or `rule.shortest`.
bool lasts(const Side& side, const WindowRule& rule) {
  if (side.shown < rule.lasting) return false;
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

// The usual length of a window of `side`: `rule.count` segments, or as many of the side's
// newest as last `rule.lasting` (all of it from `floor` on where it lasts less).
uint32_t usualLength(const Segments& segments, const Side& side, size_t floor, const WindowRule& rule) {
  uint32_t own = 0;
  uint64_t ticks = 0;
  for (size_t i = side.end; i > std::max(side.begin, floor) && ticks < rule.lasting; --i) {
    if (!segments[i - 1].own) continue;
    ++own;
    ticks += shownTicks(segments[i - 1]);
  }
  return std::max(rule.count, own);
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
    usual = 0;
    everGiven = false;
    firstGiven.reset();
    newestGiven.reset();
    heldFirst.reset();
    heldNewest.reset();
    recovering = false;
  }
  // No window given for the idle time (the storage listed the resource empty meanwhile): it
  // is not held as a live one any more.
  if (everGiven && givenAt != 0 && now > givenAt + idleSeconds) everGiven = false;
  if (recovering && now > heldAt + idleSeconds) recovering = false;
  usedAt = now;
  const uint32_t beyond = isHeld ? most : std::min(extra + spare, most);
  // A window longer than the count to last `WindowRule::lasting`: as long again and the new
  // segment, which it may need as well while it grows.
  const uint32_t length = usual > count && usual < std::numeric_limits<uint32_t>::max() ? usual + 1 : count;
  return length > std::numeric_limits<uint32_t>::max() - beyond ? std::numeric_limits<uint32_t>::max()
                                                                : length + beyond;
}

Segments LiveWindow::withHolesSeen(const Segments& answered) const {
  Segments segments = answered;
  for (auto& segment : segments)
    if (segment.own && holes.count(segment.start) != 0) {
      segment.afterHole = true;
      segment.untold = false;  // judged before: it stays one
    }
  return segments;
}

uint32_t LiveWindow::reachFurther(const Segments& answered, uint32_t asked, uint32_t widest, uint64_t lasting) const {
  const Segments segments = withHolesSeen(answered);
  return std::max(reachBack(segments, asked, widest), reachLasting(segments, asked, widest, lasting));
}

uint32_t LiveWindow::reachLasting(const Segments& segments, uint32_t asked, uint32_t widest, uint64_t lasting) {
  if (lasting == 0 || segments.size() < asked) return 0;
  // How long the newest side of those answered lasts.
  uint32_t own = 0;
  uint64_t ticks = 0;
  for (size_t i = segments.size(); i > 0; --i) {
    const WindowSegment& segment = segments[i - 1];
    if (!segment.own) continue;
    ++own;
    ticks += shownTicks(segment);
    if (segment.afterHole) break;
  }
  if (ticks >= lasting) return 0;
  // As many as last so where none is shorter than the shortest cut: older segments may be
  // shorter than those answered (a raised target over segments of a second).
  const uint64_t need = (lasting + kShortestCut - 1) / kShortestCut;
  if (need <= own) return 0;
  const uint64_t further = static_cast<uint64_t>(asked) + (need - own);
  const uint64_t most = static_cast<uint64_t>(widest) + (lasting + kShortestCut - 1) / kShortestCut;
  return static_cast<uint32_t>(std::min<uint64_t>({further, most, std::numeric_limits<uint32_t>::max()}));
}

uint32_t LiveWindow::reachBack(const Segments& segments, uint32_t asked, uint32_t widest) const {
  if (segments.size() < asked || asked >= widest) return 0;
  // Only where the window may stay where it was (before a hole, which an edge without a
  // window before also lists the side before of, as far back as it lasts), or where more came
  // in than was asked for since the window given (it goes on from its newest segment).
  const auto hole = std::find_if(std::next(segments.begin()), segments.end(),
                                 [](const WindowSegment& segment) { return segment.own && segment.afterHole; });
  // A hole not judged yet that those answered begin after: the window stays before it, which
  // they do not hold.
  if (segments.front().own && segments.front().afterHole && segments.front().untold &&
      (!newestGiven || segments.front().start > *newestGiven))
    return widest;
  const auto after = [&](auto from) {
    return static_cast<uint32_t>(std::count_if(from, segments.end(), [](const WindowSegment& s) { return s.own; }));
  };
  // Without a window given, the newest side that lasts may lie behind sides too short for a
  // window: as many as a window may list at most.
  if (!firstGiven || !newestGiven) return hole == segments.end() ? 0 : widest;
  const auto reaches = [&](uint64_t time) {
    return std::any_of(segments.begin(), segments.end(),
                       [&](const WindowSegment& segment) { return segment.own && segment.start <= time; });
  };
  if (reaches(*firstGiven)) return 0;
  // A held window whose players stand anywhere in it (an MPD's) is kept whole: all of it again.
  if (heldFirst && !reaches(*heldFirst)) return widest;
  if (hole == segments.end()) {
    if (recovering && !reaches(*newestGiven)) return widest;
    // Records without the window's track (another track's newer ones) took places of those
    // asked: as many more.
    const uint32_t own = after(segments.begin());
    return own < asked ? std::min(widest, 2 * asked - own) : 0;
  }
  // A window that may stay before a hole: how many came in since it was given is not known
  // where those answered do not reach back to its newest segment.
  if (!reaches(*newestGiven)) return widest;
  // As many more as came in since the window given: it is all there again.
  const auto newer = std::find_if(segments.begin(), segments.end(), [&](const WindowSegment& segment) {
    return segment.own && segment.start > *newestGiven;
  });
  return std::min(widest, asked + after(newer));
}

WindowPlace LiveWindow::place(const Segments& answered, const WindowRule& rule) {
  isHeld = false;
  if (answered.empty()) return {};
  // Only a hole judged on a read where every storage that may fill it told is kept as one.
  for (size_t i = 1; i < answered.size(); ++i)
    if (answered[i].own && answered[i].afterHole && !answered[i].untold) holes.insert(answered[i].start);
  while (holes.size() > kHolesKept) holes.erase(holes.begin());
  const Segments segments = withHolesSeen(answered);
  const std::vector<size_t> begins = sidesOf(segments);
  // The newest side the window may list: none after a hole not judged yet (past the newest
  // segment given), which a storage that answers late may fill.
  // Bounded: a hole not told kUntoldWaitSeconds after it was first seen is not waited for
  // (the storage that does not tell may list what it does not give).
  size_t last = begins.size() - 1;
  for (size_t i = 1; i < begins.size(); ++i) {
    const WindowSegment& first = segments[begins[i]];
    if (!first.untold) continue;
    const uint64_t seen = untoldSeen.try_emplace(first.start, usedAt).first->second;
    while (untoldSeen.size() > kHolesKept) untoldSeen.erase(untoldSeen.begin());
    const bool awaited = usedAt < seen + kUntoldWaitSeconds;
    if (awaited && (!newestGiven || first.start > *newestGiven)) {
      last = i - 1;
      // Held there: once the hole is judged, the windows go on from the segment after the
      // newest one given, as after a hold (what fills the hole is not passed over).
      recovering = true;
      heldAt = usedAt;
      break;
    }
  }

  // The side the window lists.
  size_t k = last;
  if (newestGiven) {
    // The side of the newest segment given, while it goes on; once it was given to its end,
    // the first side after it that lasts. A side that does not last between two holes is
    // passed over (listed, it would be all of the window, under three target durations).
    k = 0;
    for (size_t i = 0; i <= last; ++i)
      if (segments[begins[i]].start <= *newestGiven) k = i;
    const Side given = sideOf(segments, begins, k);
    if (k < last && !(given.newest && *given.newest > *newestGiven)) {
      size_t next = k + 1;
      while (next <= last && !lasts(sideOf(segments, begins, next), rule)) ++next;
      if (next <= last) {
        k = next;
      } else if (rule.shortest != 0) {
        // None lasts though the stream went on far past the hole (input lost again and again):
        // the longest side after it, the newest of equals, rather than a window that never moves.
        const auto newest =
            std::find_if(segments.rbegin(), segments.rend(), [](const WindowSegment& s) { return s.own; });
        if (newest != segments.rend() &&
            newest->start + newest->duration >= segments[begins[k + 1]].start + kSidesAwaited * rule.shortest) {
          uint64_t longest = 0;
          for (size_t i = k + 1; i <= last; ++i) {
            const uint64_t ticks = sideOf(segments, begins, i).ticks;
            if (ticks >= longest) {
              longest = ticks;
              k = i;
            }
          }
        }
      }
    }
  } else {
    while (k > 0 && !lasts(sideOf(segments, begins, k), rule)) --k;
    if (!lasts(sideOf(segments, begins, k), rule)) k = last;
  }
  const Side side = sideOf(segments, begins, k);
  // A window never begins before the one given before: where a raised target asks for more
  // than that one held, it keeps its first segment and grows at its end until it lasts so.
  const size_t floor = firstGiven ? firstFrom(segments, side.begin, side.end, *firstGiven, false) : side.begin;
  const uint32_t length = usualLength(segments, side, floor, rule);

  // The length kept beyond the usual one shrinks as the window slides on: its start moves on two
  // segments for each new one, and it is the count again `rule.settle` of the stream after
  // the window grew.
  uint32_t kept = std::min(extra, rule.most);
  if (kept != 0 && newestGiven && side.newest && *side.newest > *newestGiven) {
    uint32_t arrived = 0;
    for (size_t i = side.begin; i < side.end; ++i)
      if (segments[i].own && segments[i].start > *newestGiven) ++arrived;
    kept = kept > arrived ? kept - arrived : 0;
    if (rule.settle != 0) {
      const uint64_t gone = *side.newest > grewAt ? *side.newest - grewAt : 0;
      const uint64_t left = gone >= rule.settle ? 0 : rule.settle - gone;
      kept = std::min<uint64_t>(kept, (static_cast<uint64_t>(grewBy) * left + rule.settle - 1) / rule.settle);
    }
  }
  const uint32_t keep = length + kept;
  size_t from = backBy(segments, side.begin, side.end, keep);
  // For a while after a hold, or after an outage an edge met before its first window: every
  // segment after the newest one given (nothing the storage took in at once is passed over),
  // and all of a held window that says where it began.
  if (recovering && newestGiven) from = std::min(from, firstFrom(segments, side.begin, side.end, *newestGiven, true));
  if (heldFirst) from = std::min(from, firstFrom(segments, side.begin, side.end, *heldFirst, false));
  // No more than `most` beyond the usual length.
  const uint64_t widest = static_cast<uint64_t>(length) + rule.most;
  from = std::max(from, backBy(segments, side.begin, side.end, widest));
  while (from < side.end && !segments[from].own) ++from;

  WindowPlace place{from, side.end};
  uint32_t listed = 0;
  for (size_t i = from; i < side.end; ++i) {
    if (!segments[i].own) continue;
    if (listed++ == 0) firstGiven = segments[i].start;
    everGiven = true;
    givenAt = usedAt;
    newestGiven = segments[i].start;
  }
  usual = length;
  extra = listed > length ? std::min(listed - length, rule.most) : 0;
  if (extra > kept && newestGiven) {
    grewAt = *newestGiven;
    grewBy = extra;
  }
  if (heldNewest && newestGiven && *newestGiven > *heldNewest) {
    heldFirst.reset();
    heldNewest.reset();
  }
  return place;
}

void LiveWindow::noteUnanswered() {
  if (newestGiven) return;
  recovering = true;
  heldAt = usedAt;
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
