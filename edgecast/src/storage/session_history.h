#pragma once
// Where the media the storages hold does not continue, before a window an edge is about to
// list: a playlist's discontinuity sequence counts those before its window. A new source
// session (the ingest's packager restarted: other init data) begins one wherever it lies; a
// hole in the time line that no storage fills begins one too. An edge that starts, or that
// built no playlist of a resource for a while, learns them here, so that it counts them as
// an edge that listed them does.
//
//   std::optional<storage::SessionHistory> history =
//       storage::walkSessions(readers, "cam1", 1, initTime, [](uint64_t s) { return known(s); });
//   std::optional<std::vector<uint64_t>> breaks = storage::findBreaks(readers, "cam1", 1, from, to);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "edgecast/src/storage/storage_reader.h"

namespace edgecast::storage {

struct SessionHistory {
  // The start (1/10000 s) of the first segment of the track in each session walked back
  // over, but the oldest one a storage holds (nothing before it there to break from).
  std::vector<uint64_t> points;
  // The init times (whole seconds, as the storage names init data) of the sessions walked
  // over, the oldest included.
  std::set<uint64_t> sessions;
};

// Walks back from the session whose init time is `session` through the sessions each of
// `readers` holds: "/mediainfo" tells the session in force just before one began, "/time"
// the first segment of `track` in it. A reader's walk ends at a session `known` tells, or
// at the oldest one it holds. Every reader that answers adds what it holds (a storage that
// began later holds fewer sessions). Empty optional: no reader answered.
std::optional<SessionHistory> walkSessions(const std::vector<std::shared_ptr<StorageReader>>& readers,
                                           const std::string& storageKey, uint16_t track, uint64_t session,
                                           const std::function<bool(uint64_t)>& known);

// The most sessions one reader's walk goes back over.
constexpr size_t kMaxWalkedSessions = 4096;

// Where the segments of `track` that the readers hold from `from` to `to` (1/10000 s) do not
// continue: the start of each segment that follows a hole no reader holds a segment in (its
// start more than half the segment before it away from that one's end, either way), or
// that begins another source session; up to and including the segment at `to`. Each reader
// is read in spans of kBreakScanSpan, at most kMaxBreakScanRequests of them (and, where it
// holds nothing at `from`, a search for where its segments begin). Empty optional: no reader
// answered.
// A hole that windows may fill from another storage (up to `fillable` segments long) is told
// only when `holes` is set and every reader answered: a reader that holds what fills it may
// be the one that did not (a storage down, or not listed while it is), and a hole counted
// where the windows of other edges were filled would set this edge's count apart from
// theirs for good. A longer hole is told whoever answers.
std::optional<std::vector<uint64_t>> findBreaks(const std::vector<std::shared_ptr<StorageReader>>& readers,
                                                const std::string& storageKey, uint16_t track, uint64_t from,
                                                uint64_t to, bool holes = true, uint32_t fillable = 10);
constexpr uint64_t kBreakScanSpan = 10 * 60 * 10000;
constexpr size_t kMaxBreakScanRequests = 64;

}  // namespace edgecast::storage
