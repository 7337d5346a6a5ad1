#pragma once
// Where the source sessions a storage holds began. A new session (the ingest's packager
// restarted: other init data) begins a discontinuity in every playlist that lists segments
// on both sides of it, and a playlist's discontinuity sequence counts those before its
// window. An edge that starts, or that built no playlist of a resource for a while, learns
// here where the session changes before its first window lie, so that it counts them as an
// edge that listed them does.
//
//   std::optional<storage::SessionHistory> history =
//       storage::walkSessions(readers, "cam1", 1, initTime, [](uint64_t s) { return known(s); });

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

}  // namespace edgecast::storage
