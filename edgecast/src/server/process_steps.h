#pragma once
// What the request processes of the worker share: the services they reach, and the steps
// that more than one of them takes, written once here.
//
//   Services services{storageManager, resourceManager, sessionManager, segmentCache, previewCache};
//   auto resource = findManifestResource(services, request.resourceId);   // may be empty
//   MediaInfoFetch info = fetchMediaInfo(services.storageManager.get(), resource, time);
//   resource->putCachedObject(key, playlist, playlistCacheLifetime(*records.front()));
//
// The processes each live in a file pair of their own: hls_playlist_process (media
// playlists), master_playlist_process (master playlists), dash_manifest_process (MPD),
// ts_segment_process (MPEG-TS), mp4_segment_process (fMP4 init and media),
// preview_process, webvtt_process; worker dispatches to them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edgecast/src/encrypting/aes128_key_store.h"
#include "edgecast/src/manifest/discontinuity.h"
#include "edgecast/src/manifest/master_manifest.h"
#include "edgecast/src/manifest/segment_record.h"
#include "edgecast/src/resource/media_info.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/server/request_process_result.h"
#include "edgecast/src/session/session_manager.h"
#include "edgecast/src/storage/storage_manager.h"

namespace edgecast::cache {
class SegmentCache;
class PreviewCache;
}  // namespace edgecast::cache

namespace edgecast::server {

// Appends a time mark to the request's access-log record; called only before the answer.
using MarkTime = std::function<void()>;

// The shared services every process reaches (any of them may be empty in the front's
// tests, which answer nothing).
struct Services {
  std::shared_ptr<storage::StorageManager> storageManager;
  std::shared_ptr<resource::ResourceManager> resourceManager;
  std::shared_ptr<session::SessionManager> sessionManager;
  std::shared_ptr<cache::SegmentCache> segmentCache;
  std::shared_ptr<cache::PreviewCache> previewCache;
};

// Before a window of `track` is counted (resource::MediaResource::noteDiscontinuities), the
// resource learns what the storages hold of the time line before it that no window of this
// edge listed (cache::SegmentCache::getStoredHistory): where it begins in a source session
// whose beginning no window listed (the edge has just started), where the sessions before
// it began, as far back as the storages hold; and where the media breaks in the
// kBreakLookBack before it, or since the last window when the resource was not asked for a
// while. So a window counts the discontinuities before it as an edge that listed them does.
// `next` runs at once when there is nothing to learn, else from the worker pool, with false
// when no storage told. The serving storage's answer is enough: another storage is waited for
// a bounded time only, and what it tells later counts for the windows after
// (cache::SegmentCache::getStoredHistory). Holes the storages could not judge when they were
// read (one that may fill them was away, or did not tell in time) are judged again once every
// storage can tell, so that a window's count does not hang on when the edge started.
void learnHistoryBefore(const std::shared_ptr<cache::SegmentCache>& cache,
                        const std::shared_ptr<resource::MediaResource>& resource, uint16_t track,
                        const manifest::WindowTimes& window, const MarkTime& markTime,
                        const std::function<void(bool)>& next);
// As far back as a window placed afresh takes the target durations of stored segments.
constexpr uint64_t kBreakLookBack = resource::LiveTarget::kLookBackTicks;  // 1/10000 s
// A span read while a storage that may fill its holes could not tell is read again once every
// storage lists what it holds, beside the builds: how long that read waits for the storages
// other than the serving one (it holds no player up).
constexpr std::chrono::milliseconds kUntoldHolesWait{10000};

// The same window counted (once its history is learnt): the resource notes its
// discontinuities and sessions, the span it lists is known from now on, and the answer is the
// window's discontinuity sequence and where its first Period began
// (resource::MediaResource::noteDiscontinuities).
resource::MediaResource::DiscontinuityOrigin countWindow(const std::shared_ptr<resource::MediaResource>& resource,
                                                         uint16_t track, const manifest::WindowTimes& window);

// Makes the media segments `paths` of `resource` (request paths, "/<id>/tracks-.../time-...",
// MPEG-TS or fMP4), in that order, as players' requests would: each is kept in its record
// for the requests that follow. `done` runs once all have ended, with false when one of
// them got no answer and no storage that lists the resource answers now (every one is
// failing, or none lists it).
void makeSegments(const Services& services, const std::shared_ptr<resource::MediaResource>& resource,
                  const std::vector<std::string>& paths, const std::function<void(bool)>& done);

// What a live playlist or MPD build does with its result (answerLiveBuild).
struct LiveBuildSteps {
  std::function<void()> answer;  // answers (and caches) the new build
  std::function<void()> answerHeld;  // answers instead of it once a make found no storage answering
  // Kept under `key` of the resource as the build answered again while no storage answers,
  // for `keepSeconds` from when it was built; where a make found no storage answering, the one
  // kept before is held as long as this one would have been (MediaResource::prolongLastBuilt).
  uint64_t key = 0;
  std::shared_ptr<const resource::Cacheable> build;
  unsigned keepSeconds = 0;
};
// A live playlist or MPD that lists the media segments `paths` (the newest first) is answered
// once the newest `awaited` of them are made (makeSegments) or once `wait` has passed,
// whichever comes first, and kept as the build held through an outage only once all of them
// are made: players get the newest segment from this edge's cache when they ask right after,
// and a held build never lists a segment this edge never had (one answered 503 through the
// whole outage, until players give up). Where a make of the newest found no storage
// answering before the answer went out, `answerHeld` answers.
void answerLiveBuild(const Services& services, const std::shared_ptr<resource::MediaResource>& resource,
                     const std::vector<std::string>& paths, size_t awaited, std::chrono::milliseconds wait,
                     LiveBuildSteps steps);
// How long a live build waits for its newest segments: half the target duration, from 100 ms
// to 500 ms (a slow storage delays a playlist by no more than that).
std::chrono::milliseconds liveBuildWait(double targetSeconds);

// Answers `callback` with `code` and `text` as the body.
void answer(const ResultCallback& callback, RequestProcessResult code, const std::string& text);

// The answer of a request whose body only a storage can give again (an init or a subtitle
// segment, `key` naming it within the resource): a successful answer is kept in the
// resource's served copies, and a storage failure (no storage answers, as during a restart
// of the only one) is answered 200 from the copy served before, when there is one.
ResultCallback answeredAgainWhileAway(const std::shared_ptr<resource::MediaResource>& resource, std::string key,
                                      ResultCallback callback);

// The resource a request names (a playlist, a manifest or a segment): the registered one,
// else one made from the default settings when a storage lists the name (so a stored
// resource that "resources" does not name is served alike to its first request, whatever
// it asks); empty (logged) when neither.
std::shared_ptr<resource::MediaResource> findManifestResource(const Services& services, const std::string& name);

// What a request that names the resource `name` is answered before its process runs, when
// the storages' lists tell: NotFound for a registered resource (named in "resources", or
// stored before) when every storage answered its list without it; StorageError for a name
// the registry does not hold that no list names while a storage did not answer its list (that
// one may hold it: try again). Empty when the request goes on to its process: a resource a
// storage lists; a registered one while a storage is away (what was served before is
// answered again, else 503); a blocked one; an unknown name every storage answered without
// (404 there).
std::optional<RequestProcessResult> refusalOfUnstored(const Services& services, const std::string& name);

// How long a built live playlist or MPD is answered from its resource's playlist cache: the
// first segment's shortest track, in whole seconds (rounded down), at most a day; 0 for a
// duration that is not a positive number and for a record without tracks.
inline constexpr unsigned kMaxPlaylistCacheSeconds = 86400;
unsigned playlistCacheLifetime(const manifest::SegmentRecord& first);

// How long a live playlist or MPD is answered again while its storage does not answer, from
// when it was built: as long as players wait for a live playlist that does not move,
// `holdSeconds` ("live_hold_period"), and at least a few target durations (`targetSeconds`,
// at least 1 s).
inline constexpr unsigned kStaleTargetDurations = 4;
unsigned staleKeepSeconds(double targetSeconds, uint64_t holdSeconds);

// After an outage (or any backlog the storage took in at once) a live playlist's or MPD's
// window goes on from the newest segment it listed, as far as the storage holds it
// (MediaResource::placeLiveWindow): how many segments it may list beyond its usual window
// (`holdSeconds`, "live_hold_period", within 30..120), and the seconds, at least 30, within
// which it is its usual window again, and after which a window nobody followed is placed afresh.
inline uint32_t heldReachSegments(uint64_t holdSeconds) {
  return static_cast<uint32_t>(holdSeconds < 30 ? 30 : holdSeconds > 120 ? 120 : holdSeconds);
}
inline uint64_t heldReachIdleSeconds(uint64_t holdSeconds) { return holdSeconds < 30 ? 30 : holdSeconds; }

// The records of a live window as its placement takes them (resource::LiveWindow): each by
// its start and duration on `track`, or, where it lacks that, on its own main track; a record
// without either stands where the one before it does. With `holes`, a record after a hole
// that no storage fills (resource::SequenceMap::unfilledBefore, by the first record's main
// track) begins a side of its own. With `keptHoles` too (a live playlist's), so does one after
// a hole whose numbers are kept for what another storage holds but did not give on this read
// (or may hold: it did not tell): `untold`, the window waits before it.
std::vector<resource::WindowSegment> windowSegmentsOf(resource::MediaResource& resource,
                                                      const std::list<std::shared_ptr<manifest::SegmentRecord>>& records,
                                                      std::optional<uint16_t> track, bool holes,
                                                      bool keptHoles = false);

// The newest records a live window of `key` is placed among: as many as
// MediaResource::liveWindowReach asks for (`count` the usual number), or, where those do not
// reach back to the window its players were given (after a backlog, or before a hole), as many as
// MediaResource::liveWindowReachFurther says, `count` + heldReachSegments(holdSeconds) at most.
// `segmentsOf` describes records as the placement takes them (windowSegmentsOf); `spare`
// more are asked for as LiveWindow::reach says. `sideBefore`: the records before a hole too
// wide for gap entries are answered too (cache::SegmentCache::getSegmentsForTime): a live
// media playlist lists one side of it at a time, a live MPD both. `lastingOf` tells (to its
// callback, perhaps later) how long (1/10000 s) a window among the records answered lasts at
// least (resource::WindowRule::lasting): where they last less and the storage may hold more,
// more are asked for too.
using LiveRecords = std::optional<std::list<std::shared_ptr<manifest::SegmentRecord>>>;
using LiveLasting = std::function<void(const std::list<std::shared_ptr<manifest::SegmentRecord>>&,
                                       const std::function<void(uint64_t)>&)>;
void getLiveWindowRecords(
    const std::shared_ptr<cache::SegmentCache>& cache, const std::shared_ptr<resource::MediaResource>& resource,
    uint64_t key, const std::list<uint32_t>& trackIds, uint32_t count, uint32_t spare, uint64_t holdSeconds,
    const std::function<std::vector<resource::WindowSegment>(const std::list<std::shared_ptr<manifest::SegmentRecord>>&)>&
        segmentsOf,
    const std::function<void(LiveRecords)>& done, const MarkTime& markTime, bool sideBefore = false,
    const LiveLasting& lastingOf = {});

// What a live playlist or MPD about to be answered under `key` answers: itself, or the
// newest one answered before under that key where it would take players back
// (MediaResource::answerNoOlder, by the window's sequence span).
template <class Manifest>
std::shared_ptr<const Manifest> answeredNoOlder(resource::MediaResource& resource, uint64_t key,
                                                const std::shared_ptr<const Manifest>& built, unsigned keepSeconds) {
  if (!built) return built;
  const auto span = built->getSequenceSpan();
  if (!span) return built;
  auto answered = std::dynamic_pointer_cast<const Manifest>(
      resource.answerNoOlder(key, built, span->first, span->last, keepSeconds));
  return answered ? answered : built;
}
// The longest segment of a window, in seconds (one track's durations of a record added up).
double longestSegmentSeconds(const std::list<std::shared_ptr<manifest::SegmentRecord>>& records);

// The outcome of one "/mediainfo" request: each process turns it into its own answer.
struct MediaInfoFetch {
  enum class Outcome {
    NoStorage,   // no storage server holds the resource (logged at Warning)
    Failed,      // the request got no answer
    Empty,       // the storage answered with no content: it knows no streams for the time
    Unreadable,  // the answer does not read as media information (`error` says why)
    Found,       // `entry` holds the media information
  };
  Outcome outcome = Outcome::Failed;
  std::shared_ptr<resource::MediaInfoEntry> entry;  // null unless Found (may be null then too)
  std::string error;
};
// Asks the resource's storage server for its media information at `time` (1/10000 s),
// blocking the calling thread for the request.
MediaInfoFetch fetchMediaInfo(storage::StorageManager* storages, const std::shared_ptr<resource::MediaResource>& resource,
                              uint64_t time);
// The same request to a storage server already found (no Warning is needed then).
MediaInfoFetch fetchMediaInfo(storage::StorageReader& reader, const std::shared_ptr<resource::MediaResource>& resource,
                              uint64_t time);
// The media information as the playlist and manifest processes take it: empty for a storage
// failure (no storage, no answer, or an answer that does not read), a null entry when the
// storage knows no streams for the time.
using MediaInfoResult = std::optional<std::shared_ptr<resource::MediaInfoEntry>>;
MediaInfoResult mediaInfoOf(const MediaInfoFetch& fetch);
// The resource's main track (its video track; MediaResource::kAudioAlone without one) as the
// storages' media information at `time` tells it, kept in the resource once told. Asked
// through the storages' bounded ask (storage::StorageAsks), the storage serving the resource
// first, then the others: the caller waits at most StorageAsks::kWait in all, and an answer
// told after that is kept in the resource for later builds. kNoMainTrack while none told.
int32_t learnMainTrack(storage::StorageManager* storages, const std::shared_ptr<resource::MediaResource>& resource,
                       uint64_t time);

// Each track's (average, peak) bitrate over the records, into `out`: the average over the
// whole window and the highest rate of one segment, in bit/s. A segment's rate is what its
// entries carry (the pusher's bitrate fields), or, where those are 0, its stored size over
// its duration.
void collectTrackBitrates(const std::list<std::shared_ptr<manifest::SegmentRecord>>& records,
                          manifest::TrackBitrates& out);
void collectTrackBitrates(const std::shared_ptr<manifest::SegmentRecord>& record, manifest::TrackBitrates& out);

// Whole-segment AES-128 (".aes" segments, MPEG-TS or fMP4): encrypts `data` from `offset`
// on, in place, with the key of `keyIndex` from `keys` and the IV of the media sequence.
// False (the cipher's failure logged) when the keys lack that index or the cipher fails;
// `data` must have room for the padding to keep its buffer in place.
inline constexpr const char* kCantEncryptSegment = "Cant' encrypt segment\n";
bool encryptWholeSegment(std::vector<char>& data, size_t offset, const encrypting::AES128KeyStore::KeyMap& keys,
                         uint32_t keyIndex, uint32_t sequence);

}  // namespace edgecast::server
