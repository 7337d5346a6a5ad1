#include "edgecast/src/storage/session_history.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>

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

std::optional<SessionHistory> walkSessionsOf(StorageReader& reader, const std::string& storageKey, uint16_t track,
                                             uint64_t session, const std::function<bool(uint64_t)>& known) {
  SessionHistory held;
  if (session == 0) return held;
  held.sessions.insert(session);
  uint64_t current = session;
  auto unanswered = [&]() -> std::optional<SessionHistory> {
    LOG_WARN << "Storage " << reader.address() << " did not tell the source sessions of " << storageKey << " before "
             << session;
    return std::nullopt;
  };
  for (size_t walked = 0; walked < kMaxWalkedSessions; ++walked) {
    // The session in force just before this one began: an earlier one, or this one again
    // when it is the oldest the storage holds.
    std::optional<uint64_t> before = sessionAt(reader, storageKey, current * kTicksPerSecond - 1);
    if (!before) return unanswered();
    if (*before == 0 || *before >= current) break;
    std::optional<uint64_t> start = firstSegmentOf(reader, storageKey, track, current);
    if (!start) return unanswered();
    if (*start != 0) held.points.push_back(*start);
    held.sessions.insert(*before);
    if (known(*before)) break;
    current = *before;
  }
  return held;
}

std::optional<SessionHistory> walkSessions(const std::vector<std::shared_ptr<StorageReader>>& readers,
                                           const std::string& storageKey, uint16_t track, uint64_t session,
                                           const std::function<bool(uint64_t)>& known) {
  if (session == 0) return SessionHistory{};
  std::optional<SessionHistory> history;
  for (const auto& reader : readers) {
    std::optional<SessionHistory> held = walkSessionsOf(*reader, storageKey, track, session, known);
    if (!held) continue;
    if (!history) history.emplace();
    history->points.insert(history->points.end(), held->points.begin(), held->points.end());
    history->sessions.insert(held->sessions.begin(), held->sessions.end());
  }
  return history;
}

namespace {

using Timeline = StoredTimeline;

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
std::optional<Timeline> readTimeline(StorageReader& reader, const std::string& storageKey, uint16_t track,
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
      if (entry.syncTime <= to) held[entry.syncTime] = StoredSegment{entry.duration, entry.initTime.value_or(0)};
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

// Whether `held` holds the media at `time` in one session, without a break within `slack`:
// a segment that reaches across it, or two that meet there in one known session.
bool continuesAcross(const Timeline& held, uint64_t time, uint64_t slack) {
  auto after = held.lower_bound(time > slack ? time - slack : 0);
  if (after == held.begin()) return false;
  const auto before = std::prev(after);
  const uint64_t end = before->first + before->second.duration;
  if (end > time + slack) return true;  // cut elsewhere: one segment holds the time
  if (after == held.end() || after->first > time + slack) return false;
  const uint64_t gap = after->first > end ? after->first - end : end - after->first;
  return gap <= slack && before->second.session != 0 && before->second.session == after->second.session;
}

}  // namespace

std::optional<StoredTimeline> storedTimeline(StorageReader& reader, const std::string& storageKey, uint16_t track,
                                             uint64_t from, uint64_t to) {
  std::optional<Timeline> held = readTimeline(reader, storageKey, track, from, to);
  if (!held) LOG_WARN << "Storage " << reader.address() << " did not tell the segments of " << storageKey << " from " << from;
  return held;
}

std::optional<std::vector<uint64_t>> findBreaks(const std::vector<std::shared_ptr<StorageReader>>& readers,
                                                const std::string& storageKey, uint16_t track, uint64_t from,
                                                uint64_t to, bool holes, uint32_t fillable) {
  std::vector<Timeline> timelines;
  for (const auto& reader : readers) {
    std::optional<Timeline> held = storedTimeline(*reader, storageKey, track, from, to);
    if (held) timelines.push_back(std::move(*held));
  }
  if (timelines.empty()) return std::nullopt;
  return breaksAmong(timelines, holes && timelines.size() == readers.size(), fillable);
}

std::vector<uint64_t> breaksAmong(const std::vector<StoredTimeline>& timelines, bool holes, uint32_t fillable,
                                  bool settled) {
  std::vector<uint64_t> breaks;
  for (size_t i = 0; i < timelines.size(); ++i) {
    const Timeline& held = timelines[i];
    if (held.size() < 2) continue;
    for (auto a = held.begin(), b = std::next(a); b != held.end(); a = b++) {
      const uint64_t end = a->first + a->second.duration;
      const uint64_t half = a->second.duration / 2;
      const bool newSession = a->second.session != 0 && b->second.session != 0 && a->second.session != b->second.session;
      const bool jump = b->first > end ? b->first - end > half : end - b->first > half;
      // A hole of more than `fillable` segments is told whoever answers: no window fills it
      // from another storage, so it breaks the windows of the storage that holds it.
      const bool longHole = b->first > end && b->first - end > uint64_t{fillable} * a->second.duration;
      if (!newSession && !longHole && (!jump || !holes)) continue;
      // Not every storage told: it may hold the media on across this one's other init data or
      // its long hole (decided once it tells); a new session after a hole is one whatever it holds.
      if (!settled && !(newSession && jump)) continue;
      // Other init data where another storage that answered holds the media on in one session
      // is this storage's own new session (it was restarted and filed the init data again), not
      // the source's: the windows listed from the other storage had no break there.
      if (newSession && !jump && std::any_of(timelines.begin(), timelines.end(), [&](const Timeline& other) {
            return &other != &held && continuesAcross(other, b->first, half);
          }))
        continue;
      // A hole another storage that answered holds a segment in is no break: a short one is
      // filled from it, and a long one lies where the windows went on from that storage (a
      // storage away, or whose feed stopped, serves no window over it), so the edges that
      // listed it count none there.
      const bool filled = !newSession && b->first > end && std::any_of(timelines.begin(), timelines.end(), [&](const Timeline& other) {
        return &other != &held && holdsWithin(other, a->first + half, b->first - std::min(half, b->first));
      });
      if (!filled) breaks.push_back(b->first);
    }
  }
  return breaks;
}

namespace {

// A `fillable` for breaksAmong under which no hole is too long to fill.
constexpr uint32_t kNoLongHoles = std::numeric_limits<uint32_t>::max();

// What one storage told readStoredHistory.
struct HeldHistory {
  SessionHistory walked;
  std::optional<StoredTimeline> timeline;
};

std::optional<HeldHistory> readHeldHistory(StorageReader& reader, const HistoryQuestion& question) {
  HeldHistory held;
  if (question.session != 0) {
    std::optional<SessionHistory> walked =
        walkSessionsOf(reader, question.storageKey, question.track, question.session, question.known);
    if (!walked) return std::nullopt;
    held.walked = std::move(*walked);
  }
  if (question.scanTo != 0) {
    held.timeline = storedTimeline(reader, question.storageKey, question.track, question.scanFrom, question.scanTo);
    if (!held.timeline) return std::nullopt;
  }
  return held;
}

void addLengths(const StoredTimeline& timeline, std::map<uint64_t, uint64_t>& lengths) {
  for (const auto& [start, segment] : timeline) {
    uint64_t& length = lengths[start];
    length = std::max(length, segment.duration);
  }
}

// What several storages told, together.
SessionHistory together(const std::vector<const HeldHistory*>& told, bool holes, uint32_t fillable, bool settled) {
  SessionHistory history;
  std::vector<StoredTimeline> timelines;
  for (const HeldHistory* held : told) {
    history.points.insert(history.points.end(), held->walked.points.begin(), held->walked.points.end());
    history.sessions.insert(held->walked.sessions.begin(), held->walked.sessions.end());
    if (held->timeline) {
      timelines.push_back(*held->timeline);
      addLengths(*held->timeline, history.lengths);
    }
  }
  std::vector<uint64_t> breaks = breaksAmong(timelines, holes, fillable, settled);
  history.points.insert(history.points.end(), breaks.begin(), breaks.end());
  history.holesTold = holes && settled;
  return history;
}

// The reads of one readStoredHistory call, shared by its jobs.
class HistoryRead : public std::enable_shared_from_this<HistoryRead> {
 public:
  HistoryRead(std::vector<std::shared_ptr<StorageReader>> readers, HistoryQuestion question,
              std::function<void(std::optional<SessionHistory>)> answer, std::function<void(SessionHistory)> late)
      : readers_(std::move(readers)),
        question_(std::move(question)),
        answer_(std::move(answer)),
        late_(std::move(late)),
        told_(readers_.size()),
        done_(readers_.size(), false),
        stalled_(readers_.size(), false) {
    for (size_t i = 0; i < readers_.size(); ++i) stalled_[i] = readers_[i]->stalled();
  }

  void start(std::chrono::milliseconds wait, const HistoryJobs& jobs) {
    auto self = shared_from_this();
    for (size_t i = 0; i < readers_.size(); ++i) {
      jobs.post([self, i] {
        std::optional<HeldHistory> held;
        try {
          held = readHeldHistory(*self->readers_[i], self->question_);
        } catch (const std::exception& e) {
          LOG_ERROR << "Reading the stored time line of " << self->question_.storageKey << " failed: " << e.what();
        }
        self->told(i, std::move(held));
      });
    }
    if (readers_.size() > 1) jobs.postAfter(wait, [self] { self->expire(); });
  }

 private:
  void told(size_t i, std::optional<HeldHistory> held) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_[i] = true;
    if (answered_) {
      // A storage that failed after the answer tells nothing: what was left for it (a long
      // hole, another storage's own init data) is judged by the read made again once every
      // storage that may hold media there tells (SessionHistory::holesTold).
      if (!held || !late_) return;
      // What it tells is judged beside every storage that told before it; settled once every
      // storage has told.
      std::vector<StoredTimeline> beside;
      if (held->timeline) beside.push_back(*held->timeline);
      for (const HeldHistory& other : inTime_)
        if (other.timeline) beside.push_back(*other.timeline);
      const bool settled = inTime_.size() + 1 == readers_.size();
      inTime_.push_back(*held);
      lock.unlock();
      {
        LOG_INFO << "Storage " << readers_[i]->address() << " told the stored time line of " << question_.storageKey
                 << " after the window was counted";
        // Judged beside what the others told in time: a hole of this storage that another
        // one holds media in (its feed stalled while the edges went on from the other) is
        // no break, as it was none to the edges that listed those windows; nor is a long
        // hole of the others (left for now, see answerIfReady) that it holds media in. The
        // breaks counted already are told again (they count once).
        SessionHistory alone = held->walked;
        if (held->timeline) {
          alone.points = breaksAmong(beside, false, question_.fillable, settled);
          alone.points.insert(alone.points.end(), held->walked.points.begin(), held->walked.points.end());
          addLengths(*held->timeline, alone.lengths);
        }
        late_(std::move(alone));
      }
      return;
    }
    told_[i] = std::move(held);
    answerIfReady(lock);
  }

  void expire() {
    std::unique_lock<std::mutex> lock(mutex_);
    expired_ = true;
    answerIfReady(lock);
  }

  // Answers once what has been told is enough (see readStoredHistory); unlocks.
  void answerIfReady(std::unique_lock<std::mutex>& lock) {
    if (answered_) return;
    bool all = true, some = false;
    for (size_t i = 0; i < readers_.size(); ++i) {
      if (done_[i]) {
        some = some || told_[i].has_value();
        continue;
      }
      all = false;
      // The serving storage is waited for unless it did not answer before; another one
      // while it may still answer in time.
      const bool waited = !stalled_[i] && (i == 0 || !expired_);
      if (waited) return;
    }
    if (!all && !some) return;  // nothing told yet: the rest is all there is
    answered_ = true;
    const bool pending = !all;
    std::optional<SessionHistory> history;
    if (some) {
      std::vector<const HeldHistory*> told;
      bool every = true;
      for (size_t i = 0; i < readers_.size(); ++i) {
        if (told_[i]) {
          told.push_back(&*told_[i]);
        } else {
          every = false;
          if (!done_[i])
            LOG_WARN << "Storage " << readers_[i]->address() << " is not waited for to tell the stored time line of "
                     << question_.storageKey;
        }
      }
      // A hole too long to fill is told whoever answers, but not while a storage that may
      // still tell is read: it may hold media there (the edges went on from it while this
      // one's feed stalled), and it is judged with what that one tells (see told()).
      history = together(told, question_.holes && every, pending ? kNoLongHoles : question_.fillable, every);
    }
    for (std::optional<HeldHistory>& held : told_)
      if (held) inTime_.push_back(std::move(*held));
    told_.clear();
    told_.resize(readers_.size());
    lock.unlock();
    answer_(std::move(history));
  }

  const std::vector<std::shared_ptr<StorageReader>> readers_;
  const HistoryQuestion question_;
  const std::function<void(std::optional<SessionHistory>)> answer_;
  const std::function<void(SessionHistory)> late_;
  std::mutex mutex_;
  std::vector<std::optional<HeldHistory>> told_;
  std::vector<HeldHistory> inTime_;  // what was told, once the answer is given (late ones added)
  std::vector<bool> done_;
  std::vector<bool> stalled_;  // when asked
  bool expired_ = false;
  bool answered_ = false;
};

}  // namespace

void readStoredHistory(const std::vector<std::shared_ptr<StorageReader>>& readers, const HistoryQuestion& question,
                       std::chrono::milliseconds wait, const HistoryJobs& jobs,
                       std::function<void(std::optional<SessionHistory>)> answer,
                       std::function<void(SessionHistory)> late) {
  if (readers.empty()) return answer(std::nullopt);
  auto read = std::make_shared<HistoryRead>(readers, question, std::move(answer), std::move(late));
  read->start(wait, jobs);
}

}  // namespace edgecast::storage
