#include "edgecast/src/storage/session_history.h"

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

}  // namespace edgecast::storage
