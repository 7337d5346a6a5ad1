/*
 * Finds or creates playback sessions and keeps what each has been shown. getSession works under
 * the manager's lock, while the returned session guards its own playlist records with a separate
 * mutex, so work on one session does not hold up lookups. Positions are in 1/10000 s, but idle
 * times and the hold in answerNoShorter are in seconds.
 */
#include "edgecast/src/session/session_manager.h"

#include <utility>

#include "common/logger.h"
#include "common/md5.h"

namespace edgecast::session {

std::string SessionUser::Id::toString() const {
  return sessionId + "_" + resource + "_" + std::to_string(time);
}

// For time 5, "a_b" and "c" give "3:a_b1:c5", while "a" and "b_c" give "1:a3:b_c5".
std::string SessionUser::Id::storeKey() const {
  return std::to_string(sessionId.size()) + ":" + sessionId + std::to_string(resource.size()) + ":" + resource +
         std::to_string(time);
}

int64_t SessionUser::getArchivePosition(int64_t now) const {
  const int64_t start = archiveStart.load();
  const int64_t wallClock = archiveStartWallClock.load();
  if (start == 0 || wallClock == 0) return 0;
  // With start 1000000 and wallClock 5000000, a now of 5030000 gives 1030000: three seconds on.
  return now + start - wallClock;
}

void SessionUser::advanceArchivePosition(int64_t position, int64_t now) {
  // Makes the comparison and the move one step, so of two concurrent calls the lesser position
  // cannot overwrite the greater.
  std::lock_guard<std::mutex> lock(mutex);
  if (getArchivePosition(now) < position) setArchiveStart(position, now);
}

uint32_t SessionUser::windowStart(uint64_t playlist) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = windowStarts.find(playlist);
  return it == windowStarts.end() ? 0 : it->second;
}

void SessionUser::raiseWindowStart(uint64_t playlist, uint32_t first) {
  std::lock_guard<std::mutex> lock(mutex);
  uint32_t& start = windowStarts[playlist];
  if (first > start) start = first;
}

std::shared_ptr<const void> SessionUser::answerNoShorter(uint64_t playlist, const std::shared_ptr<const void>& object,
                                                         uint32_t last, int64_t now, unsigned keepSeconds) {
  std::shared_ptr<const void> former;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex);
  Given& newest = given[playlist];
  // With newest.last 120, since 1000 and keepSeconds 10, a window ending at 119 is held back up to
  // second 1010 and accepted from 1011.
  if (newest.object && last < newest.last && now <= newest.since + static_cast<int64_t>(keepSeconds))
    return newest.object;
  // Answering the same last again leaves since alone; otherwise frequent polling would extend the
  // hold without end.
  if (!newest.object || last != newest.last) newest.since = now;
  newest.last = last;
  former = std::exchange(newest.object, object);
  return object;
}

std::string SessionManager::shortKey(const std::string& text) {
  return text.size() <= kMaxSessionIdSize ? text : ::common::md5Hex(text);
}

SessionManager::SessionManager(uint64_t capacity, Clock clock)
    : clock(clock ? std::move(clock) : Clock([] { return static_cast<int64_t>(std::time(nullptr)); })),
      capacity(capacity),
      store(0) {}

std::shared_ptr<SessionUser> SessionManager::getSession(const SessionUser::Id& id) {
  std::lock_guard<std::mutex> lock(mutex);
  const int64_t now = clock();
  // A clock set back makes the unsigned difference huge, so that session goes too.
  store.removeOldestIf([now](const std::string&, const std::shared_ptr<SessionUser>& session) {
    // Exactly 100 seconds idle still keeps the session; 101 drops it.
    return static_cast<uint64_t>(now) - static_cast<uint64_t>(session->getLastAccess()) >
           static_cast<uint64_t>(kIdleSeconds);
  });
  const std::string key = id.storeKey();
  std::shared_ptr<SessionUser> session;
  if (store.get(key, session)) {
    LOG_DEBUG << "Got session: " << id.toString();
  } else {
    // Full: the least recently used sessions make room.
    while (capacity != 0 && store.size() >= capacity) {
      store.removeOldestIf([](const std::string&, const std::shared_ptr<SessionUser>&) { return true; });
      ++droppedSinceLog;
    }
    // The first drop is logged at once. After a line at second 1000, later drops are counted until
    // a creation at 1010 or after reports them together.
    if (droppedSinceLog != 0 && (!lastDroppedLog || now - *lastDroppedLog >= kDroppedLogPeriod)) {
      LOG_WARN << "Session store full (" << capacity << " sessions): dropped the " << droppedSinceLog
               << " least recently used";
      droppedSinceLog = 0;
      lastDroppedLog = now;
    }
    session = std::make_shared<SessionUser>(id);
    store.put(key, session);
    LOG_DEBUG << "Created session: " << id.toString();
  }
  // A new session starts with last access 0, so without this the next call could take it for idle.
  // It runs while the lock is still held.
  session->touch(now);
  return session;
}

}  // namespace edgecast::session
