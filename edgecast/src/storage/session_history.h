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
//
// A window being built asks every storage at once instead (readStoredHistory): the storage
// that serves the resource is enough to answer, and one that does not answer holds it up
// only for a bounded time, once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
  // The segments of the time line scanned (readStoredHistory): start -> duration, both
  // 1/10000 s, the longest any storage told.
  std::map<uint64_t, uint64_t> lengths;
  // Whether the holes of the span read (HistoryQuestion::scanFrom to scanTo) were judged: set
  // only where every storage that may hold media in them told. Where they were not, a hole
  // another storage may fill is left out of `points`, and the span is worth reading again once
  // every storage can tell.
  bool holesTold = false;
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

// The walk of walkSessions on one reader: empty when it does not answer (logged).
std::optional<SessionHistory> walkSessionsOf(StorageReader& reader, const std::string& storageKey, uint16_t track,
                                             uint64_t session, const std::function<bool(uint64_t)>& known);

// The segments of a track one storage holds: start (1/10000 s) -> its duration and the init
// time of its session (0: unknown).
struct StoredSegment {
  uint64_t duration = 0;
  uint64_t session = 0;
};
using StoredTimeline = std::map<uint64_t, StoredSegment>;

// What the reader holds of the track from `from` to `to` (read as findBreaks reads it): empty
// when it does not answer (logged).
std::optional<StoredTimeline> storedTimeline(StorageReader& reader, const std::string& storageKey, uint16_t track,
                                             uint64_t from, uint64_t to);
// The breaks of findBreaks among the timelines of the readers that answered; `holes` as
// there, and false unless every reader answered. `settled`: every storage that may hold media
// there told; otherwise a break that a storage yet to tell may undo is left out (other init
// data where it may hold the media on in one session, a hole too long to fill that it may hold
// media in), to be judged once it tells: only a new session after a hole is told then.
std::vector<uint64_t> breaksAmong(const std::vector<StoredTimeline>& timelines, bool holes, uint32_t fillable,
                                  bool settled = true);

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

// What readStoredHistory asks of each storage: the walk back from `session` (none when it is
// 0) and, when `scanTo` is not 0, the breaks from `scanFrom` to `scanTo` (holes as findBreaks
// tells them, when `holes` is set and every storage answered in time).
struct HistoryQuestion {
  std::string storageKey;
  uint16_t track = 0;
  uint64_t session = 0;
  std::function<bool(uint64_t)> known;
  uint64_t scanFrom = 0;
  uint64_t scanTo = 0;
  bool holes = true;
  uint32_t fillable = 10;
};

// How readStoredHistory runs its reads: `post` runs a job on a thread of its own (each
// reader is read on one), `postAfter` runs one after a delay.
struct HistoryJobs {
  std::function<void(std::function<void()>)> post;
  std::function<void(std::chrono::milliseconds, std::function<void()>)> postAfter;
};

// Asks every reader at once what walkSessions and findBreaks ask, and answers with what they
// told together (`answer`, once; empty: none answered) as soon as the first reader (the one
// that serves the resource, as StorageManager::storagesFor orders them) has told and every
// other one has told too or is not waited for: one that is stalled when asked
// (StorageReader::stalled: it did not answer its last request) is not waited for at all, any
// other one at most `wait` from the asking. Where the first one does not answer, the others
// are waited for (nothing else can tell). A reader that tells after the answer is handed to
// `late`, alone: its sessions and the breaks it tells by itself (new sessions, holes too long
// to be filled), so that later windows count them too.
constexpr std::chrono::milliseconds kOtherStorageWait{500};
void readStoredHistory(const std::vector<std::shared_ptr<StorageReader>>& readers, const HistoryQuestion& question,
                       std::chrono::milliseconds wait, const HistoryJobs& jobs,
                       std::function<void(std::optional<SessionHistory>)> answer,
                       std::function<void(SessionHistory)> late);

}  // namespace edgecast::storage
