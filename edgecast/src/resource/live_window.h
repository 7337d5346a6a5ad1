#pragma once
// Where a live window stands among the segments a storage answered: the room that places the
// window of every live media playlist and live MPD. The request processes describe the
// records the storage answered (oldest first) as WindowSegments; a LiveWindow, one per
// playlist of a resource (MediaResource::placeLiveWindow, under the playlist's cache key), says
// which of them the window lists and remembers what its players were given.
//
//   uint32_t asked = window.reach(count, most, idleSeconds, now);     // the newest `asked`
//   if (uint32_t further = window.reachFurther(segments, asked, count + most, 3 * target)) ... ask for those
//   WindowPlace place = window.place(segments, WindowRule{count, 3 * target, most, settle, 3 * target});
//   // list segments [place.from, place.to); a held build answered meanwhile: noteHeld(...)
//
// What a player of a live window can count on, from one answer to the next:
//  - Never back. The first and the newest segment never move back: the window never starts
//    before the first one answered before, and a build that would end before the newest one
//    answered (a storage that lags behind) is not answered (MediaResource::answerNoOlder).
//  - Never under three target durations where the storage holds them. Its usual length is the
//    count, or as many of the newest segments as last `WindowRule::lasting` (three of the
//    target duration a live playlist announces, which a longer segment raised and which stays
//    while players read on): a function of what the storage holds and that target alone, so
//    alike on every edge, but that a window never begins before the one given before: where
//    the target rose, one given before keeps its first segment and grows at its end until it
//    lasts so (a fresh one lists older segments meanwhile). Where every segment lasts a target
//    duration, a count of 3 or more is the usual length as it is; a smaller one is raised to
//    three. Because of a hole
//    (`WindowRule::shortest`): the window lists a side after a hole only once that side lasts
//    so (or the count) and `lasting`.
//  - Never a stored segment passed over after an outage. For `idleSeconds` after a hold
//    (noteHeld), and after an outage that an edge without a window met (noteUnanswered: started
//    while the storage was away, it goes on as one that held through it would), the windows go
//    on from the segment after the newest one answered, whatever came in meanwhile (a storage
//    back after a restart with what its pusher kept, taken in at once, also some answers after
//    its first). Otherwise a window is the newest segments, alike on every edge, whatever the
//    storage took in at once. Only a side too short to be a window of its own, between two
//    holes, is passed over.
//  - Its usual length, also after a catch-up. A window that lists more than the usual length
//    while it catches up (`most` beyond it at most, counted from the usual length) slides its
//    start on two segments for each new one and is the usual length again `WindowRule::settle` of the stream after it grew
//    (the hold period): every edge, whether its players read through an outage or not, lists
//    the same window from then on. Nobody asked for the window for `idleSeconds`: it is placed
//    afresh, at the live edge.
//  - A hole no storage fills (a loss of input; `afterHole`) is never listed with both its
//    sides: its numbers stay left out, and every edge gives every segment one number. The
//    window stays on the side before the hole, whose segments stay listed, until a side after
//    it lasts three target durations or the usual count; then it goes on there from that side's
//    first segment. So the newest listed segment stands still for the loss and three target
//    durations, and over successive losses with too little input between them for a window,
//    for all of them and three target durations (a stream whose input keeps failing: four
//    times that past the hole at most). An edge without a window before takes the newest side
//    that lasts so, as an edge that listed the side before would. So also across a hole too
//    wide for gap entries: a live window's records hold the side before it too
//    (cache::SegmentCache::getSegmentsForTime, `sideBefore`; a live MPD, whose timeline leaves
//    a hole out, lists both sides of one and is placed without `afterHole`).
//  - A hold ends. A window held through an outage (noteHeld) goes on with the first answer of
//    the storage, from the segment after the newest one the held window listed.
//  - Records without the window's track (another track's newer segment) stand where the one
//    before them does and are not counted.
//  - Nothing passed over on a read that did not tell. A hole that a storage listing the
//    resource has not told about yet (`WindowSegment::untold`: it answers late) may be filled
//    once it tells: the window stays on the side before it (an edge without a window takes a
//    side before it too) and keeps no note of it, until a read where every such storage told
//    judges it; a hole kept for what another storage holds but did not give in time is such a
//    hole too. The wait is bounded: 8 s after the window first met the hole, that storage is
//    not waited for.
//
// What else shapes a live window, outside this room:
//  - before it is placed: the HLS build holds back a newest MPEG-TS segment while another track
//    is still arriving into its span (holdBackArrivingSegment, MediaResource::
//    waitForArrivingTrack), and the records are read as far back as reachFurther says
//    (server::getLiveWindowRecords). What a storage answers for a live window is shaped in
//    cache::SegmentCache::requestSegments first: no more records than asked for or than the
//    storage answered (where holes were filled from another storage, the oldest go), the records of a storage
//    the stall rule follows cut to the newest run of segments it serves (servedRun; none:
//    the window built before is held), and records under numbers given before to segments
//    that start elsewhere left out, up to the newest of them (oneStartPerNumber; none left:
//    held);
//  - after it is placed: a window whose first or newest media sequence lies below one answered
//    before is not answered; the newest one answered before is, for a while
//    (MediaResource::noteLiveWindow for a build's records, MediaResource::answerNoOlder for
//    what is answered, held builds too);
//  - a time-shifted window (a session's position moving on with the wall clock) lists, of the
//    sides of a hole no storage fills, the one that holds its time (shiftedSide), so that the
//    segments before a hole play before it moves on past it; it starts at the stored segment
//    that holds its position (server moveIntoStoredMedia), never before the window its
//    session was given last (keepWindowForward, session::SessionUser::windowStart), and, once
//    it reached the live edge, never ends before the one given last, for a while
//    (session::SessionUser::answerNoShorter); a time-shifted MPD's availability start is
//    settled by its first window (session::SessionUser::settleWindowLead).
#include <cstddef>
#include <cstdint>
#include <map>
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
  // With afterHole: a storage that may fill that hole has not told yet (it answers late), so
  // it is not known to be one: the window lists no side after it, and nothing of it is kept.
  bool untold = false;
};

struct WindowRule {
  uint32_t count = 0;     // the usual length, in segments (at least: `lasting`)
  uint64_t shortest = 0;  // 1/10000 s the side after a hole lasts before it is listed (0: the count alone)
  uint32_t most = 0;      // segments beyond the usual length at most
  // 1/10000 s of the stream within which a longer window is the usual length again (0: by its
  // slide alone)
  uint64_t settle = 0;
  // 1/10000 s the usual window lasts at least where its side holds that much (0: the count
  // alone): the usual length is then as many of the side's newest segments as last so, never
  // fewer than `count` (a live playlist's three target durations).
  uint64_t lasting = 0;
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
  // extra length the window keeps and `spare` more, or `most` beyond it after a hold. Nobody
  // asked for longer than `idleSeconds` (`now`, seconds): the window is placed afresh, at the
  // live edge.
  uint32_t reach(uint32_t count, uint32_t most, uint64_t idleSeconds, uint64_t now, uint32_t spare = 0);
  // Whether the newest `asked` segments the storage answered reach back to the window given
  // before, and how many of the newest to ask for instead where they do not (0: they do, or
  // the storage holds no more), `widest` at most: the storage may hold segments of that window
  // and after it that they lack where it answered all that was asked, every one newer than the
  // window's first (several came in at once, a storage back after a restart, or a window that
  // stays before a hole).
  // With `lasting` (WindowRule::lasting): also where the newest side of those answered lasts
  // less, though the storage may hold more of it: then as many as last so where no segment
  // is shorter than half a second (`widest` plus that many at most).
  uint32_t reachFurther(const std::vector<WindowSegment>& segments, uint32_t asked, uint32_t widest,
                        uint64_t lasting = 0) const;
  // Places the window among `segments` (the newest the storage holds), and notes it as given
  // (at the time of the reach before it).
  WindowPlace place(const std::vector<WindowSegment>& segments, const WindowRule& rule);
  // A build got no answer from any storage and had no window to hold (an edge started during
  // an outage): the first window placed after it goes on as one held through the outage.
  void noteUnanswered();
  // A build held before was answered instead of the one placed (no storage answered):
  // players of it have at most its newest segment, which starts at `lastStart`; with
  // `firstStart` (a live MPD, whose players stand anywhere in its depth) the next window keeps
  // all of it from there on.
  void noteHeld(uint64_t lastStart, std::optional<uint64_t> firstStart);
  bool held() const { return isHeld; }
  // Whether a window was given within the idle time (before the last reach): a resource
  // whose storage lists it empty was live then, and is held, not ended.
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
  uint64_t givenAt = 0;  // seconds (the reach before it) when a window was last given
  // The starts of the segments after holes no storage fills that the window has seen: such a
  // hole stays one, whatever a later answer tells of it (a window never lists both its sides).
  std::set<uint64_t> holes;
  std::vector<WindowSegment> withHolesSeen(const std::vector<WindowSegment>& segments) const;
  // The starts of segments after holes not told yet, and when (`usedAt`) each was first seen.
  std::map<uint64_t, uint64_t> untoldSeen;
  // reachFurther's two reasons: segments of the window given or after it that those answered
  // lack, and a newest side that lasts less than `lasting` where the storage may hold more.
  uint32_t reachBack(const std::vector<WindowSegment>& segments, uint32_t asked, uint32_t widest) const;
  static uint32_t reachLasting(const std::vector<WindowSegment>& segments, uint32_t asked, uint32_t widest,
                               uint64_t lasting);
  uint32_t usual = 0;  // the usual length of the window given last (the count, or more to last `lasting`)
  uint32_t extra = 0;  // segments listed beyond the usual length, shrinking as the window slides
  uint64_t grewAt = 0;  // the start of the newest segment given when the window last grew beyond the count
  uint32_t grewBy = 0;  // by how many segments
  uint64_t usedAt = 0;
};

}  // namespace edgecast::resource
