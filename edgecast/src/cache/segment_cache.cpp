#include "edgecast/src/cache/segment_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>
#include <string>
#include <utility>

#include "common/cache/lru_cache.h"
#include "common/concurrency/named_thread.h"
#include "common/logger.h"
#include "edgecast/src/cache/cache_support.h"
#include "edgecast/src/common/worker_pool.h"
#include "edgecast/src/resource/resource_entry.h"
#include "edgecast/src/resource/sequence_map.h"
#include "edgecast/src/storage/feed_rule.h"
#include "edgecast/src/storage/storage_requests.h"
#include "transport/api/time_answer.h"
#include "transport/resource/segment_grid.h"
#include "transport/resource/time_units.h"

namespace edgecast::cache {

namespace {

using BinaryType = manifest::SegmentRecord::BinaryType;

constexpr uint64_t kOneHit = uint64_t{1} << 32;
constexpr uint64_t kOneMiss = 1;
// What a cached record weighs besides its outputs (its entries and the LRU's bookkeeping).
constexpr uint64_t kRecordOverhead = 1024;

// The time to ask a segment's bytes at: the one asked for, or the record's start where the
// record begins after it (a segment named by another storage's slightly earlier start, see
// requestSegments), since the storage answers the segment that holds the time.
uint64_t dataTime(const manifest::SegmentRecord* record, const std::list<uint32_t>& trackIds, uint64_t time) {
  if (!record || time == 0 || trackIds.empty()) return time;
  const auto main = static_cast<uint16_t>(trackIds.front());
  return record->hasTrack(main) != 0 ? std::max(time, record->getTime(main, 0)) : time;
}

// How far beyond the main track's span the other tracks' fragments are fetched.
constexpr uint64_t kSpanMargin = 5000;

// Runs every job at once and gives their results in order: the first on the calling thread,
// each other one on a thread of its own. A storage's reads of one segment that do not wait
// for one another (its tracks' bytes) then take about one of its answer times together,
// not one each: from a storage that answers late, a segment of several tracks would
// otherwise come after a player stopped waiting for it. Each job ends by itself (a storage
// request is bounded by its time-out), and all have ended when this returns.
template <typename T>
std::vector<T> together(std::vector<std::function<T()>> jobs) {
  std::vector<T> results(jobs.size());
  if (jobs.empty()) return results;
  std::vector<std::future<T>> others;
  others.reserve(jobs.size() - 1);
  for (size_t i = 1; i < jobs.size(); ++i) {
    others.push_back(std::async(std::launch::async, [job = std::move(jobs[i])] {
      concurrency::nameThisThread("p_seg_track");
      return job();
    }));
  }
  results[0] = jobs[0]();
  for (size_t i = 0; i < others.size(); ++i) results[i + 1] = others[i].get();
  return results;
}

}  // namespace

std::string SegmentCache::makeMetadataKey(const std::string& name, const std::list<uint32_t>& trackIds,
                                          uint64_t time) {
  std::string key = name + "__";
  for (uint32_t id : trackIds) key += std::to_string(id) + "_";
  return key + "_" + std::to_string(time);
}

namespace {

using Readers = std::vector<std::shared_ptr<storage::StorageReader>>;

// The main track's start and end of a record; (0, 0) without one.
std::pair<uint64_t, uint64_t> spanOf(const manifest::SegmentRecord& record) {
  const uint16_t main = record.getMainTrackId();
  if (record.hasTrack(main) == 0) return {0, 0};
  const uint64_t start = record.getTime(main, 0);
  return {start, start + record.getDurationTicks(main)};
}

// Whether the record's main track starts within half its duration after `time` (the time
// of a segment named by another storage's slightly earlier start).
bool startsNear(const manifest::SegmentRecord& record, uint16_t main, uint64_t time) {
  if (record.hasTrack(main) == 0) return false;
  const auto [start, end] = spanOf(record);
  return start >= time && start - time <= (end - start) / 2;
}

// The readers with the one the record's entries came from first: the bytes asked for are
// those its entries describe.
Readers sourceFirst(Readers readers, const manifest::SegmentRecord* record) {
  if (record == nullptr || record->getSource().empty()) return readers;
  std::stable_partition(readers.begin(), readers.end(),
                        [&](const auto& reader) { return reader->address() == record->getSource(); });
  return readers;
}

// Two storages' copies of one segment fed alike start and end within this of each other.
constexpr uint64_t kCopyTolerance = 2 * ::resource::kGridTolerance;

// Whether a segment (its main track's span and the storage's number) is shorter than the
// cell of the grid that numbers it (resource::SequenceMap::gridSeconds): an ingest cuts a
// segment at the first key frame of the next cell, so a segment of a key frame interval that
// divides the cell is one cell long unless its ingest lost the input within it (the segment
// is cut short, or begins late in its cell where the input came back). Another storage whose
// ingest got the whole cell may hold it whole. False where no grid numbers the segment.
bool shortOfItsCell(uint64_t start, uint64_t end, uint32_t number) {
  const uint32_t grid = resource::SequenceMap::gridSeconds(start, number);
  return grid != 0 && end + kCopyTolerance < start + ::resource::secondsToTicks(grid);
}

// The main track's span of each of the storage's sequences in `entries` (its number -> start,
// end).
std::map<uint32_t, std::pair<uint64_t, uint64_t>> spansOf(const std::vector<resource::ResourceEntry>& entries) {
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> spans;
  for (const resource::ResourceEntry& entry : entries) {
    auto [span, added] = spans.try_emplace(entry.sequence, entry.syncTime, entry.syncTime + entry.duration);
    span->second.first = std::min(span->second.first, entry.syncTime);
    span->second.second = std::max(span->second.second, entry.syncTime + entry.duration);
  }
  return spans;
}

// A "/time" answer without the entries that begin past `now`; none when it does not read.
std::optional<std::string> withoutEntriesPast(const std::string& answer, uint64_t now) {
  api::ReadResult<api::TracksEntries> read = api::readTracksAnswer(answer);
  if (!read) return std::nullopt;
  for (auto& [id, entries] : *read.value)
    std::erase_if(entries, [now](const api::TimeEntry& entry) { return entry.syncTime > now; });
  return api::writeTracksAnswer(*read.value);
}

}  // namespace

struct SegmentCache::State {
  std::shared_ptr<storage::StorageManager> storages;
  std::shared_ptr<statistics::StatisticsApi> statistics;
  ::cache::LruCache<std::string, Record> lru;
  // Hits in the upper 32 bits, misses in the lower: one exchange reads and resets both.
  std::atomic<uint64_t> lookups{0};
  std::weak_ptr<State> self;  // for the growth hooks of the records held
  // Segments whose data a job is fetching (key and output type), with the requests that
  // came for the same output meanwhile: those wait for that job instead of asking the
  // storage and building the segment again, which at the live edge is what most viewers
  // of a new segment would otherwise do at the same moment.
  std::mutex flightsMutex;
  std::unordered_map<std::string, std::vector<std::function<void()>>> flights;
  // Init fetches under way (storage key, track and time), with every request that waits
  // for each.
  std::mutex initFlightsMutex;
  std::unordered_map<std::string, std::vector<InitCallback>> initFlights;

  State(std::shared_ptr<storage::StorageManager> storages, std::shared_ptr<statistics::StatisticsApi> statistics,
        uint64_t capacity)
      : storages(std::move(storages)), statistics(std::move(statistics)), lru(capacity) {}

  // Puts a record into the LRU, weighed by the bytes of its outputs, and has it weighed
  // again whenever an output is stored into it.
  void keep(const std::string& key, const Record& record) {
    std::weak_ptr<State> weak = self;
    record->setGrowthHook([weak, key](const manifest::SegmentRecord& grown) {
      if (auto state = weak.lock()) {
        state->lru.reweigh(key, grown.binaryBytes() + kRecordOverhead,
                           [&grown](const Record& held) { return held.get() == &grown; });
      }
    });
    lru.put(key, record, record->binaryBytes() + kRecordOverhead);
  }

  // A cached record that keeps the output of `type`, for an answer on the caller's thread
  // without a hop to the pool: the common case of many viewers asking for the same
  // segment. Only a record found here counts as a lookup; otherwise the job's lookup counts.
  Record keptOutput(const std::string& name, BinaryType type, const std::list<uint32_t>& trackIds, uint64_t time) {
    if (time == 0 || type == BinaryType::WebVtt) return nullptr;
    Record record;
    if (!lru.get(makeMetadataKey(name, trackIds, time), record) || !record || !record->getBinary(type)) return nullptr;
    lookups.fetch_add(kOneHit);
    LOG_DEBUG << "Binary found in cache for type: " << static_cast<int>(type);
    return record;
  }

  // A record of a past time; live positions move on, so time 0 never reads the LRU.
  Record lookup(const std::string& key) {
    Record record;
    if (lru.get(key, record)) {
      lookups.fetch_add(kOneHit);
      return record;
    }
    lookups.fetch_add(kOneMiss);
    return nullptr;
  }

  // Starts the flight of `key`, or joins the one under way: true when the caller leads it
  // (and must land it), false when `resume` was kept to run when the leader lands.
  bool takeOff(const std::string& key, std::function<void()> resume) {
    std::lock_guard<std::mutex> lock(flightsMutex);
    auto [it, leads] = flights.try_emplace(key);
    if (!leads) it->second.push_back(std::move(resume));
    return leads;
  }

  // Ends the flight of `key`: the requests that joined it run again, after the leader's
  // answer, so they find the output the leader kept (or, when none was kept, fetch their
  // own as before).
  void land(const std::string& key) {
    std::vector<std::function<void()>> joined;
    {
      std::lock_guard<std::mutex> lock(flightsMutex);
      auto it = flights.find(key);
      if (it == flights.end()) return;
      joined = std::move(it->second);
      flights.erase(it);
    }
    for (auto& resume : joined) {
      try {
        resume();
      } catch (const std::exception& e) {
        LOG_ERROR << "Segment request that waited for another one failed: " << e.what();
      }
    }
  }

  // The records of a "/time" answer of `storage`, numbered as the resource's players
  // number them; empty when the answer holds none. `keepHole` says which holes keep their
  // numbers (resource::SequenceMap::numbers; every hole without one).
  // Entries that begin too far past this server's clock are left out (see dropAhead); `ahead`,
  // when given, counts them.
  // `fuller`, when given, takes segments the storage holds short from other storages before
  // they are numbered (takeFullerCopies) and answers the storage of each one taken.
  using Fuller = std::function<std::map<uint32_t, std::string>(resource::TrackEntries&)>;
  Records recordsOf(resource::MediaResource& resource, const std::string& storage,
                    const std::list<uint32_t>& trackIds, const std::string& answer,
                    const resource::SequenceMap::KeepHole& keepHole, size_t* ahead = nullptr,
                    const Fuller& fuller = {}, bool sideBefore = false);
  // "/time" answers of the storages other than the serving one, by reader and body, asked
  // once for one window: the hole rule below and fillHoles share them. Each is asked through
  // the storages' bounded ask (storage::StorageAsks): the window waits for them at most
  // kWait from its first such question (not at all for a storage that does not answer), and
  // one told later is used by a later window.
  struct Asked {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::map<std::pair<size_t, std::string>, std::optional<std::string>> answers;
    // The window's deadline, set by its first question.
    std::chrono::steady_clock::time_point until() {
      if (!deadline) deadline = std::chrono::steady_clock::now() + storage::StorageAsks::kWait;
      return *deadline;
    }
  };
  std::optional<std::string> askOnce(const std::string& storageKey, const Readers& readers, size_t i,
                                     const std::string& body, Asked& asked);
  // Per live window (resource name and main track), the start each number was answered with
  // (the newest kMaxListedNumbers numbers).
  static constexpr size_t kMaxListedNumbers = 512;
  std::mutex listedMutex;
  std::unordered_map<std::string, std::map<uint32_t, uint64_t>> listed;
  // A live window answers no number under another URI (a segment file is named by its start)
  // than it answered before: a storage whose copy of a segment starts elsewhere (its clock
  // runs apart) would give one number two segment files. The records up to the last one
  // whose number was answered with a start more than kCopyTolerance away are left out (the
  // window begins after them); the starts of the rest are noted. False when none is left.
  bool oneStartPerNumber(const std::string& name, Records& records);
  // Which of the segments of `track` that start at `starts` the storage of `reader` answered
  // the bytes of ("/data", through the storages' bounded ask: all asked at once, waited for
  // until `deadline`; bytes answered count for a minute, anything else is asked again after
  // a second). A segment is listed from another storage than the one serving its resource
  // (what fills a hole, a fuller copy, the window of a storage the stall rule followed) only
  // once that storage answered its bytes: a storage may list media it cannot serve (yet).
  std::vector<bool> servedBy(const std::shared_ptr<storage::StorageReader>& reader, const std::string& storageKey,
                             uint16_t track, const std::vector<uint64_t>& starts,
                             std::chrono::steady_clock::time_point deadline);
  // Of a window read from a storage other than the one serving (see servedBy), the run of
  // segments whose bytes it answered that ends at the newest such one; empty when none.
  Records servedRun(const std::shared_ptr<storage::StorageReader>& reader, const std::string& storageKey,
                    uint16_t track, Records records, std::chrono::steady_clock::time_point deadline);
  // The hole rule of a window read from `readers[served]`: a hole keeps its numbers when
  // another storage that lists the resource holds a segment in it, or (a hole the grid does
  // not number) does not answer (it may hold one once it does); when every other one
  // answered without it (or there is none), nothing can fill it and the segments after it
  // number on, since players stall on gap entries they start at. A hole the grid numbers
  // keeps its numbers anyway, and is listed with gap entries only where another storage is
  // known to hold a segment in it.
  // A hole the grid numbers that a storage may fill which has not told (in time) is noted in
  // `numbers` (resource::SequenceMap::noteUntold): nothing is decided of it until that one tells.
  resource::SequenceMap::KeepHole holeRule(const std::string& storageKey, const std::list<uint32_t>& trackIds,
                                           const Readers& readers, size_t served, Asked& asked,
                                           resource::SequenceMap* numbers);
  // Takes out of `tracks` the entries that begin more than a few segment durations past this
  // server's clock: no source has media from the future, so they come from a storage whose
  // clock or data went wrong, and listing them would number segments no storage can answer
  // and hold the live window there. A Warning names the storage, at most once a minute per
  // storage and resource. Answers how many were taken out.
  size_t dropAhead(const resource::MediaResource& resource, const std::string& storage,
                   resource::TrackEntries& tracks);
  std::mutex aheadMutex;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> aheadWarned;
  // `exact`: the segment asked for by its start (a segment file); a storage whose answer
  // begins elsewhere lacks it, and when none holds it there is none. Otherwise such an
  // answer is taken when no storage holds the time. `takenBack`: a live window read again
  // from the storage that has just taken the resource back (followNewestFeed). `sideBefore`:
  // see getSegmentsForTime.
  std::optional<Records> requestSegments(const std::shared_ptr<resource::MediaResource>& resource,
                                         const std::list<uint32_t>& trackIds, uint64_t time, uint32_t count,
                                         bool exact = false, bool takenBack = false, bool sideBefore = false);
  // Fills the holes of a window read from `readers[served]` (numbers left out between two
  // records) with the segments another storage that answers holds there.
  void fillHoles(resource::MediaResource& resource, const std::list<uint32_t>& trackIds, const Readers& readers,
                 size_t served, Records& records, Asked& asked);
  // The segments of a "/time" answer of `readers[served]` (`tracks`) that its storage holds
  // short of their cell (shortOfItsCell) are taken from another storage that answers and
  // holds more of them: a copy of the same number that holds the segment's span and reaches
  // beyond it (the longest such one; with `sameStart`, one that starts where the segment
  // does, as a segment asked for by its time is named). Its entries replace the segment's in
  // `tracks` (each track's that the copy holds); answers the storage of each segment taken
  // (by the storage's number). So a segment's length and bytes, and the discontinuities of a
  // window, do not depend on the storage an edge reads: no discontinuity is listed before or
  // after a hole of one storage where another holds the media across.
  std::map<uint32_t, std::string> takeFullerCopies(const resource::MediaResource& resource,
                                                   const std::list<uint32_t>& trackIds, const Readers& readers,
                                                   size_t served, bool sameStart, resource::TrackEntries& tracks,
                                                   Asked& asked);
  // A live window of the serving storage whose feed stopped while another storage's went on
  // (the storages' stall rule, storage::StorageManager::feedAhead): that storage serves the
  // resource from now on and its window is answered (Followed). The storage the rule left,
  // whose feed resumed, takes the resource back (Back): `records` stays, and the window is
  // read again from it as from any serving storage (its hole filled from the others, its
  // segments cut short taken whole), so that it is the one every other edge lists. Stays:
  // `records` stays.
  enum class Follow { Stays, Followed, Back };
  Follow followNewestFeed(resource::MediaResource& resource, const std::list<uint32_t>& trackIds,
                          const Readers& readers, const std::string& body, Records& records);
  // The bytes of an MPEG-TS segment's tracks from one storage; empty when it fails or
  // lacks the segment.
  static std::shared_ptr<SpanData> spanDataFrom(storage::StorageReader& reader, const std::string& storageKey,
                                                const std::list<uint32_t>& trackIds, uint64_t time,
                                                const manifest::SegmentRecord& record);
  void requestSpanData(const std::shared_ptr<resource::MediaResource>& resource, const std::list<uint32_t>& trackIds,
                       uint64_t time, Record record,
                       const std::function<void(std::optional<Record>, std::shared_ptr<SpanData>)>& reply);
  void requestBinaryData(const std::shared_ptr<resource::MediaResource>& resource, bool hasInit,
                         const std::list<uint32_t>& trackIds, uint64_t time, Record record,
                         const std::function<void(std::optional<Record>, std::shared_ptr<TrackData>)>& reply);
};

std::optional<SegmentCache::Records> SegmentCache::State::requestSegments(
    const std::shared_ptr<resource::MediaResource>& resource, const std::list<uint32_t>& trackIds, uint64_t time,
    uint32_t count, bool exact, bool takenBack, bool sideBefore) {
  if (trackIds.empty()) return Records{};
  const std::string& name = resource->getName();
  if (count == 1 && time != 0) {
    const std::string key = makeMetadataKey(name, trackIds, time);
    if (Record record = lookup(key)) {
      LOG_DEBUG << "Found in cache: " << key;
      return Records{record};
    }
  }
  const std::string storageKey = resource->getStorageKey();
  // A live window asks the storages in the order they serve the resource (the first one's
  // window is the one answered, and the stall rule judges its feed); a segment asked for by
  // its time asks one that does not answer now last.
  const auto wait = storages->answerWait(storageKey);
  const auto readers =
      time == 0 ? storagesOf(storages, storageKey) : storages->answering(storagesOf(storages, storageKey), wait);
  if (readers.empty()) return std::nullopt;
  Asked asked;
  // The "/time" answer of readers[i]. Where another storage, or a live window built before,
  // could answer instead, each storage is waited for at most its patience (about the time
  // its answers take now, at least `wait`: StorageManager::patience; not at all for one that
  // keeps a question unanswered longer, or did not answer its last request): then the next
  // storage is asked, and when none answered a live playlist answers the window built before
  // again (a hold). The question is asked once however many builds wait for it, and its
  // answer is kept: one told no longer ago than the storage's answers take serves a build
  // that it did not reach in time. A segment asked for by its time that no storage gave in
  // time waits on for a storage that did not answer in time but answers late (`late`, set
  // where that is so: StorageManager::answersLate), in a late turn (`lateTurn`): a storage
  // that answers slowly may hold what no faster one does; a hung one holds no read up. The
  // only storage is waited for when nothing else could answer.
  const bool bounded = readers.size() > 1 || (time == 0 && storages->windowBuilt(storageKey));
  const auto began = std::chrono::steady_clock::now();
  auto readTime = [&](size_t i, const std::string& question, bool lateTurn = false,
                      bool* late = nullptr) -> std::optional<std::string> {
    const auto& reader = readers[i];
    if (!bounded) return reader->getInfo(question);
    const auto patient = lateTurn ? storage::StorageManager::kLateReadLimit : storages->patience(*reader, wait);
    storage::StorageAsks::Options options;
    options.deadline = std::chrono::steady_clock::now() + patient;
    options.patience = patient;
    options.forPlayer = true;
    // A question under way is joined while it is no older than the storage's answers take
    // (a late turn joins the one it went on waiting for).
    if (!lateTurn) options.joinWithin = reader->answerTime() + reader->answerTime() / 4;
    // A late turn takes an answer told since this read began (that of the question it went on
    // waiting for), else waits for the one under way. Otherwise an answer told no longer ago
    // than the storage's answers take serves when the question is not told in time; for the
    // only storage's live window, one told within its patience and twice the wait besides (a
    // build or two before): the window the storage told last, rather than the one held as in
    // an outage, while a storage that has just turned slow tells its first late answer (and
    // how long its answers take now).
    options.fresh = lateTurn ? std::chrono::steady_clock::now() - began : std::chrono::steady_clock::duration::zero();
    options.usable = lateTurn ? std::chrono::steady_clock::duration::zero()
                     : time == 0 && readers.size() == 1 ? patient + 2 * wait
                                                         : std::chrono::steady_clock::duration(reader->answerTime());
    const storage::StorageAsks::Told told =
        storages->asks().ask(reader, storage::StorageAsks::Kind::Time, question, options);
    if (told.state == storage::StorageAsks::State::Answered) return told.answer;
    if (lateTurn) return std::nullopt;
    if (told.state == storage::StorageAsks::State::NotYet)
      LOG_WARN << "Storage " << reader->address() << " does not answer for resource " << name << " within "
               << std::chrono::duration_cast<std::chrono::milliseconds>(patient).count()
               << " ms: asked of the next storage";
    // (A failure told may be an earlier question's: the late turn takes this one's.)
    if (late) *late = storage::StorageManager::answersLate(*reader, began, wait);
    return std::nullopt;
  };

  // The storage that serves the resource first; when it fails, or holds nothing there (a
  // segment lost from it), the next one that lists the resource.
  const std::string body = storage::segmentTimeRequest(storageKey, trackIds, time, count);
  bool answered = false;
  std::optional<Records> elsewhere;  // an answer that begins away from the time asked
  // A storage that lacks the segment at the time: its answer is kept (the first such one)
  // for when no storage holds it, and the next storage is asked.
  auto keepAsElsewhere = [&](const storage::StorageReader& reader, Records& records) {
    LOG_DEBUG << "Storage " << reader.address() << " holds no segment at " << time << " of resource " << name;
    if (!elsewhere) elsewhere = std::move(records);
  };
  // Each storage in its turn, then those that did not answer a segment's question in time
  // again (a late turn each).
  std::vector<std::pair<size_t, bool>> turns;
  for (size_t i = 0; i < readers.size(); ++i) turns.emplace_back(i, false);
  for (size_t turn = 0; turn < turns.size(); ++turn) {
    const size_t i = turns[turn].first;
    const bool lateTurn = turns[turn].second;
    const auto& reader = readers[i];
    bool late = false;
    std::optional<std::string> answer = readTime(i, body, lateTurn, &late);
    if (!answer) {
      if (late && time != 0) {
        turns.emplace_back(i, true);
        continue;
      }
      LOG_WARN << "Storage error for tracks in resource " << name << " on " << reader->address();
      storages->readFailed(storageKey, *reader);
      continue;
    }
    if (lateTurn) LOG_INFO << "Storage " << reader->address() << " answered for resource " << name << " late";
    // A live window of a storage the stall rule followed lists nothing from the future.
    if (time == 0 && i == 0 && !answer->empty() && storages->followed(storageKey)) {
      if (auto present = withoutEntriesPast(*answer, ::resource::wallClockTicks())) answer = std::move(present);
    }
    size_t ahead = 0;
    const auto keepHole = holeRule(storageKey, trackIds, readers, i, asked,
                                   &resource->sequences(static_cast<uint16_t>(trackIds.front())));
    const Fuller fuller = [&, i](resource::TrackEntries& tracks) {
      return takeFullerCopies(*resource, trackIds, readers, i, count == 1 && time != 0, tracks, asked);
    };
    Records records =
        recordsOf(*resource, reader->address(), trackIds, *answer, keepHole, &ahead, fuller, sideBefore && count > 1);
    // An answer of nothing but entries past the clock says nothing of the resource: when no
    // other storage answers, the request fails as with a storage that did not answer.
    if (!records.empty() || ahead == 0) answered = true;
    if (records.empty()) continue;
    // The window of a storage the stall rule followed lists what it serves only; none yet:
    // the window built before is answered again.
    if (time == 0 && i == 0 && storages->followed(storageKey)) {
      records = servedRun(reader, storageKey, static_cast<uint16_t>(trackIds.front()), std::move(records),
                          asked.until());
      if (records.empty()) return std::nullopt;
    }
    // A segment named by its start on another storage, whose segments start a little later
    // than this one's: the storage answers the segment before, which holds that tick. The
    // segment meant is the one that starts nearest to the time.
    const auto main = static_cast<uint16_t>(trackIds.front());
    if (count == 1 && time != 0 && records.size() > 1) {
      // More than asked for: the one that holds the time, if any.
      auto holds = std::find_if(records.begin(), records.end(), [&](const Record& record) {
        const auto [start, end] = spanOf(*record);
        return start <= time && time < end;
      });
      if (holds != records.end()) records = Records{*holds};
    }
    const Record& found = records.front();
    if (count == 1 && time != 0 && found->hasTrack(main) != 0) {
      const auto [start, end] = spanOf(*found);
      if (start < time && time < end && time - start > (end - start) / 2) {
        std::optional<std::string> next = readTime(i, storage::segmentTimeRequest(storageKey, trackIds, end, 1));
        Records following =
            next ? recordsOf(*resource, reader->address(), trackIds, *next, keepHole, nullptr, fuller) : Records{};
        if (!following.empty() && (!exact || startsNear(*following.front(), main, time))) return following;
        // The storage's next segment is not the one meant either (it lost that one, or does
        // not hold it yet): another storage may hold it.
        if (exact) {
          keepAsElsewhere(*reader, records);
          continue;
        }
      }
      // The storage's answer does not hold the time (it lost the segment there and answers
      // a neighbour): another storage may hold it.
      if (time >= end || start > time + (end - start) / 2) {
        keepAsElsewhere(*reader, records);
        continue;
      }
    }
    if (count > 1) {
      const size_t answeredSize = records.size();
      fillHoles(*resource, trackIds, readers, i, records, asked);
      // No more segments than the storage answered (or than asked for): the newest of a live
      // window, the first of another.
      while (records.size() > std::max<size_t>(count, answeredSize)) time == 0 ? records.pop_front() : records.pop_back();
    }
    if (time == 0) {
      // How long a later window waits for a storage that does not answer.
      uint64_t longest = 0;
      for (const Record& record : records) {
        if (!record) continue;
        const auto [start, end] = spanOf(*record);
        longest = std::max(longest, end - start);
      }
      storages->noteSegmentLength(storageKey, longest);
    }
    if (time == 0 && i == 0 && followNewestFeed(*resource, trackIds, readers, body, records) == Follow::Back &&
        !takenBack)
      return requestSegments(resource, trackIds, time, count, exact, true, sideBefore);
    // Nothing but segments whose numbers went elsewhere: the window built before is answered.
    if (time == 0 && !oneStartPerNumber(name, records)) return std::nullopt;
    return records;
  }
  if (!answered) return std::nullopt;
  if (elsewhere && !exact) return elsewhere;
  return Records{};
}

bool SegmentCache::State::oneStartPerNumber(const std::string& name, Records& records) {
  if (records.empty() || !records.front()) return !records.empty();
  const uint16_t main = records.front()->getMainTrackId();
  const std::string key = name + "\n" + std::to_string(main);
  std::lock_guard<std::mutex> lock(listedMutex);
  std::map<uint32_t, uint64_t>& starts = listed[key];
  auto after = records.begin();
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (!*it || (*it)->hasTrack(main) == 0) continue;
    auto known = starts.find((*it)->getSequence(main));
    if (known == starts.end()) continue;
    const uint64_t start = (*it)->getTime(main, 0);
    const uint64_t apart = start > known->second ? start - known->second : known->second - start;
    if (apart > kCopyTolerance) after = std::next(it);
  }
  if (after != records.begin()) {
    LOG_WARN << "The live window of resource " << name << " would list " << std::distance(records.begin(), after)
             << " segments under numbers given to segments that start elsewhere: they are left out";
    records.erase(records.begin(), after);
  }
  for (const Record& record : records) {
    if (!record || record->hasTrack(main) == 0) continue;
    starts.try_emplace(record->getSequence(main), record->getTime(main, 0));
  }
  while (starts.size() > kMaxListedNumbers) starts.erase(starts.begin());
  return !records.empty();
}

std::vector<bool> SegmentCache::State::servedBy(const std::shared_ptr<storage::StorageReader>& reader,
                                               const std::string& storageKey, uint16_t track,
                                               const std::vector<uint64_t>& starts,
                                               std::chrono::steady_clock::time_point deadline) {
  std::vector<bool> served(starts.size(), false);
  if (!reader) return served;
  storage::StorageAsks::Options options;
  options.fresh = options.usable = std::chrono::minutes(1);
  options.freshEmpty = std::chrono::seconds(1);
  // Every question first (none waited for), then their answers until the deadline.
  for (const auto at : {std::chrono::steady_clock::now(), deadline}) {
    options.deadline = at;
    for (size_t i = 0; i < starts.size(); ++i) {
      const storage::StorageAsks::Told told = storages->asks().ask(
          reader, storage::StorageAsks::Kind::Data, storage::segmentDataRequest(storageKey, track, starts[i], false, 1),
          options);
      served[i] = told.state == storage::StorageAsks::State::Answered && !told.answer.empty();
    }
  }
  return served;
}

SegmentCache::Records SegmentCache::State::servedRun(const std::shared_ptr<storage::StorageReader>& reader,
                                                     const std::string& storageKey, uint16_t track, Records records,
                                                     std::chrono::steady_clock::time_point deadline) {
  std::vector<uint64_t> starts;
  for (const Record& record : records) starts.push_back(record && record->hasTrack(track) ? record->getTime(track, 0) : 0);
  const std::vector<bool> served = servedBy(reader, storageKey, track, starts, deadline);
  auto last = std::find(served.rbegin(), served.rend(), true);
  if (last == served.rend()) return Records{};
  auto first = std::find(last, served.rend(), false);
  const auto begin = static_cast<size_t>(std::distance(first, served.rend()));
  const auto end = static_cast<size_t>(std::distance(last, served.rend()));
  Records run;
  size_t index = 0;
  for (Record& record : records) {
    if (index >= begin && index < end) run.push_back(std::move(record));
    ++index;
  }
  if (run.size() < records.size())
    LOG_DEBUG << "Storage " << reader->address() << " did not serve " << records.size() - run.size() << " of "
              << records.size() << " segments it lists of " << storageKey << " (yet): they are not listed";
  return run;
}

std::optional<std::string> SegmentCache::State::askOnce(const std::string& storageKey, const Readers& readers,
                                                        size_t i, const std::string& body, Asked& asked) {
  auto [it, added] = asked.answers.try_emplace({i, body});
  if (!added) return it->second;
  storage::StorageAsks::Options options;
  options.deadline = asked.until();
  // Asked again for every window; what it told before serves only when it does not tell in time.
  options.fresh = std::chrono::steady_clock::duration::zero();
  options.usable = std::chrono::seconds(10);
  const storage::StorageAsks::Told told =
      storages->asks().ask(readers[i], storage::StorageAsks::Kind::Time, body, options);
  switch (told.state) {
    case storage::StorageAsks::State::Answered:
      it->second = told.answer;
      break;
    case storage::StorageAsks::State::Failed:
      storages->readFailed(storageKey, *readers[i]);
      break;
    case storage::StorageAsks::State::NotYet:
      break;
  }
  return it->second;
}

resource::SequenceMap::KeepHole SegmentCache::State::holeRule(const std::string& storageKey,
                                                              const std::list<uint32_t>& trackIds,
                                                              const Readers& readers, size_t served, Asked& asked,
                                                              resource::SequenceMap* numbers) {
  return [this, storageKey, trackIds, &readers, served, &asked, numbers](const resource::SequenceMap::Segment& before,
                                                                          const resource::SequenceMap::Segment& after) {
    const auto main = static_cast<uint16_t>(trackIds.front());
    const uint64_t end = before.time + before.duration;
    const uint32_t missing = resource::SequenceMap::missingBetween(before, after);
    // As fillHoles asks: from the middle of the segment before the hole.
    const std::string body =
        storage::segmentTimeRequest(storageKey, trackIds, before.time + before.duration / 2, missing + 2);
    // A storage that cannot tell may hold what fills the hole. Where the grid numbers both
    // sides its numbers are kept whatever the others hold, and a playlist lists gap entries
    // only for media another storage is known to hold: such a hole counts as one nothing
    // fills until that storage tells. Elsewhere its numbers are kept for that storage.
    const uint32_t grid = resource::SequenceMap::gridSeconds(before.time, before.sequence);
    const bool gridNumbered = grid != 0 && resource::SequenceMap::gridSeconds(after.time, after.sequence) == grid;
    bool untold = false, held = false;
    for (size_t i = 0; i < readers.size() && !held; ++i) {
      if (i == served) continue;
      // One that did not answer (in time) may hold a segment there once it does.
      std::optional<std::string> answer = askOnce(storageKey, readers, i, body, asked);
      std::optional<resource::TrackEntries> tracks;
      if (answer) tracks = resource::addEntries(*answer);
      if (!tracks) {
        untold = true;
        continue;
      }
      auto base = tracks->find(main);
      if (base == tracks->end()) continue;
      for (const resource::ResourceEntry& entry : base->second) {
        // A segment that starts in the hole: after the one before it ends (within half a
        // segment) and before the one after it starts (within half of its own length).
        if (entry.syncTime + std::min(end, before.duration / 2) > end && entry.syncTime + entry.duration / 2 <= after.time)
          held = true;
      }
    }
    // Such a hole is not one nothing fills for good while a storage that lists the resource
    // has not told (it answers late): the window waits before it (resource::LiveWindow).
    if (gridNumbered && numbers != nullptr) numbers->noteUntold(after.time, after.duration, untold && !held);
    return held || (untold && !gridNumbered);
  };
}

void SegmentCache::State::fillHoles(resource::MediaResource& resource, const std::list<uint32_t>& trackIds,
                                    const Readers& readers, size_t served, Records& records, Asked& asked) {
  const std::string storageKey = resource.getStorageKey();
  const auto main = static_cast<uint16_t>(trackIds.front());
  for (auto it = records.begin(); it != records.end() && std::next(it) != records.end(); ++it) {
    const Record& before = *it;
    const Record& after = *std::next(it);
    if (!before || !after || before->hasTrack(main) == 0 || after->hasTrack(main) == 0) continue;
    const uint32_t from = before->getSequence(main);
    const uint32_t to = after->getSequence(main);
    if (to <= from + 1) continue;
    const auto [start, end] = spanOf(*before);
    const uint64_t next = after->getTime(main, 0);
    // Asked from the middle of the segment before the hole: the other storage answers its
    // own copy of it, then what it holds of the hole, then the segment after.
    const std::string body =
        storage::segmentTimeRequest(storageKey, trackIds, start + (end - start) / 2, to - from + 1);
    for (size_t i = 0; i < readers.size(); ++i) {
      const auto& reader = readers[i];
      // A storage that does not answer (in time) leaves the hole marked.
      if (i == served) continue;
      std::optional<std::string> answer = askOnce(storageKey, readers, i, body, asked);
      if (!answer) continue;
      Records filling;
      for (Record& record : recordsOf(resource, reader->address(), trackIds, *answer, {})) {
        if (!record || record->hasTrack(main) == 0) continue;
        const uint32_t number = record->getSequence(main);
        const auto [fillStart, fillEnd] = spanOf(*record);
        // Only what lies in the hole, under the numbers kept for it.
        if (number <= from || number >= to) continue;
        if (fillStart < end - std::min(end, (end - start) / 2) || fillStart + (fillEnd - fillStart) / 2 > next) continue;
        if (!filling.empty() && filling.back()->getSequence(main) >= number) continue;
        filling.push_back(std::move(record));
      }
      if (filling.empty()) continue;
      // Only what that storage serves.
      std::vector<uint64_t> starts;
      for (const Record& record : filling) starts.push_back(record->getTime(main, 0));
      const std::vector<bool> served = servedBy(reader, storageKey, main, starts, asked.until());
      size_t index = 0;
      std::erase_if(filling, [&](const Record&) { return !served[index++]; });
      if (filling.empty()) continue;
      LOG_DEBUG << "Hole of resource " << resource.getName() << " after " << end << " filled with " << filling.size()
                << " segments of " << reader->address();
      records.splice(std::next(it), filling);
      break;
    }
  }
}

std::map<uint32_t, std::string> SegmentCache::State::takeFullerCopies(const resource::MediaResource& resource,
                                                                      const std::list<uint32_t>& trackIds,
                                                                      const Readers& readers, size_t served,
                                                                      bool sameStart, resource::TrackEntries& tracks,
                                                                      Asked& asked) {
  std::map<uint32_t, std::string> taken;
  if (readers.size() < 2 || trackIds.empty()) return taken;
  const auto main = static_cast<uint16_t>(trackIds.front());
  auto base = tracks.find(main);
  if (base == tracks.end()) return taken;
  const auto spans = spansOf(base->second);
  std::vector<uint32_t> shortOnes;
  for (const auto& [number, span] : spans)
    if (shortOfItsCell(span.first, span.second, number)) shortOnes.push_back(number);
  if (shortOnes.empty()) return taken;
  // One question to each other storage for each run of short segments that follow each
  // other (numbers one apart): from its first to its last one and the segment after it
  // (another storage answers from the segment that holds the time: its copy, or the one
  // before it where its copy starts a little later). A run asks the same while it stays in
  // the window, so what the storage told an earlier window serves where it does not tell in
  // time; segments on two sides of a hole are two runs (the other storage's answer from the
  // first one would hold the hole's segments before it reached the second).
  const std::string storageKey = resource.getStorageKey();
  std::vector<std::vector<uint32_t>> runs;
  for (uint32_t number : shortOnes) {
    if (runs.empty() || number != runs.back().back() + 1) runs.emplace_back();
    runs.back().push_back(number);
  }
  struct Best {
    size_t reader = 0;
    uint64_t more = 0;  // how much more of the segment's time it holds
    std::map<uint16_t, std::vector<resource::ResourceEntry>> entries;
  };
  std::map<uint32_t, Best> best;
  for (size_t i = 0; i < readers.size(); ++i) {
    // One that does not answer (in time) gives no copy.
    if (i == served) continue;
    for (const std::vector<uint32_t>& run : runs) {
      const auto reach = static_cast<uint32_t>(run.size()) + 2;
      const std::string body = storage::segmentTimeRequest(storageKey, trackIds, spans.at(run.front()).first, reach);
      std::optional<std::string> answer = askOnce(storageKey, readers, i, body, asked);
      if (!answer || answer->empty()) continue;
      std::optional<resource::TrackEntries> other = resource::addEntries(*answer);
      if (!other) continue;
      auto otherBase = other->find(main);
      if (otherBase == other->end()) continue;
      const auto copies = spansOf(otherBase->second);
      for (uint32_t number : run) {
        // Storages fed alike number alike: the same segment, holding this one's span.
        const auto copy = copies.find(number);
        if (copy == copies.end()) continue;
        const auto [start, end] = spans.at(number);
        const auto [copyStart, copyEnd] = copy->second;
        if (copyStart > start + kCopyTolerance || copyEnd + kCopyTolerance < end) continue;
        if (sameStart && copyStart + kCopyTolerance < start) continue;
        const uint64_t more = (start - std::min(start, copyStart)) + (copyEnd - std::min(copyEnd, end));
        if (more <= kCopyTolerance || (best.count(number) != 0 && more <= best[number].more)) continue;
        Best found{i, more, {}};
        for (uint32_t id : trackIds) {
          auto track = other->find(static_cast<uint16_t>(id));
          if (track == other->end()) continue;
          for (const resource::ResourceEntry& entry : track->second)
            if (entry.sequence == number) found.entries[static_cast<uint16_t>(id)].push_back(entry);
        }
        best[number] = std::move(found);
      }
    }
  }
  // Only copies their storages serve.
  std::map<size_t, std::vector<uint32_t>> byReader;
  for (const auto& [number, copy] : best) byReader[copy.reader].push_back(number);
  for (const auto& [reader, numbers] : byReader) {
    std::vector<uint64_t> starts;
    for (uint32_t number : numbers) starts.push_back(best.at(number).entries.at(main).front().syncTime);
    const std::vector<bool> served = servedBy(readers[reader], storageKey, main, starts, asked.until());
    for (size_t i = 0; i < numbers.size(); ++i)
      if (!served[i]) best.erase(numbers[i]);
  }
  for (auto& [number, copy] : best) {
    for (auto& [id, entries] : copy.entries) {
      std::vector<resource::ResourceEntry>& held = tracks[id];
      held.erase(std::remove_if(held.begin(), held.end(),
                                [number = number](const resource::ResourceEntry& e) { return e.sequence == number; }),
                 held.end());
      held.insert(held.end(), entries.begin(), entries.end());
      std::stable_sort(held.begin(), held.end(), [](const resource::ResourceEntry& a, const resource::ResourceEntry& b) {
        return a.syncTime < b.syncTime;
      });
    }
    taken[number] = readers[copy.reader]->address();
    LOG_DEBUG << "Segment " << number << " of resource " << resource.getName() << " at " << spans.at(number).first
              << " is held short by " << readers[served]->address() << ": taken from " << taken[number]
              << ", which holds more of it";
  }
  return taken;
}

SegmentCache::State::Follow SegmentCache::State::followNewestFeed(resource::MediaResource& resource,
                                                                  const std::list<uint32_t>& trackIds,
                                                                  const Readers& readers, const std::string& body,
                                                                  Records& records) {
  if (readers.size() < 2 || records.empty()) return Follow::Stays;
  auto newestOf = [](const Records& window, uint64_t& longest) {
    uint64_t newest = 0;
    for (const Record& record : window) {
      if (!record) continue;
      const auto [start, end] = spanOf(*record);
      newest = std::max(newest, end);
      longest = std::max(longest, end - start);
    }
    return newest;
  };
  uint64_t longest = 0;
  const uint64_t newest = newestOf(records, longest);
  if (newest == 0 || longest == 0) return Follow::Stays;
  const std::string storageKey = resource.getStorageKey();
  const auto ahead =
      storages->feedAhead(storageKey, readers, static_cast<uint16_t>(trackIds.front()), body, newest, longest);
  if (!ahead) return Follow::Stays;
  const auto& reader = readers[ahead->index];
  // What would be listed of it must be ahead as well (unless the storage takes the resource
  // back), and it is numbered only when taken: a window that is not answered leaves no
  // numbers behind. Entries that begin past the clock are not listed from a storage followed.
  const std::optional<std::string> listed = withoutEntriesPast(ahead->answer, ::resource::wallClockTicks());
  if (!listed) return Follow::Stays;
  const std::optional<uint64_t> last = storage::newestEndOf(*listed, static_cast<uint16_t>(trackIds.front()));
  if (!last) return Follow::Stays;
  if (ahead->back) {
    storages->serveFrom(storageKey, *reader);
    return Follow::Back;
  }
  if (!storage::feedWentOnPast(newest, *last, longest)) return Follow::Stays;
  const auto main = static_cast<uint16_t>(trackIds.front());
  Records other = servedRun(reader, storageKey, main, recordsOf(resource, reader->address(), trackIds, *listed, {}),
                            std::chrono::steady_clock::now() + storage::StorageAsks::kWait);
  if (other.empty()) return Follow::Stays;
  storages->serveFrom(storageKey, *reader);
  records = std::move(other);
  return Follow::Followed;
}

size_t SegmentCache::State::dropAhead(const resource::MediaResource& resource, const std::string& storage,
                                     resource::TrackEntries& tracks) {
  // A few of the answer's segment durations past the clock, a duration counted as at most a
  // minute (a broken entry may claim any), and never less than kMinAhead.
  constexpr uint64_t kAheadSegments = 3;
  constexpr uint64_t kLongestDuration = ::resource::secondsToTicks(60);
  constexpr uint64_t kMinAhead = ::resource::secondsToTicks(15);
  uint64_t longest = 0;
  for (const auto& [id, entries] : tracks)
    for (const resource::ResourceEntry& entry : entries)
      if (entry.duration <= kLongestDuration) longest = std::max(longest, entry.duration);
  const uint64_t now = ::resource::wallClockTicks();
  const uint64_t limit = now + std::max(kAheadSegments * longest, kMinAhead);
  size_t dropped = 0;
  uint64_t furthest = 0;
  for (auto& [id, entries] : tracks) {
    const size_t before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const resource::ResourceEntry& entry) {
                                   if (entry.syncTime <= limit) return false;
                                   furthest = std::max(furthest, entry.syncTime);
                                   return true;
                                 }),
                  entries.end());
    dropped += before - entries.size();
  }
  for (auto it = tracks.begin(); it != tracks.end();) it = it->second.empty() ? tracks.erase(it) : std::next(it);
  if (dropped == 0) return 0;
  const auto steady = std::chrono::steady_clock::now();
  bool warn = false;
  {
    std::lock_guard<std::mutex> lock(aheadMutex);
    auto [last, added] = aheadWarned.try_emplace(storage + " " + resource.getName(), steady);
    if (added || steady - last->second >= std::chrono::minutes(1)) {
      last->second = steady;
      warn = true;
    }
  }
  if (warn)
    LOG_WARN << "Storage " << storage << " answers " << dropped << " entries of resource " << resource.getName()
             << " that begin past this server's clock (up to " << (furthest - now) / ::resource::kTicksPerSecond
             << " s): they are not listed";
  return dropped;
}

SegmentCache::Records SegmentCache::State::recordsOf(resource::MediaResource& resource, const std::string& storage,
                                                     const std::list<uint32_t>& trackIds, const std::string& answer,
                                                     const resource::SequenceMap::KeepHole& keepHole, size_t* ahead,
                                                     const Fuller& fuller, bool sideBefore) {
  const std::string& name = resource.getName();
  if (answer.empty()) {
    LOG_WARN << "empty segment data for tracks in resource " << name;
    return Records{};
  }
  std::optional<resource::TrackEntries> tracks = resource::addEntries(answer);
  if (!tracks) {
    LOG_ERROR << "can`t get track entries in resource " << name;
    return Records{};
  }
  const size_t dropped = dropAhead(resource, storage, *tracks);
  if (ahead) *ahead = dropped;
  if (tracks->empty()) {
    // A time the storage holds nothing for yet (or no longer): an ordinary answer.
    LOG_DEBUG << "no data in tracks in resource " << name;
    return Records{};
  }
  const uint16_t baseTrack = static_cast<uint16_t>(trackIds.front());
  if (tracks->count(baseTrack) == 0 || tracks->at(baseTrack).empty()) {
    LOG_ERROR << "base track has no data";
    return Records{};
  }
  const std::map<uint32_t, std::string> sources = fuller ? fuller(*tracks) : std::map<uint32_t, std::string>{};
  auto base = tracks->find(baseTrack);
  const uint32_t baseSequence = base->second.front().sequence;
  if (baseSequence == 0) LOG_ERROR << "incorrect sequence: " << baseSequence;

  // The entries of each of the storage's sequences, then one record per sequence, numbered
  // as the resource's players number them.
  std::map<uint32_t, std::vector<resource::ResourceEntry>> bySequence;
  // The segments: where and how long the main track's entries of each sequence are. A
  // sequence that only other tracks hold is no segment: a track cut and numbered apart from
  // the main one (audio of 0.96 s beside one-second video, numbered on per track) runs ahead
  // of the main track's numbers, and such a sequence stands at that track's time, within
  // another segment's span. Numbered as a segment, it would give players' numbers to the
  // times of audio fragments, and the segment that truly has that number would count as one
  // given elsewhere and be left out: a segment asked for by its time would be answered by
  // the other track's record alone, without the main track.
  std::map<uint32_t, resource::SequenceMap::Segment> spans;
  for (uint32_t id : trackIds) {
    auto track = tracks->find(static_cast<uint16_t>(id));
    if (track == tracks->end()) continue;
    for (const resource::ResourceEntry& entry : track->second) {
      if (entry.sequence < baseSequence) {
        // Tracks pushed with fragments cut at other times begin the window at other
        // sequences: what lies before the base track's first one is left out.
        LOG_DEBUG << "Track seq for track " << id << " is lower then base: " << entry.sequence << " < "
                  << baseSequence;
        continue;
      }
      bySequence[entry.sequence].push_back(entry);
      if (id != baseTrack) continue;
      auto [span, added] =
          spans.try_emplace(entry.sequence, resource::SequenceMap::Segment{entry.syncTime, 0, entry.sequence, 0});
      span->second.duration += entry.duration;
      // A segment taken from another storage names that storage's ingest's init data, which
      // tells nothing of the sessions of this one's: its session is not known here.
      span->second.session = sources.count(entry.sequence) != 0 ? 0 : entry.initTime;
    }
  }
  std::vector<resource::SequenceMap::Segment> window;
  for (const auto& [sequence, span] : spans) window.push_back(span);
  // A window of several segments (a playlist's) leaves out what SequenceMap says; a segment
  // asked for by its time is numbered alone.
  size_t leftOut = 0;
  const std::vector<uint32_t> numbers = resource.sequences(baseTrack).numbers(
      storage, window, keepHole, window.size() > 1 ? &leftOut : nullptr, sideBefore);
  Records records;
  // The segment of each sequence, or the one before it (the base track's first sequence is
  // a segment, and none is lower): a sequence of other tracks alone is numbered on from that
  // segment as the storage numbers it.
  auto segment = spans.begin();
  size_t index = 0;
  for (auto& [sequence, entries] : bySequence) {
    while (std::next(segment) != spans.end() && std::next(segment)->first <= sequence) {
      ++segment;
      ++index;
    }
    if (index < leftOut) continue;  // players had its number for another segment
    const uint32_t number = numbers[index] + (sequence - segment->first);
    auto record = std::make_shared<manifest::SegmentRecord>(baseTrack);
    for (resource::ResourceEntry& entry : entries) {
      entry.sequence = number;
      record->addFragment(entry);
    }
    auto source = sources.find(sequence);
    record->setSource(source != sources.end() ? source->second : storage);
    records.push_back(std::move(record));
  }
  return records;
}

void SegmentCache::State::requestBinaryData(
    const std::shared_ptr<resource::MediaResource>& resource, bool hasInit, const std::list<uint32_t>& trackIds,
    uint64_t time, Record record,
    const std::function<void(std::optional<Record>, std::shared_ptr<TrackData>)>& reply) {
  const std::string storageKey = resource->getStorageKey();
  const uint64_t at = dataTime(record.get(), trackIds, time);
  using Read = storage::StorageManager::Read;
  using Got = storage::StorageManager::Got<std::shared_ptr<TrackData>>;
  // Every track from one storage: the one that serves the resource, else the next that
  // holds the segment. One failed track fails that storage's try.
  auto turn = storages->readInTurn<std::shared_ptr<TrackData>>(
      storageKey, sourceFirst(storagesOf(storages, storageKey), record.get()),
      [storageKey, trackIds, at, hasInit](storage::StorageReader& reader) {
        // The tracks are asked together (see together()).
        using Bytes = std::optional<std::vector<char>>;
        std::vector<std::function<Bytes()>> reads;
        for (uint32_t id : trackIds) {
          reads.emplace_back([&reader, &storageKey, id, at, hasInit] {
            return reader.getBinary(storage::segmentDataRequest(storageKey, id, at, hasInit, 1));
          });
        }
        std::vector<Bytes> answers = together(std::move(reads));
        auto got = std::make_shared<TrackData>();
        auto id = trackIds.begin();
        for (Bytes& bytes : answers) {
          if (!bytes) return Got{Read::Failed, nullptr};
          if (bytes->empty()) return Got{Read::Lacks, nullptr};
          (*got)[*id++] = std::move(*bytes);
        }
        return Got{Read::Served, std::move(got)};
      });
  std::shared_ptr<TrackData> data = std::move(turn.value);
  if (!turn.served) return turn.answered ? reply(Record{}, nullptr) : reply(std::nullopt, nullptr);
  if (data->empty()) data.reset();
  if (hasInit && record && time != 0) keep(makeMetadataKey(resource->getName(), trackIds, time), record);
  reply(std::move(record), std::move(data));
}

namespace {

// The entries of one track of a "/time" answer; empty when the answer has none.
std::vector<resource::ResourceEntry> entriesOf(const std::optional<resource::TrackEntries>& entries, uint32_t track) {
  if (!entries) return {};
  auto it = entries->find(static_cast<uint16_t>(track));
  return it == entries->end() ? std::vector<resource::ResourceEntry>{} : it->second;
}

// "/time" of one track: a duration from `time`, or the whole pushed segment at `time`.
std::optional<std::string> askEntries(storage::StorageReader& reader, const std::string& storageKey, uint32_t track,
                                      uint64_t time, uint64_t duration) {
  return reader.getInfo(storage::trackTimeRequest(storageKey, track, time, duration));
}

}  // namespace

// Which stored fragments a track contributes is found from the storage times of the
// entries; which of their samples go into the segment is the muxer's choice, by media time.
// The storage finds the entry that holds a time within the storage item of that time's
// second, so the entries are looked up from the last tick of the second before the
// segment's: a fragment that holds that tick is found wherever the item boundaries lie.
void SegmentCache::State::requestSpanData(
    const std::shared_ptr<resource::MediaResource>& resource, const std::list<uint32_t>& trackIds, uint64_t time,
    Record record, const std::function<void(std::optional<Record>, std::shared_ptr<SpanData>)>& reply) {
  const std::string storageKey = resource->getStorageKey();
  if (!record) return reply(Record{}, nullptr);
  using Read = storage::StorageManager::Read;
  using Got = storage::StorageManager::Got<std::shared_ptr<SpanData>>;
  // The storage the record came from first, then the others that hold the segment. A
  // storage that failed a request of its try is no answer.
  const uint64_t at = dataTime(record.get(), trackIds, time);
  auto turn = storages->readInTurn<std::shared_ptr<SpanData>>(
      storageKey, sourceFirst(storagesOf(storages, storageKey), record.get()),
      [storageKey, trackIds, at, record](storage::StorageReader& reader) {
        std::shared_ptr<SpanData> data = spanDataFrom(reader, storageKey, trackIds, at, *record);
        if (data) return Got{Read::Served, std::move(data)};
        return Got{reader.failing() ? Read::Failed : Read::Lacks, nullptr};
      });
  std::shared_ptr<SpanData> data = std::move(turn.value);
  if (turn.served) {
    if (time != 0) keep(makeMetadataKey(resource->getName(), trackIds, time), record);
    return reply(std::move(record), std::move(data));
  }
  if (!turn.answered) return reply(std::nullopt, nullptr);
  reply(Record{}, nullptr);
}

std::shared_ptr<SegmentCache::SpanData> SegmentCache::State::spanDataFrom(storage::StorageReader& storage,
                                                                          const std::string& storageKey,
                                                                          const std::list<uint32_t>& trackIds,
                                                                          uint64_t time,
                                                                          const manifest::SegmentRecord& record) {
  storage::StorageReader* reader = &storage;
  const uint32_t main = trackIds.front();
  auto data = std::make_shared<SpanData>();
  const uint64_t start = record.getTime(static_cast<uint16_t>(main), 0);
  const uint64_t end = start + record.getDurationTicks(static_cast<uint16_t>(main));
  const uint64_t from = ::resource::secondsToTicks(::resource::timeToSeconds(start));
  const bool others = trackIds.size() > 1 && from > 0;
  const uint64_t before = from - 1;

  // The main track's bytes and the other tracks' entries around the span are asked together,
  // then each other track's bytes (and where needed its first entry) together with whether
  // the main track has anything stored before the span: a storage that answers late gives
  // the segment in two or three of its answer times, whatever the number of tracks.
  std::optional<std::vector<char>> bytes;
  std::optional<std::string> answer;
  std::vector<std::function<bool()>> firstReads{[&] {
    bytes = reader->getBinary(storage::segmentDataRequest(storageKey, main, time, true, 1));
    return bytes && !bytes->empty();
  }};
  if (others) {
    firstReads.emplace_back([&] {
      answer = reader->getInfo(storage::rangeTimeRequest(storageKey, trackIds, before, end + kSpanMargin - before));
      return answer.has_value();
    });
  }
  const std::vector<bool> firstDone = together(std::move(firstReads));
  if (std::find(firstDone.begin(), firstDone.end(), false) != firstDone.end()) return nullptr;
  data->tracks[main] = std::move(*bytes);
  if (!others) return data;
  const std::optional<resource::TrackEntries> entries = resource::addEntries(*answer);

  std::vector<std::function<bool()>> thenReads;
  // Whether the main track has anything stored before this segment.
  thenReads.emplace_back([&] {
    std::vector<resource::ResourceEntry> mainEntries = entriesOf(entries, main);
    if (mainEntries.empty() || mainEntries.front().syncTime > before) {
      std::optional<std::string> found = askEntries(*reader, storageKey, main, start - 1, 0);
      if (!found) return false;
      mainEntries = entriesOf(resource::addEntries(*found), main);
    }
    data->leadIn = std::none_of(mainEntries.begin(), mainEntries.end(),
                                [start](const resource::ResourceEntry& e) { return e.syncTime < start; });
    return true;
  });
  std::vector<std::optional<std::vector<char>>> trackBytes(trackIds.size() - 1);
  size_t slot = 0;
  for (auto id = std::next(trackIds.begin()); id != trackIds.end(); ++id, ++slot) {
    thenReads.emplace_back([&, id = *id, slot] {
      // The stored range of the track to fetch: from the first fragment that ends after the
      // span's start (less the margin) to the span's end plus the margin.
      std::optional<resource::ResourceEntry> first;
      const std::vector<resource::ResourceEntry> list = entriesOf(entries, id);
      if (!list.empty() && list.front().syncTime <= before) {
        for (const resource::ResourceEntry& e : list) {
          if (e.syncTime + e.duration > start - std::min(start, kSpanMargin)) {
            first = e;
            break;
          }
        }
      } else {
        // Nothing of the track holds that tick: it starts later, at the pushed segment
        // that holds the span's start or at its first one after it.
        std::optional<std::string> found = askEntries(*reader, storageKey, id, start, 0);
        if (!found) return false;
        const std::vector<resource::ResourceEntry> run = entriesOf(resource::addEntries(*found), id);
        if (!run.empty()) first = run.front();
      }
      if (!first || first->syncTime >= end + kSpanMargin) return true;
      // Asked at the first fragment's last tick, which the storage finds in the item that
      // holds the fragment even when the fragment began before that item's first second.
      const uint64_t at = first->syncTime + std::max<uint64_t>(first->duration, 1) - 1;
      trackBytes[slot] =
          reader->getBinary(storage::rangeDataRequest(storageKey, id, at, end + kSpanMargin - first->syncTime, true));
      return trackBytes[slot].has_value();
    });
  }
  const std::vector<bool> thenDone = together(std::move(thenReads));
  if (std::find(thenDone.begin(), thenDone.end(), false) != thenDone.end()) return nullptr;
  slot = 0;
  for (auto id = std::next(trackIds.begin()); id != trackIds.end(); ++id, ++slot) {
    if (trackBytes[slot] && !trackBytes[slot]->empty()) data->tracks[*id] = std::move(*trackBytes[slot]);
  }
  return data;
}

namespace {

// Runs its job when its last copy goes away: a flight lands when the job that leads it is
// done with, answered or dropped.
struct OnRelease {
  std::function<void()> job;
  explicit OnRelease(std::function<void()> job) : job(std::move(job)) {}
  OnRelease(const OnRelease&) = delete;
  OnRelease& operator=(const OnRelease&) = delete;
  ~OnRelease() { job(); }
};

// The flight key of an output: the record's key and the output's type. Empty for what is
// never kept (the live position, WebVTT), which fetches on its own.
std::string flightKey(const std::string& name, BinaryType type, const std::list<uint32_t>& trackIds, uint64_t time) {
  if (time == 0 || type == BinaryType::WebVtt) return {};
  return SegmentCache::makeMetadataKey(name, trackIds, time) + "#" + std::to_string(static_cast<int>(type));
}

}  // namespace

SegmentCache::SegmentCache(std::shared_ptr<storage::StorageManager> storages,
                           std::shared_ptr<statistics::StatisticsApi> statistics, uint64_t capacity)
    : state(std::make_shared<State>(std::move(storages), std::move(statistics), capacity)) {
  state->self = state;
  if (state->statistics) {
    state->statistics->addCollector("segment_cache",
                                    [this](boost::property_tree::ptree& tree) { collectStatistics(tree); });
  }
}

SegmentCache::~SegmentCache() {
  if (state->statistics) state->statistics->removeCollector("segment_cache");
  state->lru.clear();
}

void SegmentCache::clear() { state->lru.clear(); }

void SegmentCache::setCapacity(uint64_t capacity) { state->lru.setCapacity(capacity); }

void SegmentCache::setByteLimit(uint64_t bytes) { state->lru.setWeightLimit(bytes); }

uint64_t SegmentCache::bytesHeld() const { return state->lru.weight(); }

void SegmentCache::collectStatistics(boost::property_tree::ptree& tree) {
  tree.put("segment_cached", state->lru.size());
  tree.put("segment_cached_bytes", state->lru.weight());
  const uint64_t lookups = state->lookups.exchange(0);
  const uint64_t hits = lookups >> 32;
  const uint64_t misses = lookups & 0xffffffffu;
  tree.put("hit_percent", hits + misses == 0 ? 0u : static_cast<uint32_t>(hits * 100 / (hits + misses)));
}

void SegmentCache::getSegmentsForTime(const std::shared_ptr<resource::MediaResource>& resource,
                                      const std::list<uint32_t>& trackIds, uint64_t time, uint32_t count,
                                      const RecordsCallback& callback, const Pending& pending, bool sideBefore) {
  if (count == 0) return callback(Records{});
  if (count == 1 && time != 0) {
    const std::string key = makeMetadataKey(resource->getName(), trackIds, time);
    if (Record record = state->lookup(key)) {
      LOG_DEBUG << "Metadata found in cache: " << key;
      return callback(Records{record});
    }
  }
  if (pending) pending();
  auto once = std::make_shared<AnswerOnce>([callback] { callback(std::nullopt); });
  common::postToWorkerPool([state = state, resource, trackIds, time, count, callback, pending, once, sideBefore] {
    concurrency::nameThisThread("p_interv_req");
    if (pending) pending();
    std::optional<Records> records = state->requestSegments(resource, trackIds, time, count, false, false, sideBefore);
    if (once->claim()) callback(std::move(records));
  });
}

void SegmentCache::getStoredHistory(const std::shared_ptr<resource::MediaResource>& resource, uint16_t track,
                                    uint64_t session, uint64_t scanFrom, uint64_t scanTo,
                                    const HistoryCallback& callback, const Pending& pending,
                                    const LateHistoryCallback& late, std::chrono::milliseconds otherWait) {
  if (pending) pending();
  auto once = std::make_shared<AnswerOnce>([callback] { callback(std::nullopt); });
  common::postToWorkerPool([storages = state->storages, resource, track, session, scanFrom, scanTo, callback,
                            pending, once, late, otherWait] {
    concurrency::nameThisThread("p_history_req");
    if (pending) pending();
    const std::string storageKey = resource->getStorageKey();
    // A storage whose reads are overdue (it takes requests and does not answer) is asked as
    // one of the others, which the answer waits for a bounded time only.
    const auto readers = storages->answering(storagesOf(storages, storageKey), storages->answerWait(storageKey));
    if (readers.empty() || (session == 0 && scanTo == 0)) {
      std::optional<storage::SessionHistory> history;
      if (!readers.empty()) history.emplace();
      if (once->claim()) callback(std::move(history));
      return;
    }
    storage::HistoryQuestion question;
    question.storageKey = storageKey;
    question.track = track;
    question.session = session;
    question.known = [resource, track](uint64_t s) { return resource->knowsSession(track, s); };
    question.scanFrom = scanFrom;
    question.scanTo = scanTo;
    // Only while no storage that may fill a hole is away can it be told from one that another
    // fills (one away for long is not waited for: StorageManager::everyStorageMayTell).
    question.holes = storages->everyStorageMayTell();
    question.fillable = resource::SequenceMap::kMaxMissing;
    storage::HistoryJobs jobs;
    jobs.post = [](std::function<void()> job) { common::postToWorkerPool(job); };
    jobs.postAfter = [](std::chrono::milliseconds delay, std::function<void()> job) {
      common::postToWorkerPoolAfter(delay, job);
    };
    storage::readStoredHistory(
        readers, question, otherWait, jobs,
        [callback, once](std::optional<storage::SessionHistory> history) {
          if (once->claim()) callback(std::move(history));
        },
        [late](storage::SessionHistory history) {
          if (late) late(std::move(history));
        });
  });
}

bool SegmentCache::everyStorageMayTell() const { return state->storages && state->storages->everyStorageMayTell(); }

template <typename Data, typename Fetch>
void SegmentCache::segmentData(const std::shared_ptr<State>& state,
                               const std::shared_ptr<resource::MediaResource>& resource, BinaryType type,
                               const std::list<uint32_t>& trackIds, uint64_t time,
                               const std::function<void(std::optional<Record>, std::shared_ptr<Data>&)>& callback,
                               const Pending& pending, bool mayJoin, const Fetch& fetch) {
  if (Record record = state->keptOutput(resource->getName(), type, trackIds, time)) {
    std::shared_ptr<Data> none;
    return callback(record, none);
  }
  if (pending) pending();
  std::shared_ptr<OnRelease> landing;
  if (std::string key = flightKey(resource->getName(), type, trackIds, time); !key.empty() && mayJoin) {
    auto resume = [state, resource, type, trackIds, time, callback, pending, fetch] {
      segmentData<Data>(state, resource, type, trackIds, time, callback, pending, false, fetch);
    };
    if (!state->takeOff(key, resume)) return;
    landing = std::make_shared<OnRelease>([state, key] { state->land(key); });
  }
  auto once = std::make_shared<AnswerOnce>([callback] {
    std::shared_ptr<Data> none;
    callback(std::nullopt, none);
  });
  common::postToWorkerPool([state, resource, type, trackIds, time, callback, pending, fetch, once, landing] {
    concurrency::nameThisThread("p_seg_req");
    if (pending) pending();
    auto reply = [&](std::optional<Record> record, std::shared_ptr<Data> data) {
      if (once->claim()) callback(std::move(record), data);
    };
    // A media segment is the one that starts at its time; subtitle fragments are sparse and
    // cut apart from the media, so a subtitle segment takes what the storage answers.
    std::optional<Records> records = state->requestSegments(resource, trackIds, time, 1, type != BinaryType::WebVtt);
    if (!records) return reply(std::nullopt, nullptr);
    if (records->empty()) return reply(Record{}, nullptr);
    Record record = records->front();
    if (record && record->getBinary(type)) {
      LOG_DEBUG << "Binary found in cache for type: " << static_cast<int>(type);
      return reply(record, nullptr);
    }
    fetch(*state, resource, trackIds, time, std::move(record), reply);
  });
}

void SegmentCache::getBinarySegmentDataForTime(const std::shared_ptr<resource::MediaResource>& resource,
                                               const manifest::SegmentRecord::BinaryType& type,
                                               const std::list<uint32_t>& trackIds, uint64_t time,
                                               const DataCallback& callback, const Pending& pending) {
  segmentData<TrackData>(
      state, resource, type, trackIds, time, callback, pending, true,
      [type](State& job, const std::shared_ptr<resource::MediaResource>& of, const std::list<uint32_t>& ids,
             uint64_t at, Record record, const auto& reply) {
        if (!record) LOG_ERROR << "Unexpected null segment for type: " << static_cast<int>(type);
        job.requestBinaryData(of, type != BinaryType::WebVtt, ids, at, std::move(record), reply);
      });
}

void SegmentCache::getSpanSegmentDataForTime(const std::shared_ptr<resource::MediaResource>& resource,
                                             const manifest::SegmentRecord::BinaryType& type,
                                             const std::list<uint32_t>& trackIds, uint64_t time,
                                             const SpanCallback& callback, const Pending& pending) {
  segmentData<SpanData>(
      state, resource, type, trackIds, time, callback, pending, true,
      [](State& job, const std::shared_ptr<resource::MediaResource>& of, const std::list<uint32_t>& ids, uint64_t at,
         Record record, const auto& reply) { job.requestSpanData(of, ids, at, std::move(record), reply); });
}

void SegmentCache::getMp4InitSegmentDataForTime(const std::shared_ptr<resource::MediaResource>& resource,
                                                uint32_t trackId, uint64_t time, const InitCallback& callback,
                                                const Pending& pending) {
  if (pending) pending();
  const std::string storageKey = resource->getStorageKey();
  // Every request for the same init while one fetches it is answered by that fetch, with the
  // same bytes: players that join together (or start over together) make one fetch of an
  // init of any size, and hold one copy of it.
  const std::string flight = storageKey + "\n" + std::to_string(trackId) + "\n" + std::to_string(time);
  {
    std::lock_guard<std::mutex> lock(state->initFlightsMutex);
    auto [it, leads] = state->initFlights.try_emplace(flight);
    it->second.push_back(callback);
    if (!leads) return;
  }
  auto land = [state = state, flight](const std::optional<std::shared_ptr<std::vector<char>>>& data) {
    std::vector<InitCallback> waiting;
    {
      std::lock_guard<std::mutex> lock(state->initFlightsMutex);
      auto it = state->initFlights.find(flight);
      if (it == state->initFlights.end()) return;
      waiting = std::move(it->second);
      state->initFlights.erase(it);
    }
    for (const InitCallback& answer : waiting) {
      try {
        answer(data);
      } catch (const std::exception& e) {
        LOG_ERROR << "Init request failed: " << e.what();
      }
    }
  };
  auto once = std::make_shared<AnswerOnce>([land] { land(std::nullopt); });
  common::postToWorkerPool([state = state, resource, storageKey, trackId, time, land, pending, once] {
    concurrency::nameThisThread("p_init_req");
    if (pending) pending();
    auto reply = [&](std::optional<std::shared_ptr<std::vector<char>>> data) {
      if (once->claim()) land(data);
    };
    const std::string body = storage::segmentDataRequest(storageKey, trackId, time, true, 0);
    const auto readers = storagesOf(state->storages, storageKey);
    // No storage holds the resource now (the only one is away): no answer, not "none".
    if (readers.empty()) return reply(std::nullopt);
    using Read = storage::StorageManager::Read;
    using Got = storage::StorageManager::Got<std::shared_ptr<std::vector<char>>>;
    auto turn = state->storages->readInTurn<std::shared_ptr<std::vector<char>>>(
        storageKey, readers, [body](storage::StorageReader& reader) {
          std::optional<std::vector<char>> bytes = reader.getBinary(body);
          if (!bytes) return Got{Read::Failed, nullptr};
          if (bytes->empty()) return Got{Read::Lacks, nullptr};
          return Got{Read::Served, std::make_shared<std::vector<char>>(std::move(*bytes))};
        });
    if (!turn.answered) return reply(std::nullopt);
    reply(std::move(turn.value));
  });
}

}  // namespace edgecast::cache
