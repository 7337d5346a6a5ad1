#pragma once
// Client sessions for time-shifted playback: per player session, resource and requested
// archive time, the wall-clock moment at which archive playback began, so that later
// requests continue at the position real time has carried playback to.
//
//   auto session = manager->getSession(session::SessionUser::Id(sid, "cam1", time));
//   if (session->getArchiveStartWallClock() == 0) session->setArchiveStart(time, now);
//   else position = session->getArchivePosition(now);
//
// A session not looked up for more than 100 s is dropped lazily: each getSession tests
// the least recently used session and drops it when it is idle, at most one per call.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/cache/lru_cache.h"

namespace edgecast::session {

class SessionUser {
 public:
  class Id {
   public:
    Id(std::string sessionId, std::string resource, uint64_t time)
        : sessionId(std::move(sessionId)), resource(std::move(resource)), time(time) {}
    // "sid_res_time", for the log.
    std::string toString() const;
    // The store key: each text preceded by its length, so two different triples never
    // share a key (unlike the text form, where "a_b"/"c" and "a"/"b_c" meet).
    std::string storeKey() const;

    std::string sessionId;
    std::string resource;
    uint64_t time;  // 1/10000 s
  };

  explicit SessionUser(Id id) : id(std::move(id)) {}
  SessionUser(const SessionUser&) = delete;
  SessionUser& operator=(const SessionUser&) = delete;

  const Id& getId() const { return id; }
  // Last access = now (seconds since 1970).
  void touch() { touch(static_cast<int64_t>(std::time(nullptr))); }
  void touch(int64_t now) { lastAccess.store(now); }
  int64_t getLastAccess() const { return lastAccess.load(); }
  // Archive position and wall clock at which playback began, both 1/10000 s.
  void setArchiveStart(int64_t position, int64_t wallClock) {
    archiveStart.store(position);
    archiveStartWallClock.store(wallClock);
  }
  // now + archive start - archive start wall clock; 0 while either is unset.
  int64_t getArchivePosition(int64_t now) const;
  int64_t getArchiveStartWallClock() const { return archiveStartWallClock.load(); }
  // Moves the position on to `position` (1/10000 s) at `now` when it lies behind it: the
  // media the session was at has a gap there, and playback goes on at what follows it.
  // Never moves the position back.
  void advanceArchivePosition(int64_t position, int64_t now);
  // The first media sequence the session's windows of playlist `playlist` start at no
  // earlier than (0: none yet): a window never goes back (RFC 8216 6.2.1).
  uint32_t windowStart(uint64_t playlist) const;
  // Records `first` as the start of the last window of `playlist` when it is later.
  void raiseWindowStart(uint64_t playlist, uint32_t first);
  // What a window of `playlist` (its newest media sequence `last`, the playlist `object`)
  // about to be answered to the session at `now` (seconds) answers: itself, or the one
  // answered before where it would end before that one (a storage that lists its newest
  // segment and then does not for a moment): a window that reached the live edge never loses
  // a segment it listed. The one answered before stands for `keepSeconds` from when it became
  // the newest (as MediaResource::answerNoOlder's live window does): a stream that really
  // ends lower (a storage wiped and filled again) is answered once that has passed.
  std::shared_ptr<const void> answerNoShorter(uint64_t playlist, const std::shared_ptr<const void>& object,
                                              uint32_t last, int64_t now, unsigned keepSeconds);
  // How far past the session's position its first MPD window reached (1/10000 s): the first
  // call settles it, later calls get the settled value back.
  int64_t settleWindowLead(int64_t lead) {
    int64_t unset = -1;
    windowLead.compare_exchange_strong(unset, lead);
    return windowLead.load();
  }

 private:
  const Id id;
  std::atomic<int64_t> lastAccess{0};
  std::atomic<int64_t> archiveStart{0};
  std::atomic<int64_t> archiveStartWallClock{0};
  std::atomic<int64_t> windowLead{-1};
  mutable std::mutex mutex;  // the moves of the position and the window starts
  std::map<uint64_t, uint32_t> windowStarts;
  struct Given {
    uint32_t last = 0;
    int64_t since = 0;  // seconds: when `last` became the newest
    std::shared_ptr<const void> object;
  };
  std::map<uint64_t, Given> given;  // answerNoShorter's, by playlist
};

class SessionManager {
 public:
  using Clock = std::function<int64_t()>;  // seconds since 1970
  static constexpr int64_t kIdleSeconds = 100;
  // Keys come from clients; the store never holds more than this many sessions (the
  // least recently used one goes first, and how many went is logged).
  static constexpr uint64_t kDefaultCapacity = 100000;
  // The longest session id a player may name; the HTTP front refuses longer ones.
  static constexpr size_t kMaxSessionIdSize = 64;
  // A session id made from other text (a token, the client with its User-Agent): the text
  // itself when it is at most kMaxSessionIdSize bytes, else its MD5 in hexadecimal.
  static std::string shortKey(const std::string& text);

  explicit SessionManager(uint64_t capacity = kDefaultCapacity, Clock clock = {});

  // The session of `id`, created when needed; never empty. The expiry test, the lookup
  // and the creation run under one lock, so two concurrent misses make one session.
  std::shared_ptr<SessionUser> getSession(const SessionUser::Id& id);
  uint64_t size() const { return store.size(); }
  // The manager's clock: archive positions of its sessions are measured on it.
  int64_t now() const { return clock(); }

 private:
  Clock clock;
  std::mutex mutex;
  const uint64_t capacity;
  // The store never evicts by itself (capacity 0): getSession drops the oldest sessions.
  ::cache::LruCache<std::string, std::shared_ptr<SessionUser>> store;
  // Sessions dropped because the store was full, not yet logged, and when that was last
  // logged (clock seconds): at most one line per kDroppedLogPeriod.
  static constexpr int64_t kDroppedLogPeriod = 10;
  uint64_t droppedSinceLog = 0;
  std::optional<int64_t> lastDroppedLog;
};

}  // namespace edgecast::session
