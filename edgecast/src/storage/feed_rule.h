#pragma once
// Which storage a live window follows where several storages are fed from one source and
// the feed of the one serving a resource stops (its input stopped while another storage's
// goes on). The rule looks at what the storages hold and at the wall clock, and at how far
// behind the clock the serving feed ordinarily runs, never at when this edge first saw
// anything, so that edges reading the same storages at about the same time decide alike,
// and an edge started during a stall decides as the others:
//
// - A feed runs behind the clock by its ordinary lag (the source's times, the ingest's cut
//   and push, the storage's release of its newest segment), and by up to one segment more
//   between two segments. FeedLag learns the ordinary lag: the least lag at which a newest
//   segment was first seen, over the last kLagSamples segments (none seen yet: no lag).
// - The serving storage's feed is late when the newest segment of its live window ends more
//   than kFeedLagSegments segment durations past its ordinary lag before the clock. Only then
//   are the other storages asked what they hold: a window whose feed goes on asks nobody.
// - It has stopped, against another storage that answers, when that storage's newest
//   segment of the same track ends more than kFeedLagSegments segment durations after the
//   serving one's, counting only entries that begin by the clock (no source has media from
//   the future: such entries come from a storage whose clock or data went wrong), and that
//   storage serves that segment's bytes: it serves the resource from then on.
// - The storage left that way takes the resource back once its own feed is no longer late
//   (by the ordinary lag it had) and it serves its newest segment: a standby that claims
//   newer media keeps nothing once the first storage's feed resumes.
// - No switch is made within kSwitchHoldSegments segment durations of the last one, so a
//   storage whose answers flip cannot move the resource to and fro.
//
// Times and durations are ticks (1/10000 s); `segment` is the longest segment of the
// serving storage's window.
//
//   lag.observe(end, now);
//   if (storage::feedLate(end, segment, now, lag.ordinary())) ... ask the others ...
//   if (storage::feedGoesTo(end, otherEnd, segment, now, lag.ordinary())) ... follow that one ...

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

namespace edgecast::storage {

// How many segment durations a feed may lag, behind its ordinary lag or another storage's feed.
inline constexpr uint64_t kFeedLagSegments = 2;
// How many segment durations a resource stays where the rule put it.
inline constexpr uint64_t kSwitchHoldSegments = 4;

// How far behind the clock one storage's feed of a resource ordinarily runs.
class FeedLag {
 public:
  static constexpr size_t kLagSamples = 16;
  // A window of the feed whose newest segment ends at `end` was read at `now`. A newest
  // segment that is new since the last read is a sample of the lag (its first sight).
  void observe(uint64_t end, uint64_t now);
  // The least sample kept; 0 without one.
  uint64_t ordinary() const;

 private:
  uint64_t lastEnd_ = 0;
  std::deque<uint64_t> samples_;
};

// Whether the feed whose newest segment ends at `end` ends more than kFeedLagSegments
// segments past `ordinaryLag` before `now`.
bool feedLate(uint64_t end, uint64_t segment, uint64_t now, uint64_t ordinaryLag = 0);

// Whether another storage whose newest segment ends at `otherEnd` has a feed that went on
// past the serving storage's: it ends more than kFeedLagSegments segments later.
bool feedWentOnPast(uint64_t servingEnd, uint64_t otherEnd, uint64_t segment);

// The rule for one other storage: whether the resource goes to it (its bytes served). `otherEnd`
// is none when that storage was not asked or did not answer (nothing goes to it then).
bool feedGoesTo(uint64_t servingEnd, std::optional<uint64_t> otherEnd, uint64_t segment, uint64_t now,
                uint64_t ordinaryLag = 0);

// Whether a switch may be made `since` ticks after the last one (none: there was none).
bool switchAllowed(std::optional<uint64_t> since, uint64_t segment);

// The newest entry of `track` in a "/time" answer that begins by `now`: its start and end;
// none when the answer cannot be read or holds no such entry.
struct NewestEntry {
  uint64_t start = 0;
  uint64_t end = 0;
};
std::optional<NewestEntry> newestEntryOf(std::string_view timeAnswer, uint16_t track, uint64_t now = UINT64_MAX);
// Where that entry ends.
std::optional<uint64_t> newestEndOf(std::string_view timeAnswer, uint16_t track, uint64_t now = UINT64_MAX);

}  // namespace edgecast::storage
