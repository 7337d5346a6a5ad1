// MPEG-DASH manifests: the resource and session on the HTTP thread, then on the worker pool
// the live MPD from the resource's playlist cache, or media information, the segment window
// of the session's position, the MPD and, for a Common-Encrypted resource, its keys.
#include "edgecast/src/server/dash_manifest_process.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include "common/concurrency/named_thread.h"
#include "common/logger.h"
#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/common/worker_pool.h"
#include "transport/resource/time_units.h"

namespace edgecast::server {

namespace {

uint32_t limitOf(int32_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0; }

// What a live MPD about to be answered answers: itself, or the newest one answered before
// when its window lies behind that one's (MediaResource::answerNoOlder): a build that ends
// after a newer one, a storage that lags behind the one read before, or the MPD held through
// an outage when a newer one was answered since would take players back. The window's place
// is its main track's first and last sequence numbers.
std::shared_ptr<const manifest::MpegDashManifest> noOlder(const std::shared_ptr<resource::MediaResource>& resource,
                                                          const std::shared_ptr<const manifest::MpegDashManifest>& mpd,
                                                          uint64_t holdSeconds) {
  if (!mpd) return mpd;
  const auto answered = answeredNoOlder(*resource, kDashCacheKey, mpd,
                                        staleKeepSeconds(mpd->getLongestSegmentSeconds(), holdSeconds));
  if (answered != mpd)
    LOG_DEBUG << "Live MPD of resource " << resource->getName() << " from " << mpd->getSequenceSpan()->first
              << " is behind one answered before: that one is answered again";
  return answered;
}

// A live MPD's window among the newest segments the storage answered (as many as
// getLiveWindowRecords asked for): placed as a live playlist's is (resource::LiveWindow), by
// its main track, its usual length the window MpegDashManifest::fitWindow keeps of them. A
// held MPD's players stand anywhere in its window, a suggested delay behind its newest
// segment or stalled at its end (a DASH player places itself by the time-shift depth), so the
// window after a hold keeps all of the held one too (noteHeldWindow). Its timeline names
// segments by their times and leaves a hole no storage fills out, so it lists both sides of
// one, also of one too wide for a playlist's gap entries (whose side before its records hold:
// getLiveWindowRecords' `sideBefore`), and keeps its usual length across it. `holdSeconds`
// ("live_hold_period") bounds the catch-up after an outage (heldReachSegments,
// heldReachIdleSeconds). Answers the usual window's length, 1/10000 s.
uint64_t placeLiveMpdWindow(resource::MediaResource& resource, cache::SegmentCache::Records& records, uint32_t count,
                            uint64_t holdSeconds) {
  cache::SegmentCache::Records usual = records;
  manifest::MpegDashManifest::fitWindow(usual, count);
  const resource::WindowPlace place = resource.placeLiveWindow(
      kDashCacheKey, windowSegmentsOf(resource, records, std::nullopt, false),
      resource::WindowRule{static_cast<uint32_t>(usual.size()), 0, heldReachSegments(holdSeconds),
                           heldReachIdleSeconds(holdSeconds) * ::resource::kTicksPerSecond});
  records.erase(std::next(records.begin(), static_cast<std::ptrdiff_t>(place.to)), records.end());
  records.erase(records.begin(), std::next(records.begin(), static_cast<std::ptrdiff_t>(place.from)));
  return manifest::MpegDashManifest::listedDuration(usual);
}

}  // namespace

void DashManifestProcess::run(http::request::ManifestRequest&& request, const ResultCallback& callback,
                              MarkTime markTime) const {
  const std::string& name = request.resourceId;
  std::shared_ptr<resource::MediaResource> resource = findManifestResource(services, name);
  if (!resource) return answer(callback, NotFound, "");
  if (resource->isBlocked()) return answer(callback, NotFound, "");
  // An archive position is measured back from now: a time ahead of now has no segments, and
  // its availability start would lie before the epoch.
  if (request.time < 0 || request.time > services.sessionManager->now()) return answer(callback, BadRequest, "Bad time\n");
  resource->addSession(request.sessionId, request.time != 0);
  markTime();
  const uint64_t hold = services.storageManager ? services.storageManager->liveHold() : 0;
  common::postToWorkerPool([this, callback, request, resource, markTime, hold] {
    markTime();
    concurrency::nameThisThread("p_dash_req");
    const bool live = request.time == 0;
    make(
        request, resource,
        [callback, markTime, resource, live, hold](const DashResult& mpd, bool cached) {
          markTime();
          std::stringstream body;
          RequestProcessResult code = Processed;
          // While the storage does not answer, the live MPD built before is answered again
          // for a few target durations.
          bool first = false;
          auto kept = !mpd && live ? std::dynamic_pointer_cast<const manifest::MpegDashManifest>(
                                         resource->getLastBuilt(kDashCacheKey, first))
                                   : nullptr;
          if (kept) {
            if (first)
              LOG_WARN << "Storage does not answer for resource " << resource->getName()
                       << ": the live MPD built before is answered again until it does";
            const auto answered = noOlder(resource, kept, hold);
            // The next live MPD goes on from what its players were given, all of it
            // (placeLiveMpdWindow).
            if (answered->getNewestStart() != 0)
              resource->noteHeldWindow(kDashCacheKey, answered->getNewestStart(), answered->getOldestStart());
            answered->write(body);
          } else if (!mpd) {
            // No MPD to hold (an edge started during an outage): once the storage is back,
            // its windows go on as a held one's do.
            if (live) resource->noteUnansweredWindow(kDashCacheKey);
            body << "Can't make mpd\n";
            code = StorageError;
          } else if (!*mpd) {
            body << "Can't make mpd\n";
            code = NotFound;
          } else {
            (*mpd)->write(body);
            code = cached ? Cached : Processed;
          }
          callback(code, body);
        },
        markTime);
  });
}

void DashManifestProcess::make(const http::request::ManifestRequest& request,
                               std::shared_ptr<resource::MediaResource> resource, DashCallback callback,
                               MarkTime markTime) const {
  const auto& sessionManager = services.sessionManager;
  const std::string name = resource->getName();
  if (request.time < 0 || request.time > sessionManager->now()) {
    LOG_ERROR << "Bad time for dash playlist for resource " << name;
    return callback(std::shared_ptr<const manifest::MpegDashManifest>(), false);
  }
  const uint64_t requested = ::resource::secondsToTicks(static_cast<uint64_t>(request.time));
  if (requested == 0) {
    auto cached = std::dynamic_pointer_cast<const manifest::MpegDashManifest>(resource->getCachedObject(kDashCacheKey));
    if (cached) {
      LOG_DEBUG << "Live dash manifest cached for resource: " << name;
      return callback(cached, true);
    }
  }

  const MediaInfoResult info =
      mediaInfoOf(fetchMediaInfo(services.storageManager.get(), resource, requested));
  if (!info) {
    LOG_ERROR << "Storage error while getting mediastreams for resource " << name;
    return callback(std::nullopt, false);
  }
  // A storage that lists a resource that was live but knows nothing of it yet (it has just
  // started): the live MPD is held (or answered 503), not ended.
  const bool wasLive = requested == 0 && resource->liveWindowGiven(kDashCacheKey);
  if (!*info) {
    LOG_ERROR << "No mediastreams for resource " << name;
    if (wasLive) return callback(std::nullopt, false);
    return callback(std::shared_ptr<const manifest::MpegDashManifest>(), false);
  }
  std::shared_ptr<const resource::MediaInfoEntry> mediaInfo = *info;

  // Live play has its segments at their storage times (availability from the epoch). A
  // time-shift session keeps the wall clock of its first request, so its window moves on
  // with real time while its times stay the same from one request to the next.
  uint64_t position = 0;
  uint64_t shift = 0;  // wall clock - archive time
  std::shared_ptr<session::SessionUser> session;
  if (requested != 0) {
    const uint64_t now = ::resource::secondsToTicks(static_cast<uint64_t>(sessionManager->now()));
    session = sessionManager->getSession(session::SessionUser::Id(request.sessionId, name, requested));
    position = static_cast<uint64_t>(session->getArchivePosition(static_cast<int64_t>(now)));
    uint64_t wallClock = 0;
    if (position != 0) {
      wallClock = static_cast<uint64_t>(session->getArchiveStartWallClock());
    } else {
      session->setArchiveStart(static_cast<int64_t>(requested), static_cast<int64_t>(now));
      position = requested;
      wallClock = now;
    }
    shift = wallClock - requested;
  }

  std::list<uint32_t> tracks;
  for (const auto& stream : mediaInfo->streams)
    if (stream.type == resource::MediaStream::Type::Audio || stream.type == resource::MediaStream::Type::Video)
      tracks.push_back(static_cast<uint32_t>(stream.id));
  if (tracks.empty()) {
    LOG_ERROR << "No mediastreams for resource " << name;
    return callback(std::shared_ptr<const manifest::MpegDashManifest>(), false);
  }

  // The settings as they are now: a reload meanwhile does not mix two configurations.
  const resource::MediaResource::Settings settings = resource->settings();
  const auto count = static_cast<uint32_t>(
      std::min<uint64_t>(resource->getSegmentCount(), std::numeric_limits<uint32_t>::max()));
  // A live MPD may list more segments than the resource's count: see MpegDashManifest::fitWindow,
  // and more still after an outage (placeLiveMpdWindow).
  const uint64_t hold = services.storageManager ? services.storageManager->liveHold() : 0;
  const uint32_t usualFetch = manifest::MpegDashManifest::recordsToFetch(count);
  // Where the MPD's segment paths begin: an MPD is asked for at "/<resource>/<file>".
  const std::string dir = "/" + request.resourceId + "/";
  // A live MPD begun before a new segment was announced is answered, not cached.
  const uint64_t generation = resource->cacheGeneration();
  const cache::SegmentCache::RecordsCallback onRecords =
      [cache = services.segmentCache, resource, name, settings, position, shift, session, mediaInfo, callback,
       markTime, count, hold, services = services, dir, generation](std::optional<cache::SegmentCache::Records> records) {
        markTime();
        if (!records) {
          LOG_WARN << "Storage error for segments for dash playlist for resource " << name;
          return callback(std::nullopt, false);
        }
        uint64_t usualTicks = 0;
        if (position == 0) usualTicks = placeLiveMpdWindow(*resource, *records, count, hold);
        if (records->empty()) {
          LOG_WARN << "No segments for dash playlist for resource " << name;
          if (position == 0 && resource->liveWindowGiven(kDashCacheKey)) return callback(std::nullopt, false);
          return callback(std::shared_ptr<const manifest::MpegDashManifest>(), false);
        }
        // The window starts at the session's position, which is "now" on the time-shifted
        // clock: by the MPD's availability times none of its segments would be out yet, and
        // a player waits for each until it has left the window again. The availability
        // start is moved back by how far the session's first window reached, so the window
        // ends at "now", as a live one does, and stays the same for the whole session.
        uint64_t availabilityStart = 0;
        if (session) {
          const uint64_t span = manifest::MpegDashManifest::listedDuration(*records);
          const auto lead = static_cast<uint64_t>(session->settleWindowLead(
              static_cast<int64_t>(std::min<uint64_t>(span, std::numeric_limits<int64_t>::max()))));
          availabilityStart = shift > lead ? shift - lead : 0;
        }
        manifest::TrackBitrates bitrates;
        collectTrackBitrates(*records, bitrates);
        const unsigned lifetime = playlistCacheLifetime(*records->front());
        const auto& encryptConfig = settings.encryptConfig;
        const bool cenc = encryptConfig && encryptConfig->allowCenc;
        auto mpd = std::make_shared<manifest::MpegDashManifest>(
            availabilityStart, mediaInfo, bitrates, limitOf(settings.config.max_bandwidth),
            limitOf(settings.config.max_video_width), cenc, *records);
        if (position == 0 && usualTicks < manifest::MpegDashManifest::listedDuration(*records))
          mpd->setUsualWindow(usualTicks);
        // Period ids count the discontinuities known up to the window's first record, and
        // the first Period starts where its discontinuity began it, so a Period keeps its id
        // and start while the window slides through it, on every edge.
        const uint16_t main = records->front()->getMainTrackId();
        const manifest::WindowTimes window = mpd->getWindowTimes(*records);
        const unsigned keep = staleKeepSeconds(longestSegmentSeconds(*records), hold);
        learnHistoryBefore(cache, resource, main, window, markTime, [=](bool learnt) {
          if (!learnt) return callback(std::nullopt, false);
          const auto origin = countWindow(resource, main, window);
          mpd->setDiscontinuitySequence(origin.count, origin.start);
          // A live MPD is answered once the newest segments it lists are made, as a live
          // playlist is, and held through an outage only once all are (answerLiveBuild): held,
          // it lists only what this edge serves. Where no storage answered while the newest
          // were made, the MPD built before is answered.
          auto publish = [resource, position, lifetime, keep, callback, services = services, dir, generation, hold,
                          wait = liveBuildWait(longestSegmentSeconds(*records))](
                             const std::shared_ptr<manifest::MpegDashManifest>& mpd) {
            if (position != 0) return callback(std::shared_ptr<const manifest::MpegDashManifest>(mpd), false);
            std::vector<std::string> paths = mpd->listedSegments();
            for (std::string& path : paths) path.insert(0, dir);
            // The newest segment of each representation: as many as there are directories.
            std::set<std::string> representations;
            for (const std::string& path : paths) representations.insert(path.substr(0, path.rfind('/')));
            answerLiveBuild(services, resource, paths, representations.size(), wait,
                            LiveBuildSteps{[resource, lifetime, callback, mpd, generation, hold] {
                                             const auto answered = noOlder(resource, mpd, hold);
                                             resource->putCachedObject(kDashCacheKey, answered, lifetime, generation);
                                             callback(answered, false);
                                           },
                                           [callback] { callback(std::nullopt, false); }, kDashCacheKey, mpd,
                                           keep});
          };
          if (!encryptConfig) return publish(mpd);
          // An encrypted resource is never served in the clear.
          if (!cenc) {
            LOG_ERROR << "CTR not allowed";
            return callback(std::shared_ptr<const manifest::MpegDashManifest>(), false);
          }
          if (!settings.cencKeyStore) {
            LOG_ERROR << "No CENC key";
            return callback(std::shared_ptr<const manifest::MpegDashManifest>(), false);
          }
          settings.cencKeyStore->getKeys(
              [mpd, publish, callback](const std::shared_ptr<const encrypting::CencKeyProvider::DrmKeys>& keys) {
                if (!keys || keys->empty()) {
                  LOG_ERROR << "No CENC key";
                  return callback(std::shared_ptr<const manifest::MpegDashManifest>(), false);
                }
                mpd->setCencKeys(keys);
                publish(mpd);
              });
        });
      };
  if (position != 0) return services.segmentCache->getSegmentsForTime(resource, tracks, position, count, onRecords, markTime);
  getLiveWindowRecords(
      services.segmentCache, resource, kDashCacheKey, tracks, usualFetch, 0, hold,
      [resource](const cache::SegmentCache::Records& records) {
        return windowSegmentsOf(*resource, records, std::nullopt, false);
      },
      onRecords, markTime, true);
}

}  // namespace edgecast::server
