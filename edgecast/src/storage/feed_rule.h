#pragma once
// Which storage a live window follows where several storages are fed from one source and
// the feed of the one serving a resource stops (its input stopped while another storage's
// goes on). The rule looks at what the storages hold and at the wall clock only, never at
// when this edge first saw anything, so that edges reading the same storages at about the
// same time decide alike, and an edge started during a stall decides as the others:
//
// - The serving storage's feed may have stopped when the newest segment of its live window
//   ends more than kFeedLagSegments segment durations before the clock. Only then are the
//   other storages asked what they hold: a window whose feed goes on asks nobody else.
// - It has stopped, against another storage that answers, when that storage's newest
//   segment of the same track ends more than kFeedLagSegments segment durations after the
//   serving one's: that storage serves the resource from then on. The way back is the same
//   rule: a storage followed gives the resource back only once its own newest segment ends
//   that far behind another's. A storage whose feed lags by less, or that comes back, takes
//   nothing back: the distance, which both ways must cross, keeps two feeds that go on
//   together from trading the resource.
//
// Times and durations are ticks (1/10000 s); `segment` is the longest segment of the
// serving storage's window.
//
//   if (storage::feedMayHaveStopped(end, segment, now)) ... ask the others ...
//   if (storage::feedWentOnPast(end, otherEnd, segment)) ... follow that one ...

#include <cstdint>
#include <optional>
#include <string_view>

namespace edgecast::storage {

// How many segment durations a feed may lag, behind the clock or another storage's feed.
inline constexpr uint64_t kFeedLagSegments = 2;

// Whether the serving storage's newest segment, ending at `servingEnd`, ends more than
// kFeedLagSegments segments before `now`.
bool feedMayHaveStopped(uint64_t servingEnd, uint64_t segment, uint64_t now);

// Whether another storage whose newest segment ends at `otherEnd` has a feed that went on
// past the serving storage's: it ends more than kFeedLagSegments segments later.
bool feedWentOnPast(uint64_t servingEnd, uint64_t otherEnd, uint64_t segment);

// The rule for one other storage: whether the resource goes to it. `otherEnd` is none when
// that storage was not asked or did not answer (nothing goes to it then).
bool feedGoesTo(uint64_t servingEnd, std::optional<uint64_t> otherEnd, uint64_t segment, uint64_t now);

// Where the newest entry of `track` in a "/time" answer ends; none when the answer cannot
// be read or holds no entry of the track.
std::optional<uint64_t> newestEndOf(std::string_view timeAnswer, uint16_t track);

}  // namespace edgecast::storage
