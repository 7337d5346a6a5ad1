#include "edgecast/src/storage/session_history.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "common/logger.h"
#include "edgecast/src/storage/storage_requests.h"
#include "transport/api/mediainfo_answer.h"
#include "transport/api/time_answer.h"

namespace edgecast::storage {

namespace {

constexpr uint64_t kTicksPerSecond = 10000;

// The init time of the session in force at `time` on the reader: empty when it does not
// answer; 0 when it holds no session there, or answers what tells none.
std::optional<uint64_t> sessionAt(StorageReader& reader, const std::string& storageKey, uint64_t time) {
  std::optional<std::string> answer = reader.getMediaInfo(mediaInfoRequest(storageKey, time));
  if (!answer) return std::nullopt;
  if (answer->empty()) return uint64_t{0};
  api::ReadResult<api::MediaInfoAnswer> read = api::readMediaInfoAnswer(*answer);
  if (!read) {
    LOG_WARN << "Unreadable media information of " << storageKey << " from " << reader.address() << ": "
             << read.error;
    return uint64_t{0};
  }
  return read.value->startTime.value_or(0);
}

// The start of the first segment of `track` whose init time is `session`; 0 when the
// storage answers none near the session's start; empty when it does not answer.
std::optional<uint64_t> firstSegmentOf(StorageReader& reader, const std::string& storageKey, uint16_t track,
                                       uint64_t session) {
  // The storage answers from the segment that holds the time: the newest of the session
  // before, when the new one began later in that second.
  std::optional<std::string> answer =
      reader.getInfo(segmentTimeRequest(storageKey, {track}, session * kTicksPerSecond, 3));
  if (!answer) return std::nullopt;
  api::ReadResult<api::TracksEntries> read = api::readTracksAnswer(*answer);
  if (!read) return std::nullopt;
  auto entries = read.value->find(track);
  if (entries == read.value->end()) return uint64_t{0};
  for (const api::TimeEntry& entry : entries->second) {
    if (entry.initTime && *entry.initTime == session) return entry.syncTime;
  }
  return uint64_t{0};
}

}  // namespace

std::optional<SessionHistory> walkSessions(const std::vector<std::shared_ptr<StorageReader>>& readers,
                                           const std::string& storageKey, uint16_t track, uint64_t session,
                                           const std::function<bool(uint64_t)>& known) {
  if (session == 0) return SessionHistory{};
  std::optional<SessionHistory> history;
  for (const auto& reader : readers) {
    SessionHistory held;
    held.sessions.insert(session);
    bool answered = true;
    uint64_t current = session;
    for (size_t walked = 0; walked < kMaxWalkedSessions; ++walked) {
      // The session in force just before this one began: an earlier one, or this one
      // again when it is the oldest the storage holds.
      std::optional<uint64_t> before = sessionAt(*reader, storageKey, current * kTicksPerSecond - 1);
      if (!before) {
        answered = false;
        break;
      }
      if (*before == 0 || *before >= current) break;
      std::optional<uint64_t> start = firstSegmentOf(*reader, storageKey, track, current);
      if (!start) {
        answered = false;
        break;
      }
      if (*start != 0) held.points.push_back(*start);
      held.sessions.insert(*before);
      if (known(*before)) break;
      current = *before;
    }
    if (!answered) {
      LOG_WARN << "Storage " << reader->address() << " did not tell the source sessions of " << storageKey
               << " before " << session;
      continue;
    }
    if (!history) history.emplace();
    history->points.insert(history->points.end(), held.points.begin(), held.points.end());
    history->sessions.insert(held.sessions.begin(), held.sessions.end());
  }
  return history;
}

namespace {

struct Stored {
  uint64_t duration = 0;
  uint64_t session = 0;
};
using Timeline = std::map<uint64_t, Stored>;  // start -> the segment

// The entries of the track a "/time" read of `span` from `at` answers (the first is the one
// at or before `at`; none when nothing is stored at or before it); empty when the reader
// does not answer.
std::optional<std::vector<api::TimeEntry>> entriesFrom(StorageReader& reader, const std::string& storageKey,
                                                       uint16_t track, uint64_t at, uint64_t span) {
  std::optional<std::string> answer = reader.getInfo(trackTimeRequest(storageKey, track, at, span));
  if (!answer) return std::nullopt;
  std::vector<api::TimeEntry> entries;
  if (answer->empty()) return entries;
  api::ReadResult<api::TracksEntries> read = api::readTracksAnswer(*answer);
  if (!read) return std::nullopt;
  if (auto it = read.value->find(track); it != read.value->end()) entries = std::move(it->second);
  return entries;
}

constexpr uint64_t kFirstEntryPrecision = 1000;  // 0.1 s

// What the reader holds of the track from `from` to `to`: empty when it does not answer.
std::optional<Timeline> timelineOf(StorageReader& reader, const std::string& storageKey, uint16_t track,
                                   uint64_t from, uint64_t to) {
  Timeline held;
  uint64_t at = from;
  std::optional<std::vector<api::TimeEntry>> entries = entriesFrom(reader, storageKey, track, at, kBreakScanSpan);
  if (!entries) return std::nullopt;
  if (entries->empty()) {
    // Nothing stored at or before `from`: the storage holds the track from later on (or not
    // at all). The first time at which something is, within kFirstEntryPrecision.
    uint64_t empty = from, holds = to;
    entries = entriesFrom(reader, storageKey, track, holds, kBreakScanSpan);
    if (!entries) return std::nullopt;
    if (entries->empty()) return held;
    while (holds - empty > kFirstEntryPrecision) {
      const uint64_t middle = empty + (holds - empty) / 2;
      std::optional<std::vector<api::TimeEntry>> probe = entriesFrom(reader, storageKey, track, middle, kBreakScanSpan);
      if (!probe) return std::nullopt;
      if (probe->empty()) {
        empty = middle;
      } else {
        holds = middle;
        entries = std::move(probe);
      }
    }
    at = holds;
  }
  for (size_t asked = 1; asked < kMaxBreakScanRequests; ++asked) {
    for (const api::TimeEntry& entry : *entries)
      if (entry.syncTime <= to) held[entry.syncTime] = Stored{entry.duration, entry.initTime.value_or(0)};
    if (entries->empty()) break;
    const uint64_t last = entries->back().syncTime;
    if (last <= at || last >= to) break;  // no further (the newest segment held), or far enough
    at = last;
    entries = entriesFrom(reader, storageKey, track, at, kBreakScanSpan);
    if (!entries) return std::nullopt;
  }
  return held;
}

// Whether a timeline holds a segment that starts within (after, before).
bool holdsWithin(const Timeline& held, uint64_t after, uint64_t before) {
  if (before <= after + 1) return false;
  const auto it = held.upper_bound(after);
  return it != held.end() && it->first < before;
}

}  // namespace

std::optional<std::vector<uint64_t>> findBreaks(const std::vector<std::shared_ptr<StorageReader>>& readers,
                                                const std::string& storageKey, uint16_t track, uint64_t from,
                                                uint64_t to, bool holes, uint32_t fillable) {
  std::vector<Timeline> timelines;
  for (const auto& reader : readers) {
    std::optional<Timeline> held = timelineOf(*reader, storageKey, track, from, to);
    if (!held) {
      LOG_WARN << "Storage " << reader->address() << " did not tell the segments of " << storageKey << " from " << from;
      continue;
    }
    timelines.push_back(std::move(*held));
  }
  if (timelines.empty()) return std::nullopt;
  if (timelines.size() < readers.size()) holes = false;
  std::vector<uint64_t> breaks;
  for (size_t i = 0; i < timelines.size(); ++i) {
    const Timeline& held = timelines[i];
    if (held.size() < 2) continue;
    for (auto a = held.begin(), b = std::next(a); b != held.end(); a = b++) {
      const uint64_t end = a->first + a->second.duration;
      const uint64_t half = a->second.duration / 2;
      const bool newSession = a->second.session != 0 && b->second.session != 0 && a->second.session != b->second.session;
      const bool jump = b->first > end ? b->first - end > half : end - b->first > half;
      // A hole of more than `fillable` segments is a break wherever it is: no window fills
      // it from another storage.
      const bool longHole = b->first > end && b->first - end > uint64_t{fillable} * a->second.duration;
      if (!newSession && !longHole && (!jump || !holes)) continue;
      // A hole another storage holds a segment in is filled from it: the media goes on.
      const bool filled = !newSession && !longHole && b->first > end && std::any_of(timelines.begin(), timelines.end(), [&](const Timeline& other) {
        return &other != &held && holdsWithin(other, a->first + half, b->first - std::min(half, b->first));
      });
      if (!filled) breaks.push_back(b->first);
    }
  }
  return breaks;
}

}  // namespace edgecast::storage
