#pragma once
// One numbering of the segments of one track of a resource (the main track of its playlists)
// for its players, whichever storage server they are read from and whichever edge serves
// them. A player takes the media sequence of a playlist to place its segments (and,
// encrypted, the key and IV that follow from a segment's number): it must never go back, and
// a segment keeps its number from one playlist to the next, on every edge behind one balancer.
//
// Storages fed alike number alike: an ingest numbers a segment by its place on the source's
// clock (its grid index of the target duration), a storage keeps a pushed number that moves
// forward, and a forwarded copy keeps the original's. So a window is numbered as its storage
// numbers it wherever those numbers hold (ownNumbersHoldLocked): one number per segment where
// segments meet; across a hole of one source session, one number per missing segment where
// the caller says another storage may fill it (it lists the resource and holds a segment
// there, or does not answer) or where the grid numbers both sides; one number across a hole
// the storage numbered on over (a hole nothing fills, a source restart); no number players
// already had for one of its segments contradicted, the order of the numbers given around it
// kept, and a window apart from all of them going on from them as the time between says.
// Every edge, fresh or not, then gives the same numbers.
//
// Where numbers are kept for a hole nothing may fill (the grid's cells of a hole every storage
// lost), the numbers are right but a player must not meet them as EXT-X-GAP entries: such a
// hole is noted (unfilledBefore), and a playlist lists the segments of one side of it only. A
// hole too wide for gap entries (more than kMaxMissing cells of the grid) is left out of a
// window here already (`leftOut`), unless the caller says another storage holds its media:
// then its numbers are kept for what fills it. A source restart never keeps numbers: where the storage
// left numbers out at a new source session, the segments after it are numbered on from the
// one before, which only this edge remembers (storages that number on at a new session give
// every edge the same numbers there).
//
// Otherwise (storages that number on their own: packagers numbering from 1, a storage that
// renumbered after a restart, an old one) the map falls back to what this edge remembers of
// the numbers it gave to recent windows, by start time (anchors): a window is numbered from
// the first of its segments that starts where an anchor does (within half of the shorter
// of the two), else from the storage's numbering as it was mapped the last time, else from the nearest anchor
// and the time between them, else as the storage numbers it. Its segments are numbered one
// after the other, except across a hole of one source session: its numbers are kept for the
// missing segments where the caller says another storage may fill it, and where the two
// segments around a hole already have numbers (no further apart than the hole allows), those
// stay. Those numbers live in this edge's memory: another edge, or this one after a restart,
// numbers from what it reads then.
//
//   std::vector<SequenceMap::Segment> window = ...;   // in time order
//   std::vector<uint32_t> numbers = resource->sequences(track).numbers("10.0.0.5:8080", window);
//   // numbers[i] is window[i]'s number

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace edgecast::resource {

class SequenceMap {
 public:
  struct Segment {
    uint64_t time = 0;      // start, 1/10000 s
    uint64_t duration = 0;  // 1/10000 s
    uint32_t sequence = 0;  // the storage's number
    uint64_t session = 0;   // the source session (init time) it belongs to; 0: unknown
  };
  static constexpr size_t kMaxAnchors = 4096;
  // The most segments a hole keeps numbers for; a longer one (a source that stalled) is
  // numbered over as if it were not there.
  static constexpr uint32_t kMaxMissing = 10;
  // The most cells of a hole too wide for gap entries whose numbers are kept for what another
  // storage holds there (see numbers); a wider one is left out of a window as one nothing fills.
  static constexpr uint32_t kMaxFilled = kMaxAnchors / 4;

  // Whether the numbers of the hole between two segments are kept (another storage may fill
  // it); called only where segments are missing.
  using KeepHole = std::function<bool(const Segment& before, const Segment& after)>;

  // The numbers of the segments of `window` (time order), read from the storage named
  // `storage`; empty for an empty window. With `leftOut`, it says how many segments at the
  // window's head (never all of them) are to be left out because players were given their
  // numbers for another segment (one that starts elsewhere, as a storage whose ingest joined
  // later holds a shorter first segment in a whole one's grid cell): so a number keeps its
  // URI, and those before a hole the grid numbers more than kMaxMissing cells wide (unless
  // `keepHole` says another storage fills it: its numbers are kept as below). A hole
  // of one source session keeps the numbers of its missing segments where `keepHole` says
  // so (every hole without one), or where the grid numbers the segments on both sides (see
  // gridSeconds: every edge gives them those numbers; noted for unfilledBefore when
  // `keepHole` says nothing may fill it, and the note taken back when it says something may;
  // without `keepHole` the notes stay as they are); elsewhere, and always at a source restart, the
  // segments on both sides of it number on one by one, unless both were numbered before.
  // With `sideBefore` (a live playlist's window, with `keepHole` and `leftOut`), the side
  // before the newest hole left out so that nothing fills is kept instead: numbered as a
  // window of it alone is (as windows of it were before the side after came in), the side
  // after as without it, and the hole noted for unfilledBefore, so that the playlist lists
  // one side of it (resource::LiveWindow), as of a narrower one; `leftOut` then counts the
  // side before's segments left out. (Where the side after has segments of its own left out,
  // the window still begins after the hole.)
  std::vector<uint32_t> numbers(const std::string& storage, const std::vector<Segment>& window,
                                const KeepHole& keepHole = {}, size_t* leftOut = nullptr, bool sideBefore = false);
  // Whether the segment starting at `time` (within half of `duration`) follows a hole whose
  // grid numbers the last numbering of a window holding it left out though nothing may fill
  // it (no other storage may hold its segments): a playlist lists only one side of such a hole,
  // as gap entries there would stand for media no storage gives.
  bool unfilledBefore(uint64_t time, uint64_t duration) const;
  // Whether such a hole before the segment starting at `time` was last judged while a storage
  // that lists the resource had not told what it holds there (it did not answer in time): it
  // may fill it, so nothing is decided of the hole yet, and it is judged again once that
  // storage tells. The caller that asks the storages notes each hole it judges (`untold`
  // false once every one of them told).
  void noteUntold(uint64_t time, uint64_t duration, bool untold);
  bool untoldBefore(uint64_t time, uint64_t duration) const;
  // The number of the first segment of `window`; 0 for an empty window.
  uint32_t number(const std::string& storage, const std::vector<Segment>& window);
  // How many segments (of `unit` ticks; 0: as long as `before`) are missing between
  // `before` and `after` (see above); 0 when they meet, overlap, belong to two source
  // sessions or the hole is longer than kMaxMissing.
  static uint32_t missingBetween(const Segment& before, const Segment& after, uint64_t unit = 0);
  // The grid, in whole seconds (1 to 60), on which a segment starting at `time` (1/10000 s
  // since the epoch) is number `number`: an ingest that cuts on a grid of its target duration
  // numbers each segment by the grid cell it starts in (transport/resource/segment_grid.h).
  // 0 when no such grid numbers it so (a storage that numbers on its own).
  static uint32_t gridSeconds(uint64_t time, uint32_t number);
  // The segments a hole between two segments stands for, whatever their sessions; 0 when
  // they meet or overlap, kMaxMissing + 1 for any longer hole.
  static uint32_t holeSegments(const Segment& before, const Segment& after, uint64_t unit = 0);

 private:
  // A number players were given, for a segment (or the share of a hole) of `duration` ticks.
  struct Anchor {
    uint32_t number = 0;
    uint64_t duration = 0;
  };
  using Anchors = std::map<uint64_t, Anchor>;  // by start time

  // Whether players were given `number` for a segment that starts elsewhere than `segment`.
  bool givenElsewhereLocked(const Segment& segment, int64_t number) const;
  // The anchor that `segment` starts at, if any: one whose start lies within half of the
  // shorter of the two from the segment's (two storages' copies of one segment start a few
  // ms apart, and storages whose ingests joined the source apart up to half a segment). A
  // segment that follows a shorter one never matches that one: it starts where that one
  // ends, further from its start than half of it.
  Anchors::const_iterator matchLocked(const Segment& segment) const;
  // Whether numbering the window from `first` (its last segment `span` - 1 later) keeps the
  // order of the anchors around it.
  bool fitsLocked(const std::vector<Segment>& window, int64_t first, int64_t span) const;
  // Whether the window keeps the storage's own numbers (see above); `matched` holds the
  // anchor each segment starts at, if any.
  bool ownNumbersHoldLocked(const std::vector<Segment>& window, uint64_t unit, const std::vector<uint32_t>& kept,
                            const std::vector<Anchors::const_iterator>& matched) const;
  // Whether `first`, the storage's number of `head`, lies as far from the anchor `nearest`
  // as the time between them holds segments as short or as long as those players had there.
  bool withinLengthsLocked(Anchors::const_iterator nearest, const Segment& head, int64_t first) const;
  // The anchor nearest to `time`; anchors_ must not be empty.
  Anchors::const_iterator nearestAnchorLocked(uint64_t time) const;
  // The number of `head` from the nearest anchor and the time between them, leaving room for
  // the window's `span` numbers before an anchor after it.
  int64_t nearestEstimateLocked(const Segment& head, int64_t span) const;

  mutable std::mutex mutex_;
  Anchors anchors_;                                   // start time -> number and length
  std::set<uint64_t> unfilled_;                       // starts of segments after such holes
  std::set<uint64_t> untold_;                         // those of them not judged yet (noteUntold)
  std::unordered_map<std::string, int64_t> offsets_;  // storage -> number less its own
};

}  // namespace edgecast::resource
