#pragma once
// Where a live window stands among the segments a storage answered: the one place that moves
// the window of every live media playlist and live MPD. The request processes describe the
// records the storage answered (oldest first) as WindowSegments; a LiveWindow, one per
// playlist of a resource (MediaResource::placeLiveWindow, under the playlist's cache key), says
// which of them the window lists and remembers what its players were given.
//
//   uint32_t asked = window.reach(count, most, idleSeconds, now);     // the newest `asked`
//   if (uint32_t further = window.reachFurther(segments, asked, count + most)) ... ask for those
//   WindowPlace place = window.place(segments, WindowRule{count, 3 * target, most});
//   // list segments [place.from, place.to); a held build answered meanwhile: noteHeld(...)
//
// What a player of a live window can count on, from one answer to the next:
//  - Never back. The first and the newest segment never move back: the window never starts
//    before the first one answered before, and a build that would end before the newest one
//    answered (a storage that lags behind) is not answered (MediaResource::answerNoOlder).
//  - Never under three target durations where the storage holds them (`WindowRule::shortest`)
//    because of a hole: the window lists the side after a hole only once that side lasts so
//    (or the usual count). (A window of the usual count lasts that long where its segments
//    last about a target duration and the count is 3 or more.)
//  - Never a stored segment passed over after a hold. Once a window was held through an outage
//    (noteHeld), the windows after it go on from the segment after the newest one answered,
//    whatever came in meanwhile (the storage back with what its pusher kept, taken in at once,
//    also some answers after the first): they list more than the usual length while they catch
//    up, `most` beyond it at most, and keep that length as they slide on (a player that went on
//    where it stopped keeps finding its next segment) until nobody asked for the window for a
//    while. Otherwise (and from `idleSeconds` after the last hold on) a window is the newest
//    segments, alike on every edge.
//  - A hole no storage fills (a loss of input; `afterHole`) is never listed with both its
//    sides: its numbers stay left out, and every edge gives every segment one number. The
//    window stays on the side before the hole, whose segments stay listed, until the side
//    after it lasts three target durations or the usual count; then it goes on there from
//    that side's first segment. An edge without a window before takes the newest side that
//    lasts so, as an edge that listed the side before would. So also across a hole too wide
//    for gap entries: a live window's records hold the side before it too
//    (cache::SegmentCache::getSegmentsForTime, `sideBefore`; a live MPD, whose timeline
//    leaves a hole out, lists both sides of one and is placed without `afterHole`).
//  - A hold ends. A window held through an outage (noteHeld) goes on with the first answer of
//    the storage, from the segment after the newest one the held window listed.
//  - Its usual length otherwise: `WindowRule::count` segments (segment_count, or the live MPD's
//    fitted window). Records without the window's track (another track's newer segment) stand
//    where the one before them does and are not counted.
//
// A time-shifted window (a session's position moving on with the wall clock) lists, of the
// sides of a hole no storage fills, the one that holds its time (shiftedSide), so that the
// segments before a hole play before it moves on past it; it never starts before the window
// its session was given last, and once it reached the live edge it never loses a segment it
// listed (session::SessionUser::windowStart, answerNoShorter).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace edgecast::resource {

// One record of what the storage answered for a window, oldest first.
struct WindowSegment {
  uint64_t start = 0;     // 1/10000 s, on the window's track
  uint64_t duration = 0;  // 1/10000 s
  bool own = true;        // false: the record lacks the window's track; it stands where the one before does
  bool afterHole = false;  // a hole no storage fills lies between it and the segment before it
};

struct WindowRule {
  uint32_t count = 0;     // the usual length, in segments
  uint64_t shortest = 0;  // 1/10000 s the side after a hole lasts before it is listed (0: the count alone)
  uint32_t most = 0;      // segments beyond `count` at most
};

// The segments [from, to) of those answered.
struct WindowPlace {
  size_t from = 0;
  size_t to = 0;
};

// The side of `segments` between holes no storage fills that a time-shifted window at `time`
// (1/10000 s) lists: the first whose newest segment reaches past `time`, else the newest side.
WindowPlace shiftedSide(const std::vector<WindowSegment>& segments, uint64_t time);

class LiveWindow {
 public:
  // How many of the newest segments a build asks the storage for: the usual count with the
  // extra length the window keeps and `spare` more, or `most` beyond it after a hold. Nobody asked for longer than `idleSeconds` (`now`, seconds): the window
  // is placed afresh, at the live edge.
  uint32_t reach(uint32_t count, uint32_t most, uint64_t idleSeconds, uint64_t now, uint32_t spare = 0);
  // Whether the newest `asked` segments the storage answered reach back to the window given
  // before: false where the storage may hold segments of it and after it that they lack (it
  // answered all that was asked, every one newer than its first: several came in at once, a
  // storage back after a restart, or a window that stays before a hole), so that the build
  // asks further back.
  // How many of the newest segments to ask for instead where they do not (0: they do, or the
  // storage holds no more), `widest` at most.
  bool reachesBack(const std::vector<WindowSegment>& segments, uint32_t asked) const {
    return reachFurther(segments, asked, asked + 1000) == 0;
  }
  uint32_t reachFurther(const std::vector<WindowSegment>& segments, uint32_t asked, uint32_t widest) const;
  // Places the window among `segments` (the newest the storage holds), and notes it as given.
  WindowPlace place(const std::vector<WindowSegment>& segments, const WindowRule& rule);
  // A build held before was answered instead of the one placed (no storage answered):
  // players of it have at most its newest segment, which starts at `lastStart`; with
  // `firstStart` (a live MPD, whose players stand anywhere in its depth) the next window keeps
  // all of it from there on.
  void noteHeld(uint64_t lastStart, std::optional<uint64_t> firstStart);
  bool held() const { return isHeld; }
  // Whether a window was ever given.
  bool given() const { return everGiven; }

 private:
  std::optional<uint64_t> firstGiven;   // start of the first segment answered
  std::optional<uint64_t> newestGiven;  // start of the newest segment answered
  // A held window's first and newest segment where its players stand anywhere in it (an
  // MPD's): kept in the window until it goes on past the newest.
  std::optional<uint64_t> heldFirst;
  std::optional<uint64_t> heldNewest;
  // For `idleSeconds` after a hold (from `heldAt`, seconds): windows go on from the newest
  // segment given.
  bool recovering = false;
  uint64_t heldAt = 0;
  bool isHeld = false;
  bool everGiven = false;
  // The starts of the segments after holes no storage fills that the window has seen: such a
  // hole stays one, whatever a later answer tells of it (a window never lists both its sides).
  std::set<uint64_t> holes;
  std::vector<WindowSegment> withHolesSeen(const std::vector<WindowSegment>& segments) const;
  uint32_t extra = 0;  // segments listed beyond the count, kept as the window slides
  uint64_t usedAt = 0;
};

}  // namespace edgecast::resource
