/*
 * Holds the shared steps of answering a request, with the MediaResource as the state they meet in.
 * For a live window, getLiveWindowRecords reads the records, learnHistoryBefore fills in the time
 * line before them, countWindow then counts, and answerLiveBuild makes the listed segments before
 * it answers and keeps the build. The other functions find or refuse a resource, read its media
 * information and wrap result callbacks. Much of this goes on in callbacks that may run later on
 * other threads, so these capture shared pointers and copies, and atomic counters decide which of
 * them finishes.
 */
#include "edgecast/src/server/process_steps.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <sstream>

#include "common/logger.h"
#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/common/answer_once.h"
#include "edgecast/src/common/worker_pool.h"
#include "edgecast/src/encrypting/aes128_encrypt.h"
#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/server/mp4_segment_process.h"
#include "edgecast/src/server/ts_segment_process.h"
#include "edgecast/src/storage/storage_requests.h"
#include "transport/resource/time_units.h"

namespace edgecast::server {

namespace {

// What the stored segments (start -> duration) need of a live playlist's target duration.
std::vector<resource::TargetNeed> targetNeedsOf(const std::map<uint64_t, uint64_t>& lengths) {
  std::vector<resource::TargetNeed> needs;
  needs.reserve(lengths.size());
  // Divided as a double so that targetCovering sees the fraction: 61234 ticks of 1/10000 s go in
  // as 6.1234, not 6.
  for (const auto& [start, duration] : lengths)
    needs.push_back({start, resource::targetCovering(static_cast<double>(duration) / ::resource::kTicksPerSecond)});
  return needs;
}

// A span of the time line read before while a storage that may fill its holes could not tell
// (resource::MediaResource::noteHolesUntold) is read again once every storage lists what it
// holds, beside the builds (none waits for it): the windows counted after its answer count
// the holes no storage fills there, as an edge that read every storage at once does.
void judgeUntoldHoles(const std::shared_ptr<cache::SegmentCache>& cache,
                      const std::shared_ptr<resource::MediaResource>& resource, uint16_t track, uint64_t slack) {
  // While some storage cannot tell, a new read could end as undecided as the first one, so the
  // span stays noted and a later window tries again.
  if (!cache->everyStorageMayTell()) return;
  const std::optional<resource::MediaResource::Coverage> untold = resource->untoldHolesToAsk(track);
  if (!untold) return;
  // Session 0 asks for no session start, just for the breaks and lengths in the span. The two
  // empty callbacks are the time mark and the late answer: this read belongs to no request, whose
  // log record may already be written by the time it ends.
  cache->getStoredHistory(
      resource, track, 0, untold->from, untold->to,
      [resource, track, span = *untold, slack](std::optional<storage::SessionHistory> history) {
        // Returning before holesTold leaves the span on the resource's list of untold holes.
        if (!history || !history->holesTold) return;  // asked again later
        if (!history->points.empty())
          LOG_INFO << "The storages told " << history->points.size() << " break(s) of resource "
                   << resource->getName() << " that were not judged when it was first read";
        // The breaks go in before the span is marked as told, so a window counted in between does
        // not find the span settled with its breaks still missing.
        resource->noteStoredDiscontinuities(track, history->points, slack);
        resource->noteTargetNeeds(targetNeedsOf(history->lengths));
        resource->holesTold(track, span.from, span.to);
      },
      {}, {}, kUntoldHolesWait);
}

}  // namespace

void learnHistoryBefore(const std::shared_ptr<cache::SegmentCache>& cache,
                        const std::shared_ptr<resource::MediaResource>& resource, uint16_t track,
                        const manifest::WindowTimes& window, const MarkTime& markTime,
                        const std::function<void(bool)>& next) {
  // A window whose first time is 0 has no place on the time line to look back from, so there is
  // nothing to learn and that counts as success.
  if (!cache || window.first == 0) return next(true);
  judgeUntoldHoles(cache, resource, track, window.slack);
  // Two separate questions share one read: where the window's first session began, and which
  // breaks lie in the span before the window. A session of 0 or a scanTo of 0 means that question
  // is not asked.
  const uint64_t session =
      window.firstSession != 0 && !resource->knowsSession(track, window.firstSession) ? window.firstSession : 0;
  const resource::MediaResource::Coverage covered = resource->coverage(track);
  // Stops at 1 where the window starts within the look-back of time zero; the unsigned subtraction
  // would wrap to a huge start there.
  const uint64_t lookBack = window.first > kBreakLookBack ? window.first - kBreakLookBack : 1;
  uint64_t scanFrom = 0, scanTo = 0;
  // Nothing covered yet means the full look-back is scanned. Otherwise just the gap since the
  // covered end is, and no further back than the look-back. With covered.to 1000000 and a slack of
  // 500, a window from 1000400 joins on and needs no scan, while one from 1200000 scans from
  // 1000000, or from lookBack if that is later.
  if (covered.to == 0) {
    scanFrom = lookBack;
    scanTo = window.first;
  } else if (window.first > covered.to + window.slack) {
    scanFrom = std::max(covered.to, lookBack);
    scanTo = window.first;
  }
  if (session == 0 && scanTo == 0) return next(true);
  cache->getStoredHistory(
      resource, track, session, scanFrom, scanTo,
      [resource, track, window, scanFrom, scanTo, next](std::optional<storage::SessionHistory> history) {
        // Nothing is noted and the span is not marked as covered, so a failed read does not pass
        // for a time line without breaks.
        if (!history) {
          LOG_WARN << "No storage told the stored time line of resource " << resource->getName();
          return next(false);
        }
        // The origin this returns is dropped: here the points are just recorded, and countWindow
        // asks for the origin of the window itself.
        resource->noteDiscontinuities(track, history->points, 0, window.slack);
        resource->noteSessions(track, history->sessions);
        resource->noteTargetNeeds(targetNeedsOf(history->lengths));
        // A read for the session alone scanned no span, so it must not cover one. A scanned span
        // is covered even when its holes stayed untold; noting it as untold is what lets
        // judgeUntoldHoles come back to it.
        if (scanTo != 0) {
          resource->cover(track, scanFrom, scanTo, window.slack);
          if (!history->holesTold) resource->noteHolesUntold(track, scanFrom, scanTo);
        }
        next(true);
      },
      markTime,
      // A storage that told after the window was counted (it was not waited for): the
      // windows built from now on count what it holds too.
      [resource, track, slack = window.slack](storage::SessionHistory late) {
        // Does not call `next`: the window was already answered through the first callback, which
        // also did the covering.
        resource->noteStoredDiscontinuities(track, late.points, slack);
        resource->noteSessions(track, late.sessions);
        resource->noteTargetNeeds(targetNeedsOf(late.lengths));
      });
}

// Must run after learnHistoryBefore for the same window. Covering the window first would move the
// covered end past its start, and learnHistoryBefore would then see no gap to scan.
resource::MediaResource::DiscontinuityOrigin countWindow(const std::shared_ptr<resource::MediaResource>& resource,
                                                         uint16_t track, const manifest::WindowTimes& window) {
  const auto origin = resource->noteDiscontinuities(track, window.points, window.first, window.slack);
  resource->noteSessions(track, window.sessions);
  if (window.first != 0) resource->cover(track, window.first, window.last, window.slack);
  return origin;
}

// Gives exactly one entry per record, null records included, so that an index in the result is the
// same index in `records`.
std::vector<resource::WindowSegment> windowSegmentsOf(resource::MediaResource& resource,
                                                      const std::list<std::shared_ptr<manifest::SegmentRecord>>& records,
                                                      std::optional<uint16_t> track, bool holes, bool keptHoles) {
  std::vector<resource::WindowSegment> segments;
  segments.reserve(records.size());
  const auto head = std::find_if(records.begin(), records.end(), [](const auto& record) { return record != nullptr; });
  // With no record to name a main track, default entries still keep the result as long as the
  // input.
  if (head == records.end()) return std::vector<resource::WindowSegment>(records.size());
  const uint16_t main = (*head)->getMainTrackId();
  // Holes are judged on the first record's main track even when `track` names another. Without
  // `holes` this stays null, which also switches `keptHoles` off.
  const resource::SequenceMap* numbers = holes ? &resource.sequences(main) : nullptr;
  const manifest::SegmentRecord* before = nullptr;  // the last record of the main track
  uint64_t start = 0;
  for (const auto& record : records) {
    resource::WindowSegment segment;
    segment.start = start;
    segment.own = false;
    if (record) {
      // Chosen record by record: if track 3 is asked for and a record has just its main track 1,
      // its start and duration are read from track 1.
      const uint16_t own = track && record->hasTrack(*track) != 0 ? *track : record->getMainTrackId();
      if (record->hasTrack(own) != 0) {
        // `start` lives outside the loop so that a record with neither track, or a null one,
        // repeats the start of the one before it, with `own` false.
        segment.start = start = record->getTime(own, 0);
        segment.duration = record->getDurationTicks(own);
        segment.own = true;
      }
      if (record->hasTrack(main) != 0) {
        // A jump in sequence numbers marks a hole: 7 followed by 8 is none, 7 followed by 10
        // leaves 8 and 9 out. As `before` skips null records and those without the main track, the
        // jump is measured across them.
        if (numbers && before && record->getSequence(main) > before->getSequence(main) + 1) {
          if (numbers->unfilledBefore(record->getTime(main, 0), record->getDurationTicks(main))) {
            segment.afterHole = true;
            segment.untold = numbers->untoldBefore(record->getTime(main, 0), record->getDurationTicks(main));
          } else if (keptHoles) {
            // Numbers kept for what another storage holds there and did not give in time (or
            // may hold: it did not tell): not filled on this read, not known to stay a hole.
            segment.afterHole = segment.untold = true;
          }
        }
        before = record.get();
      }
    }
    segments.push_back(segment);
  }
  return segments;
}

// Reads at most twice: first as many records as the resource expects to need, then a wider set if
// those do not reach far enough for the placement.
void getLiveWindowRecords(
    const std::shared_ptr<cache::SegmentCache>& cache, const std::shared_ptr<resource::MediaResource>& resource,
    uint64_t key, const std::list<uint32_t>& trackIds, uint32_t count, uint32_t spare, uint64_t holdSeconds,
    const std::function<std::vector<resource::WindowSegment>(const std::list<std::shared_ptr<manifest::SegmentRecord>>&)>&
        segmentsOf,
    const std::function<void(LiveRecords)>& done, const MarkTime& markTime, bool sideBefore,
    const LiveLasting& lastingOf) {
  const uint32_t most = heldReachSegments(holdSeconds);
  const uint32_t asked = resource->liveWindowReach(key, count, most, heldReachIdleSeconds(holdSeconds), spare);
  // The upper bound of the second read. With a count of 6 and a hold of 60 s it is 66, with a hold
  // of 10 s it is 36, as the reach is at least 30. Where the sum would overflow, the count alone
  // is used.
  const uint32_t widest = count > std::numeric_limits<uint32_t>::max() - most ? count : count + most;
  cache->getSegmentsForTime(
      resource, trackIds, 0, asked,
      [cache, resource, key, trackIds, asked, widest, segmentsOf, done, markTime, sideBefore,
       lastingOf](LiveRecords records) {
        auto decide = [cache, resource, key, trackIds, asked, widest, segmentsOf, done, markTime,
                       sideBefore](LiveRecords records, uint64_t lasting) {
          // 0 means the first read is enough. A failed first read also gives 0, so `done` gets the
          // empty result without a second try.
          const uint32_t further =
              records ? resource->liveWindowReachFurther(key, segmentsOf(*records), asked, widest, lasting) : 0;
          if (further == 0) return done(std::move(records));
          // The storage may hold segments of the window given, or between it and those
          // answered, or before them that the window needs to last.
          cache->getSegmentsForTime(
              resource, trackIds, 0, further,
              [done, first = std::move(*records)](LiveRecords wider) mutable {
                // A failed wider read falls back to the records already in hand, so it cannot turn
                // a usable answer into a failure.
                done(wider ? std::move(wider) : LiveRecords(std::move(first)));
              },
              markTime, sideBefore);
        };
        if (!lastingOf || !records || records->empty()) return decide(std::move(records), 0);
        // Held by a shared pointer because lastingOf gets a reference and may call back later. The
        // callback moves the records out, so lastingOf must call it once and not touch its
        // reference afterwards.
        auto answered = std::make_shared<LiveRecords>(std::move(records));
        lastingOf(**answered, [decide, answered](uint64_t lasting) { decide(std::move(*answered), lasting); });
      },
      markTime, sideBefore);
}

void makeSegments(const Services& services, const std::shared_ptr<resource::MediaResource>& resource,
                  const std::vector<std::string>& paths, const std::function<void(bool)>& done) {
  // Counts the makes under way, and one for the loop that starts them. A make that got no
  // answer tells an outage only while no storage that lists the resource answers (a storage
  // that answers an error for one segment is still there).
  struct Makes {
    // Starting at 1 keeps a make that ends inside run() from finishing the whole too early. With
    // two such makes the count goes 1, 2, 1, 2, 1, and reaches 0 when the loop gives up its own
    // share.
    std::atomic<size_t> left{1};
    std::atomic<bool> unanswered{false};
    std::function<void(bool)> done;
    std::shared_ptr<storage::StorageManager> storages;
    std::string storageKey;
    void end() {
      // fetch_sub returns the value before the subtraction, so exactly the last one to end sees 1
      // and calls `done`.
      if (left.fetch_sub(1) != 1) return;
      // The storages are looked at just when some make went unanswered, and as they stand at the
      // end, not when that make failed.
      done(!unanswered.load() || someStorageAnswers());
    }
    bool someStorageAnswers() const {
      // Without a storage manager no outage can be told, so this counts as answering. With one, an
      // empty reader list counts as an outage, since any_of over nothing is false.
      if (!storages) return true;
      const auto readers = storages->storagesFor(storageKey);
      return std::any_of(readers.begin(), readers.end(), [](const auto& reader) { return !reader->failing(); });
    }
  };
  auto makes = std::make_shared<Makes>();
  makes->done = done;
  makes->storages = services.storageManager;
  makes->storageKey = resource->getStorageKey();
  const ResultCallback made = [makes](RequestProcessResult code, const auto&) {
    // Set before end(), so whichever make ends last sees it. Other results, such as NotFound, are
    // answers and do not count against the storages.
    if (code == StorageError) makes->unanswered = true;
    makes->end();
  };
  for (const std::string& path : paths) {
    http::request::ManifestRequest segment(path, "", {});
    // Paths without a time, like those of other kinds below, are passed over uncounted and neither
    // delay nor fail the whole.
    if (segment.time == 0) continue;
    if (segment.kind == http::request::ManifestRequest::Mp4Segment) {
      // Counted before run(), which may call `made` before it returns.
      ++makes->left;
      Mp4SegmentProcess(services).run(std::move(segment), resource, made, [] {});
    } else if (segment.kind == http::request::ManifestRequest::TsSegment) {
      ++makes->left;
      TsSegmentProcess(services).run(std::move(segment), resource, made, [] {});
    }
  }
  // Gives up the loop's own share. With no segment to make, `done` runs right here, with true.
  makes->end();
}

void answerLiveBuild(const Services& services, const std::shared_ptr<resource::MediaResource>& resource,
                     const std::vector<std::string>& paths, size_t awaited, std::chrono::milliseconds wait,
                     LiveBuildSteps steps) {
  // The newest `awaited` paths decide the answer, all of them the keeping.
  struct Makes {
    // One for each of the two makeSegments calls below; whichever group ends last decides whether
    // the build is kept or the former one is prolonged.
    std::atomic<int> left{2};
    std::atomic<bool> made{true};
  };
  auto makes = std::make_shared<Makes>();
  // The time is taken here, before the makes start, so that keepSeconds runs from the build and
  // slow makes do not stretch it.
  auto ended = [makes, resource, steps, builtAt = resource->clockSeconds()](bool made) {
    if (!made) makes->made = false;
    if (makes->left.fetch_sub(1) != 1) return;
    if (makes->made.load())
      resource->keepLastBuilt(steps.key, steps.build, steps.keepSeconds, builtAt);
    else
      resource->prolongLastBuilt(steps.key, steps.keepSeconds, builtAt);
  };
  // With 5 paths and 2 awaited, the first 2 decide the answer and the other 3 count just for the
  // keeping. The minimum keeps the iterator inside the list when more are awaited than there are.
  const auto split = paths.begin() + static_cast<std::ptrdiff_t>(std::min(awaited, paths.size()));
  auto once = std::make_shared<common::AnswerOnce>();
  makeSegments(services, resource, std::vector<std::string>(paths.begin(), split), [once, steps, ended](bool made) {
    // Comes before the claim because the keeping must be settled even when the wait ran out and
    // the answer has already gone.
    ended(made);
    if (!once->claim()) return;
    if (made)
      steps.answer();
    else
      steps.answerHeld();
  });
  makeSegments(services, resource, std::vector<std::string>(split, paths.end()), ended);
  // The awaited makes may all have ended inside the call above, and then no timer is needed.
  if (once->claimed()) return;
  // When the wait ends first, the new build is answered, not the held one, since no outage has
  // been found by then. The claim lets just one of timer and makes answer.
  common::postToWorkerPoolAfter(wait, [once, answer = steps.answer] {
    if (once->claim()) answer();
  });
}

std::chrono::milliseconds liveBuildWait(double targetSeconds) {
  // Written as a negation so that NaN lands here too; clamp would pass it on to the integer cast.
  if (!(targetSeconds > 0)) return std::chrono::milliseconds(100);
  // Seconds times 500 is half the target in milliseconds: 0.6 s gives 300, 0.1 s gives 50 and is
  // raised to 100, 6 s gives 3000 and is cut to 500.
  return std::chrono::milliseconds(static_cast<int64_t>(std::clamp(targetSeconds * 500, 100.0, 500.0)));
}

void answer(const ResultCallback& callback, RequestProcessResult code, const std::string& text) {
  // As a body kept by the answer: a receiver that takes those needs no stream.
  auto kept = std::make_shared<const std::string>(text);
  // Taken before `kept` is moved away. Moving the pointer leaves the string where it is, so the
  // view stays valid as long as the body's keeper lives.
  const std::string_view bytes(*kept);
  callback(code, SharedBody{std::move(kept), bytes});
}

namespace {

// The receiver of answeredAgainWhileAway, in both forms of a result callback.
struct KeepsServed {
  std::shared_ptr<resource::MediaResource> resource;
  std::string key;
  ResultCallback callback;

  static bool succeeded(RequestProcessResult code) {
    return code == Processed || code == ProcessedShared || code == Cached;
  }
  // A storage failure answered from the copy served before.
  bool answeredFromCopy(RequestProcessResult code) const {
    // Just a storage failure is covered up. A NotFound, for example, reaches the caller even if a
    // copy exists.
    if (code != StorageError) return false;
    std::optional<resource::ServedCopies::Copy> copy = resource->served().find(key);
    if (!copy) return false;
    LOG_DEBUG << "No storage answers for resource " << resource->getName() << ": " << key
              << " is answered as served before";
    // Answered as Cached, which counts as a success to the receiver. The keeper travels with the
    // bytes, so they outlive the copy's removal from the resource.
    callback(Cached, SharedBody{std::move(copy->keeper), copy->bytes});
    return true;
  }
  void operator()(RequestProcessResult code, std::stringstream& body) const {
    if (answeredFromCopy(code)) return;
    if (succeeded(code)) {
      // str() copies the text without moving the stream's read position, so the callback still
      // gets the whole body.
      auto text = std::make_shared<const std::string>(body.str());
      const std::string_view bytes(*text);
      resource->served().keep(key, std::move(text), bytes);
    }
    callback(code, body);
  }
  void operator()(RequestProcessResult code, const SharedBody& body) const {
    if (answeredFromCopy(code)) return;
    // A body without a keeper is passed on but not kept, as nothing would hold its bytes alive
    // after the answer.
    if (succeeded(code) && body.keeper) resource->served().keep(key, body.keeper, body.bytes);
    callback(code, body);
  }
};

}  // namespace

ResultCallback answeredAgainWhileAway(const std::shared_ptr<resource::MediaResource>& resource, std::string key,
                                      ResultCallback callback) {
  // Without a resource there is nowhere to keep copies, so the callback goes back unwrapped.
  if (!resource) return callback;
  return ResultCallback(KeepsServed{resource, std::move(key), std::move(callback)});
}

std::shared_ptr<resource::MediaResource> findManifestResource(const Services& services, const std::string& name) {
  std::shared_ptr<resource::MediaResource> resource = services.resourceManager->findResource(name);
  if (resource) return resource;
  const auto& storages = services.storageManager;
  if (!storages || !storages->getStorageForResource(name)) {
    LOG_DEBUG << "Resource " << name << " not found on storage";
    // This request still ends without a resource; the lookup is for the ones that follow.
    if (storages) storages->lookFor(name);
    return nullptr;
  }
  // Reached after a storage is known for the name, so names no storage lists do not add entries to
  // the registry.
  return services.resourceManager->getResource(name);
}

std::optional<RequestProcessResult> refusalOfUnstored(const Services& services, const std::string& name) {
  const auto& storages = services.storageManager;
  if (!storages || !services.resourceManager) return std::nullopt;
  const std::shared_ptr<resource::MediaResource> registered = services.resourceManager->findResource(name);
  // Checked before the storages so that a blocked resource gets its own process's answer, not a
  // NotFound or StorageError from here.
  if (registered && registered->isBlocked()) return std::nullopt;
  // A registered resource may be stored under a key other than its name, and the lists are
  // searched by that key.
  const std::string storageKey = registered ? registered->getStorageKey() : name;
  switch (storages->holding(storageKey)) {
    case storage::StorageManager::Holding::Listed: return std::nullopt;
    case storage::StorageManager::Holding::Unlisted:
      // A name the registry does not hold is refused by its process (findManifestResource).
      if (!registered) return std::nullopt;
      // A new stream may have come since the lists were read: they are read again at once.
      storages->lookFor(storageKey);
      LOG_DEBUG << "Resource " << name << " is held by no storage";
      return NotFound;
    case storage::StorageManager::Holding::Unknown:
      if (registered) return std::nullopt;
      storages->lookFor(storageKey);
      LOG_DEBUG << "Resource " << name << " is not listed while a storage does not answer";
      return StorageError;
  }
  return std::nullopt;
}

unsigned playlistCacheLifetime(const manifest::SegmentRecord& first) {
  const float seconds = first.getMinDuration();
  // Not a positive number (NaN included), or no track at all (the largest float): nothing
  // to keep it by.
  if (!(seconds > 0.0f) || seconds >= std::numeric_limits<float>::max()) return 0;
  // Capped before the cast, because converting a float beyond the range of unsigned is undefined.
  // The cast drops the fraction: 5.9 s gives 5, and 0.8 s gives 0.
  return static_cast<unsigned>(std::min(seconds, static_cast<float>(kMaxPlaylistCacheSeconds)));
}

unsigned staleKeepSeconds(double targetSeconds, uint64_t holdSeconds) {
  // NaN fails both comparisons and so becomes 1, like values below 1 s or of a day and more; the
  // cast below thus gets a small whole number.
  const double target = targetSeconds >= 1.0 && targetSeconds < 86400.0 ? std::ceil(targetSeconds) : 1.0;
  const uint64_t hold = std::min<uint64_t>(holdSeconds, kMaxPlaylistCacheSeconds);
  // The larger of the two wins. A 6.2 s target rounds up to 7 and gives 28 s, so a hold of 10 s
  // yields 28 and a hold of 60 s yields 60.
  return std::max(kStaleTargetDurations * static_cast<unsigned>(target), static_cast<unsigned>(hold));
}

double longestSegmentSeconds(const std::list<std::shared_ptr<manifest::SegmentRecord>>& records) {
  double longest = 0;
  for (const auto& record : records) {
    if (!record) continue;
    for (uint16_t track : record->getTrackIds()) longest = std::max(longest, static_cast<double>(record->getDuration(track)));
  }
  return longest;
}

MediaInfoFetch fetchMediaInfo(storage::StorageManager* storages, const std::shared_ptr<resource::MediaResource>& resource,
                              uint64_t time) {
  using Outcome = MediaInfoFetch::Outcome;
  const std::string storageKey = resource->getStorageKey();
  // Also a listed resource that no storage was known to hold is looked for at once.
  const auto readers = storages ? storages->storagesFor(storageKey) : std::vector<std::shared_ptr<storage::StorageReader>>{};
  if (readers.empty()) {
    if (storages)
      storages->warnNoStorage(storageKey);
    else
      LOG_WARN << "No storage for resource: " << storageKey;
    return {Outcome::NoStorage, nullptr, ""};
  }
  // The storage that serves the resource, else the next one that answers.
  using Read = storage::StorageManager::Read;
  using Got = storage::StorageManager::Got<MediaInfoFetch>;
  auto turn = storages->readInTurn<MediaInfoFetch>(storageKey, readers, [resource, time](storage::StorageReader& reader) {
    MediaInfoFetch fetch = fetchMediaInfo(reader, resource, time);
    // Just a failed request moves on to the next storage. Empty and Unreadable count as served and
    // end the turn, though a further storage might have told more.
    const Read read = fetch.outcome == Outcome::Failed ? Read::Failed : Read::Served;
    return Got{read, std::move(fetch)};
  });
  // No storage answered (in time): as one that failed.
  if (!turn.served) return {Outcome::Failed, nullptr, ""};
  return turn.value;
}

MediaInfoFetch fetchMediaInfo(storage::StorageReader& reader, const std::shared_ptr<resource::MediaResource>& resource,
                              uint64_t time) {
  using Outcome = MediaInfoFetch::Outcome;
  std::optional<std::string> answer =
      reader.getMediaInfo(storage::mediaInfoRequest(resource->getStorageKey(), time));
  // No value means the request failed; an empty text is a real answer. Merging the two would make
  // an outage look like a resource without streams.
  if (!answer) return {Outcome::Failed, nullptr, ""};
  if (answer->empty()) return {Outcome::Empty, nullptr, ""};
  // The reader throws for text that is not JSON, lacks "create_time" or holds a stream it
  // cannot place.
  try {
    return {Outcome::Found, resource::MediaInfo(*answer).getEntry(), ""};
  } catch (const std::exception& e) {
    LOG_ERROR << "Unreadable media information for resource " << resource->getName() << ": " << e.what();
    return {Outcome::Unreadable, nullptr, e.what()};
  }
}

MediaInfoResult mediaInfoOf(const MediaInfoFetch& fetch) {
  using Outcome = MediaInfoFetch::Outcome;
  switch (fetch.outcome) {
    case Outcome::Found: return fetch.entry;
    // The pointer type is spelled out so that the optional holds a null pointer; a bare nullopt
    // would read as a storage failure.
    case Outcome::Empty: return std::shared_ptr<resource::MediaInfoEntry>();
    case Outcome::NoStorage:
    case Outcome::Failed:
    case Outcome::Unreadable: break;
  }
  return std::nullopt;
}

namespace {

// The main track a "/mediainfo" answer tells; kNoMainTrack when it tells none.
int32_t mainTrackIn(const std::string& answer) {
  if (answer.empty()) return resource::MediaResource::kNoMainTrack;
  try {
    const std::shared_ptr<resource::MediaInfoEntry> entry = resource::MediaInfo(answer).getEntry();
    if (!entry) return resource::MediaResource::kNoMainTrack;
    // The first video stream listed wins: with audio 1, video 2 and video 3 the answer is 2.
    for (const auto& stream : entry->streams)
      if (stream.type == resource::MediaStream::Type::Video) return static_cast<int32_t>(stream.id);
    return resource::MediaResource::kAudioAlone;
  } catch (const std::exception&) {
    return resource::MediaResource::kNoMainTrack;
  }
}

}  // namespace

int32_t learnMainTrack(storage::StorageManager* storages, const std::shared_ptr<resource::MediaResource>& resource,
                       uint64_t time) {
  if (!storages || !resource) return resource::MediaResource::kNoMainTrack;
  const std::string storageKey = resource->getStorageKey();
  const auto readers = storages->storagesFor(storageKey);
  const std::string body = storage::mediaInfoRequest(storageKey, time);
  // An ask may be answered long after this function returned, so the callback must not keep the
  // resource alive.
  std::weak_ptr<resource::MediaResource> weak = resource;
  const auto keep = [weak](const std::optional<std::string>& answer) {
    const int32_t main = answer ? mainTrackIn(*answer) : resource::MediaResource::kNoMainTrack;
    // An answer that tells no main track leaves the one already known in place.
    if (auto held = weak.lock(); held && main != resource::MediaResource::kNoMainTrack) held->setMainTrack(main);
  };
  storage::StorageAsks::Options options;
  // One deadline, fixed before the loop, is shared by all storages; setting it inside would let
  // the wait grow with their number.
  options.deadline = std::chrono::steady_clock::now() + storage::StorageAsks::kWait;
  options.fresh = std::chrono::seconds(10);
  options.usable = std::chrono::minutes(1);
  for (const auto& reader : readers) {
    const storage::StorageAsks::Told told =
        storages->asks().ask(reader, storage::StorageAsks::Kind::MediaInfo, body, options, keep);
    if (told.state != storage::StorageAsks::State::Answered) continue;
    // The first storage that answers tells (a storage that knows no streams tells none).
    keep(told.answer);
    break;
  }
  // Read from the resource, not from the answer above, so a track learnt earlier still counts when
  // nothing was told now.
  return resource->getMainTrack();
}

void collectTrackBitrates(const std::list<std::shared_ptr<manifest::SegmentRecord>>& records,
                          manifest::TrackBitrates& out) {
  using ::resource::kTicksPerSecond;
  struct Sum {
    uint64_t bits = 0;   // over the window
    uint64_t ticks = 0;
    uint64_t peak = 0;   // the highest segment rate
  };
  std::map<uint16_t, Sum> sums;
  for (const auto& record : records) {
    if (!record) {
      LOG_ERROR << "No seg for bandwidth calculation";
      continue;
    }
    for (uint16_t trackId : record->getTrackIds()) {
      // One segment of the track: the rates its entries carry, else its size over its time.
      uint64_t bits = 0, ticks = 0, namedPeak = 0;
      record->forEachEntry(trackId, [&](const resource::ResourceEntry& entry) {
        // Chosen for each entry, so one segment may mix both sources. At 2000000 bit/s, 20000
        // ticks give 4000000 bits; an entry without a rate but with 500000 bytes gives the same.
        bits += entry.avgBitrate != 0 ? entry.avgBitrate * entry.duration / kTicksPerSecond : entry.dataSize * 8;
        ticks += entry.duration;
        namedPeak = std::max(namedPeak, entry.peakBitrate);
      });
      Sum& sum = sums[trackId];
      sum.bits += bits;
      sum.ticks += ticks;
      // The peak is the highest of the named peaks and the segment's own rate: 4000000 bits over
      // 20000 ticks is 2000000 bit/s. A segment without duration has no rate of its own.
      sum.peak = std::max({sum.peak, namedPeak, ticks != 0 ? bits * kTicksPerSecond / ticks : 0});
    }
  }
  for (const auto& [trackId, sum] : sums) {
    // Weighted by time, not a mean of rates: 4000000 bits in 2 s and 5000000 bits in 1 s average
    // to 3000000 bit/s, with a peak of 5000000.
    const uint64_t average = sum.ticks != 0 ? sum.bits * kTicksPerSecond / sum.ticks : 0;
    // Entries without duration add bits but no time, which can lift the average above every
    // segment's rate; the maximum keeps the peak from falling below it. Tracks absent from the
    // records keep what `out` held.
    out[trackId] = {average, std::max(sum.peak, average)};
  }
}

void collectTrackBitrates(const std::shared_ptr<manifest::SegmentRecord>& record, manifest::TrackBitrates& out) {
  collectTrackBitrates(std::list<std::shared_ptr<manifest::SegmentRecord>>{record}, out);
}

bool encryptWholeSegment(std::vector<char>& data, size_t offset, const encrypting::AES128KeyStore::KeyMap& keys,
                         uint32_t keyIndex, uint32_t sequence) {
  auto key = keys.find(keyIndex);
  // A missing key is not logged here, and `data` is still untouched.
  if (key == keys.end()) return false;
  // The IV follows from the sequence number alone, so the caller must pass the number under which
  // the player will decrypt this segment.
  encrypting::AES128Encryptor encryptor(key->second.key, encrypting::makeSequenceIV(sequence));
  if (!encryptor.encrypt(data, offset)) {
    LOG_ERROR << "Could not create AES128 cipher";
    return false;
  }
  return true;
}

}  // namespace edgecast::server
