// Media and master playlists of HLS.
//
// A media playlist request is live (time 0), time-shifted (the player's session carries its
// archive position forward with the wall clock) or at a date-time the player names in a
// header. Live playlists are kept in the resource's playlist cache and concurrent builds of
// one live playlist are joined, so N players of a live stream cost one storage query per new
// segment. The resource's settings (encryption settings and both key stores) are taken once,
// together, when the request arrives, and the build keeps exactly those.
#include "edgecast/src/server/hls_playlist_process.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger.h"
#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/common/answer_once.h"
#include "edgecast/src/server/webvtt_process.h"
#include "edgecast/src/session/session_manager.h"
#include "transport/resource/time_units.h"

namespace edgecast::server {

namespace {

using Result = HlsPlaylistProcess::VariantManifestTaskResult;
using Completion = std::function<void(const Result&)>;

constexpr uint64_t kVariantTsKey = 118;  // "v"
constexpr const char* kNoFmp4Media = "Can't make fMP4 playlist of a raw MPEG-TS track\n";
// A player starts this many target durations from a playlist's end (RFC 8216 6.3.3): a
// time-shifted window keeps the rest of its segments behind the session's position, as the
// live window keeps them behind the live edge, so that the player starts at the position.
constexpr uint64_t kPlayerLeadSegments = 3;
// A live playlist lists at least this many target durations where the storage holds them
// (RFC 8216 6.2.2).
constexpr uint64_t kLiveTargetDurations = 3;
constexpr const char* kNoHistory = "No storage told the stored time line before the window";

// The answer to one media playlist request: its own query text, token and DRM flag go into
// the lines of a playlist that may be shared with other requests.
struct Waiter {
  std::string rawQuery;
  std::string token;
  bool legacyDrm = false;
  ResultCallback callback;

  void deliver(bool first, const Result& result) const {
    std::stringstream body;
    if (result.code != Processed || !result.manifest) {
      body << result.message;
      callback(result.code == Processed ? InternalError : result.code, body);
      return;
    }
    result.manifest->write(rawQuery, token, legacyDrm, body);
    callback(first ? Processed : ProcessedShared, body);
  }
};

Result failure(RequestProcessResult code, std::string message) { return Result{code, std::move(message), nullptr}; }

// What one media playlist build needs once its segment records have arrived.
struct BuildContext {
  std::shared_ptr<resource::MediaResource> resource;
  resource::MediaResource::Settings settings;
  int64_t playlistTime = 0;
  uint64_t cacheKey = 0;
  bool fmp4 = false;
  bool subtitles = false;
  uint16_t playlistTrack = 0;
  MarkTime markTime;
  uint64_t holdSeconds = 0;  // "live_hold_period"
  // A live subtitle playlist's: keeps copies of the subtitle segments of its window.
  std::function<void(const cache::SegmentCache::Records&)> keepListed;
  // A live media playlist's: makes the segments its text lists, as a player asks, and
  // answers as answerLiveBuild does.
  std::function<void(const std::string&, std::chrono::milliseconds, LiveBuildSteps)> answerWhenMade;
  // Where the source sessions before a window's first one began, when no window told.
  std::shared_ptr<cache::SegmentCache> segments;
  // The resource's cache generation when the build began: a live build begun before a new
  // segment was announced is not cached (MediaResource::putCachedObject).
  uint64_t generation = 0;
  // An audio playlist of one track (a master's audio rendition): its discontinuities are the
  // main track's (the resource's video), told by the storages' media information.
  bool rendition = false;
  std::shared_ptr<storage::StorageManager> storages;
  // A time-shifted playlist's: what its session is answered (SessionUser::answerNoShorter).
  std::function<std::shared_ptr<manifest::VariantManifest>(const std::shared_ptr<manifest::VariantManifest>&)> noShorter;
};

bool answerLastBuilt(const BuildContext& context, const Completion& complete, const char* why);

// What a live playlist about to be answered answers: itself, or the newest one answered
// before when it would take players back (MediaResource::answerNoOlder).
std::shared_ptr<manifest::VariantManifest> noOlder(const BuildContext& context,
                                                   const std::shared_ptr<const manifest::VariantManifest>& playlist) {
  if (context.playlistTime != 0 || !playlist) return std::const_pointer_cast<manifest::VariantManifest>(playlist);
  const auto answered = answeredNoOlder(*context.resource, context.cacheKey, playlist,
                                        staleKeepSeconds(playlist->getTargetDuration(), context.holdSeconds));
  if (answered != playlist)
    LOG_DEBUG << "Live playlist of resource " << context.resource->getName() << " from " << playlist->getSequenceSpan()->first
              << " is behind one answered before: that one is answered again";
  return std::const_pointer_cast<manifest::VariantManifest>(answered);
}

// Stores a live playlist in the resource's cache (before any waiter is answered, so that a
// request after the build finds it) and completes the build. A live media playlist is
// answered once the newest segment it lists is made, or a little later at most, and held
// through an outage only once all are (answerLiveBuild); where the storage went away while the
// newest was made, the playlist built before is answered instead while it is held.
void finish(const BuildContext& context, const std::shared_ptr<manifest::VariantManifest>& playlist, unsigned lifetime,
            const Completion& complete) {
  if (context.playlistTime != 0)
    return complete(Result{Processed, "", context.noShorter ? context.noShorter(playlist) : playlist});
  auto answer = [context, playlist, lifetime, complete] {
    const auto answered = noOlder(context, playlist);
    context.resource->putCachedObject(context.cacheKey, answered, lifetime, context.generation);
    complete(Result{Processed, "", answered});
  };
  const unsigned keepSeconds = staleKeepSeconds(playlist->getTargetDuration(), context.holdSeconds);
  if (!context.answerWhenMade) {
    context.resource->keepLastBuilt(context.cacheKey, playlist, keepSeconds);
    return answer();
  }
  context.answerWhenMade(*playlist->plainText(), liveBuildWait(playlist->getTargetDuration()),
                         LiveBuildSteps{answer,
                                        [context, complete, answer] {
                                          if (!answerLastBuilt(context, complete,
                                                               "No storage answered while its newest segments were made"))
                                            answer();
                                        },
                                        context.cacheKey, playlist, keepSeconds});
}

// The newest segment of a live MPEG-TS window waits while another of its tracks is still
// arriving into its span (audio fragments that end later than the video's): listed now, it
// would be played without the end of its sound. A track that has not reached the segment at
// all (it lags far behind, or has stopped) holds nothing back, and neither does one that has
// not gone on for twice the longer of the segment and its own fragment, and a second, since
// the segment was first held back (its source stopped mid-segment: an encoder stopped, a
// feed lost): the segment is listed as the storage holds it rather than never.
void holdBackArrivingSegment(const BuildContext& context, cache::SegmentCache::Records& records) {
  if (records.empty()) return;
  const uint16_t main = records.front()->getMainTrackId();
  struct Reach {
    uint64_t end = 0;       // the end of the track's newest entry listed
    uint64_t duration = 0;  // that entry's length
  };
  std::map<uint16_t, Reach> reached;  // by other track
  for (const auto& record : records) {
    for (uint16_t track : record->getTrackIds()) {
      if (track == main) continue;
      const resource::ResourceEntry* first = record->firstEntry(track);
      if (first == nullptr) continue;
      Reach& reach = reached[track];
      const uint64_t duration = record->getDurationTicks(track);
      if (first->syncTime + duration > reach.end) reach = Reach{first->syncTime + duration, duration};
    }
  }
  // Records of other tracks' newer sequences hold no segment of the main track.
  while (records.size() > 1 && records.back()->hasTrack(main) == 0) records.pop_back();
  if (records.size() < 2) return;
  const manifest::SegmentRecord& last = *records.back();
  const uint64_t start = last.getTime(main, 0);
  const uint64_t duration = last.getDurationTicks(main);
  const uint64_t end = start + duration;
  for (const auto& [track, reach] : reached) {
    if (reach.end > start && reach.end < end) {
      const uint64_t longer = std::max(duration, reach.duration);
      const uint64_t limit = 1 + (2 * longer + ::resource::kTicksPerSecond - 1) / ::resource::kTicksPerSecond;
      if (context.resource->waitForArrivingTrack(context.cacheKey, start, limit)) records.pop_back();
      return;
    }
  }
}

// While the storage does not answer, a live playlist built before is answered again for a
// few target durations: players keep playing what they have instead of giving up. `why` says
// why the new build is not answered (logged once for each playlist held).
bool answerLastBuilt(const BuildContext& context, const Completion& complete, const char* why) {
  if (context.playlistTime != 0) return false;
  bool first = false;
  auto kept = std::dynamic_pointer_cast<const manifest::VariantManifest>(
      context.resource->getLastBuilt(context.cacheKey, first));
  if (!kept) return false;
  if (first)
    LOG_WARN << why << " for resource " << context.resource->getName()
             << ": the live playlist built before is answered again until it does";
  context.resource->noteHeldWindow(context.cacheKey, kept->getWindowTimes().last);
  complete(Result{Processed, "", noOlder(context, kept)});
  return true;
}

// A hole whose numbers stay left out though nothing may fill it (resource::SequenceMap::
// unfilledBefore) is never listed with both its sides: gap entries would stand for media no
// storage gives, and players stall at them or never start. A time-shifted window keeps the
// side that holds its time (the position, or the first segment after it), so that the
// segments before a hole still play before the window moves on past it. (A live window's
// side is its placement's: resource::LiveWindow.)
void listOneSideOfUnfilledHoles(const BuildContext& context, cache::SegmentCache::Records& records) {
  if (records.size() < 2 || !records.front()) return;
  const uint16_t main = records.front()->getMainTrackId();
  const resource::WindowPlace side = resource::shiftedSide(windowSegmentsOf(*context.resource, records, main, true),
                                                           static_cast<uint64_t>(context.playlistTime));
  records.erase(std::next(records.begin(), static_cast<std::ptrdiff_t>(side.to)), records.end());
  records.erase(records.begin(), std::next(records.begin(), static_cast<std::ptrdiff_t>(side.from)));
}

// The playlist `records` would make, unplaced and unanswered: what they need of the target.
manifest::VariantManifest measuredPlaylist(const BuildContext& context, const cache::SegmentCache::Records& records) {
  cache::SegmentCache::Records among;
  for (const auto& record : records)
    if (record) among.push_back(record);
  return manifest::VariantManifest(context.resource->getName(), context.fmp4, context.subtitles,
                                   context.playlistTrack, among);
}

// How long a live window among `records` lasts at least where the storage holds that much:
// three of the target duration it is to announce, the one every live playlist of the resource
// announces (MediaResource::liveTargetAhead) as the records answered raise it. Not in whole
// segments: after a longer segment (a scene cut, a long GOP) raised the target, a window of
// the usual count would last less.
// Measured by the newest `count` records, which the window lists at least: the segments
// before them need what the target kept (from the windows and the stored time line), and a
// hole among them that the window does not list raises nothing.
// With `segments` (records' places, as windowSegmentsOf gives them), only the newest side counts:
// a segment before a hole is listed only by a window held before it, which announced it.
uint64_t liveWindowLasting(const BuildContext& context, const cache::SegmentCache::Records& records, uint32_t count,
                           const std::vector<resource::WindowSegment>* segments = nullptr) {
  cache::SegmentCache::Records newest;
  size_t i = records.size();
  for (auto it = records.rbegin(); it != records.rend() && newest.size() < std::max<uint32_t>(count, 1); ++it) {
    --i;
    if (*it) newest.push_front(*it);
    if (segments && i < segments->size() && (*segments)[i].afterHole) break;
  }
  if (newest.empty()) return 0;
  const manifest::VariantManifest measured = measuredPlaylist(context, newest);
  const int target = context.resource->liveTargetAhead(measured.getTargetDuration(), measured.getTargetNeeds(),
                                                       measured.getWindowTimes().first,
                                                       heldReachIdleSeconds(context.holdSeconds));
  return kLiveTargetDurations * static_cast<uint64_t>(std::max(target, 1)) * ::resource::kTicksPerSecond;
}

// The live window among the newest records the storage answered (resource::LiveWindow): the
// records it does not list are dropped.
void placeLiveWindow(const BuildContext& context, cache::SegmentCache::Records& records, uint32_t count) {
  const std::vector<resource::WindowSegment> segments =
      windowSegmentsOf(*context.resource, records, context.playlistTrack, true, true);
  uint64_t longest = 0;
  for (const auto& segment : segments)
    if (segment.own) longest = std::max(longest, segment.duration);
  // The target duration the playlist announces: its longest segment in whole seconds, up.
  const uint64_t target = (longest + ::resource::kTicksPerSecond - 1) / ::resource::kTicksPerSecond;
  const resource::WindowRule rule{count, kLiveTargetDurations * target * ::resource::kTicksPerSecond,
                                  heldReachSegments(context.holdSeconds),
                                  heldReachIdleSeconds(context.holdSeconds) * ::resource::kTicksPerSecond,
                                  liveWindowLasting(context, records, count, &segments)};
  const resource::WindowPlace place = context.resource->placeLiveWindow(context.cacheKey, segments, rule);
  records.erase(std::next(records.begin(), static_cast<std::ptrdiff_t>(place.to)), records.end());
  records.erase(records.begin(), std::next(records.begin(), static_cast<std::ptrdiff_t>(place.from)));
}

// Whether a live window would take its players back: its first or newest segment before the
// ones answered last (noted otherwise).
bool goesBack(const BuildContext& context, const cache::SegmentCache::Records& records) {
  std::optional<uint32_t> first, last;
  for (const auto& record : records) {
    if (!record || record->hasTrack(context.playlistTrack) == 0) continue;
    const uint32_t sequence = record->getSequence(context.playlistTrack);
    if (!first) first = sequence;
    last = sequence;
  }
  return first && !context.resource->noteLiveWindow(context.cacheKey, *first, *last);
}

// Runs a step of a build so that, whatever goes wrong in it, the build still ends in exactly
// one answer.
template <typename Step>
void guarded(const BuildContext& context, const Completion& complete, const Step& step) {
  auto once = std::make_shared<common::AnswerOnce>();
  try {
    step([once, complete](const Result& result) {
      if (once->claim()) complete(result);
    });
  } catch (const std::exception& e) {
    if (once->claimed()) throw;
    LOG_ERROR << "Media playlist of resource " << context.resource->getName() << " failed: " << e.what();
    if (once->claim()) complete(failure(InternalError, ""));
  }
}

void buildCounted(const BuildContext& context, const std::shared_ptr<manifest::VariantManifest>& playlist,
                  const manifest::WindowTimes& window, unsigned lifetime, const Completion& complete,
                  std::optional<uint32_t> counted = std::nullopt);

// The track whose discontinuities an audio rendition's playlist follows: the resource's video
// track (learnt once from the storages' media information), when it has one; empty for every
// other playlist, and while no storage told (in time).
std::optional<uint16_t> mainTrackOf(const BuildContext& context, uint64_t time) {
  if (!context.rendition) return std::nullopt;
  int32_t main = context.resource->getMainTrack();
  // Learnt without holding the build up for long (a later build takes what comes later).
  if (main == resource::MediaResource::kNoMainTrack) main = learnMainTrack(context.storages.get(), context.resource, time);
  if (main < 0 || main > 0xFFFF || main == context.playlistTrack) return std::nullopt;
  return static_cast<uint16_t>(main);
}

// An audio rendition's window counted by the main track's time line: a fragment lost on the
// audio track alone is no discontinuity of the master's time line (the hole is listed as
// the audio's numbering lists it, untagged), and a break of the main track is one in every
// rendition, tagged before the audio segment at its time; so the renditions of a master
// carry counts that players align. The main track's breaks are learnt up to the window's
// last segment where no window of it told them.
void buildCountedByMainTrack(const BuildContext& context, const std::shared_ptr<manifest::VariantManifest>& playlist,
                             const manifest::WindowTimes& window, uint16_t main, unsigned lifetime,
                             const Completion& complete) {
  manifest::WindowTimes span = window;
  span.first = window.last;
  span.points.clear();
  learnHistoryBefore(context.segments, context.resource, main, span, context.markTime,
                     [context, playlist, window, main, lifetime, complete](bool learnt) {
                       if (!learnt) {
                         if (answerLastBuilt(context, complete, kNoHistory)) return;
                         return complete(failure(StorageError, "No segments\n"));
                       }
                       guarded(context, complete, [&](const Completion& once) {
                         const uint32_t count =
                             context.resource->noteDiscontinuities(main, {}, window.first, window.slack).count;
                         playlist->placeDiscontinuitiesAt(
                             context.resource->discontinuitiesWithin(main, window.first + window.slack,
                                                                     window.last + window.slack),
                             window.slack);
                         buildCounted(context, playlist, window, lifetime, once, count);
                       });
                     });
}

// Builds the playlist from the records and asks for the keys its encryption needs.
void buildFromRecords(const BuildContext& context, std::optional<cache::SegmentCache::Records> records,
                      const Completion& complete) {
  const std::string& name = context.resource->getName();
  if (!records) {
    if (answerLastBuilt(context, complete, "Storage does not answer")) return;
    // No window to hold (an edge started during an outage): once the storage is back, its
    // windows go on as a held one's do.
    if (context.playlistTime == 0) context.resource->noteUnansweredWindow(context.cacheKey);
    LOG_WARN << "Storage error for segments for m3u8 playlist for resource " << name;
    return complete(failure(StorageError, "No segments\n"));
  }
  if (records->empty()) {
    if (context.playlistTime == 0 && context.resource->liveWindowGiven(context.cacheKey)) {
      // A storage that lists the resource but holds none of its segments yet (it has just
      // started and not read them back): the stream was live, and is held, not ended.
      if (answerLastBuilt(context, complete, "Storage holds no segment yet")) return;
      LOG_WARN << "No segments for the live m3u8 playlist of resource " << name << " while it was live";
      return complete(failure(StorageError, "No segments\n"));
    }
    // Nothing stored for the window yet (a resource that has only begun): the player is
    // answered 404 and asks again; no fault of the service.
    LOG_INFO << "No segments for m3u8 playlist for resource " << name;
    return complete(failure(NotFound, "No segments\n"));
  }
  if (context.playlistTime != 0) listOneSideOfUnfilledHoles(context, *records);
  if (context.keepListed) context.keepListed(*records);
  if (context.playlistTime == 0 && goesBack(context, *records)) {
    // Players have newer segments than this storage: the playlist built before stays.
    if (answerLastBuilt(context, complete, "The storage's window lies behind the one answered before")) return;
  }
  auto playlist = std::make_shared<manifest::VariantManifest>(name, context.fmp4, context.subtitles,
                                                              context.playlistTrack, *records);
  const manifest::WindowTimes window = playlist->getWindowTimes();
  const unsigned lifetime = playlistCacheLifetime(*records->front());
  if (const std::optional<uint16_t> main = mainTrackOf(context, window.first))
    return buildCountedByMainTrack(context, playlist, window, *main, lifetime, complete);
  learnHistoryBefore(context.segments, context.resource, context.playlistTrack, window, context.markTime,
                      [context, playlist, window, lifetime, complete](bool learnt) {
                        if (!learnt) {
                          if (answerLastBuilt(context, complete, kNoHistory)) return;
                          return complete(failure(StorageError, "No segments\n"));
                        }
                        guarded(context, complete, [&](const Completion& once) {
                          buildCounted(context, playlist, window, lifetime, once);
                        });
                      });
}

// The rest of a build once the discontinuities before the window are known: the window's
// count, its keys, and the answer.
void buildCounted(const BuildContext& context, const std::shared_ptr<manifest::VariantManifest>& playlist,
                  const manifest::WindowTimes& window, unsigned lifetime, const Completion& complete,
                  std::optional<uint32_t> counted) {
  // The resource remembers the discontinuities windows have shown, so the count before this
  // window stays the same for every player as the window slides.
  playlist->setDiscontinuitySequence(counted ? *counted
                                             : countWindow(context.resource, context.playlistTrack, window).count);
  // Every live playlist of the resource announces one target, which stays while players
  // read on; the segments of any window tell it what they need.
  if (context.playlistTime == 0)
    playlist->raiseTargetDuration(context.resource->liveTargetDuration(
        playlist->getTargetDuration(), playlist->getTargetNeeds(), window.first,
        heldReachIdleSeconds(context.holdSeconds)));
  else
    context.resource->noteTargetNeeds(playlist->getTargetNeeds());
  const auto& encrypt = context.settings.encryptConfig;
  playlist->setEncryptConfig(encrypt);
  bool fixedMaps = false;
  std::map<uint32_t, uint64_t> maps = playlist->getMapCandidates(&fixedMaps);
  playlist->setMapTimes(fixedMaps ? std::move(maps) : context.resource->noteMapTimes(context.playlistTrack, maps));

  if (encrypt && context.fmp4 && encrypt->allowCenc) {
    const auto store = context.settings.cencKeyStore;
    if (!store) {
      LOG_ERROR << "No CENC key";
      return complete(failure(InternalError, "No key\n"));
    }
    store->getKeys([context, playlist, lifetime, complete](
                       const std::shared_ptr<const encrypting::CencKeyProvider::DrmKeys>& keys) {
      if (!keys) {
        LOG_ERROR << "No CENC key";
        return complete(failure(InternalError, "No key\n"));
      }
      playlist->setCencKeys(keys);
      finish(context, playlist, lifetime, complete);
    });
    return;
  }
  if (encrypt && (encrypt->allowAes128 || encrypt->allowSampleAes)) {
    const std::set<uint32_t> indexes = playlist->getKeyIndexes();
    if (!indexes.empty()) {
      const auto store = context.settings.aes128KeyStore;
      if (!store) {
        LOG_ERROR << "Can't load keys for manifest";
        return complete(failure(InternalError, "No key\n"));
      }
      const size_t asked = indexes.size();
      store->getAES128KeysForMediaSequences(
          indexes, [context, playlist, lifetime, complete, asked](const encrypting::AES128KeyStore::KeyMap& keys) {
            if (keys.size() != asked) {
              LOG_ERROR << "Can't load keys for manifest";
              return complete(failure(InternalError, ""));
            }
            playlist->setAES128Keys(keys);
            finish(context, playlist, lifetime, complete);
          });
      return;
    }
  }
  finish(context, playlist, lifetime, complete);
}

// A time-shifted playlist's session: where its position is, and the windows it was given.
struct ShiftedSession {
  std::shared_ptr<session::SessionUser> session;
  uint64_t playlist = 0;  // the playlist's cache key: one session reads several playlists
  uint64_t position = 0;  // 1/10000 s
  int64_t now = 0;        // the wall clock of the request, 1/10000 s
};

// The records from the one that holds the session's position on. When the position lies in
// a gap of the stored media (a source that stopped and started again later) or before the
// first stored segment, the storage answers from the segment before it: those are dropped,
// and the session moves on to the next stored segment, so that playback goes on there
// instead of waiting at a window that does not move until the clock has crossed the gap.
void moveIntoStoredMedia(cache::SegmentCache::Records& records, const ShiftedSession& shift) {
  if (records.empty() || !records.front()) return;
  const uint16_t main = records.front()->getMainTrackId();
  auto holds = std::find_if(records.begin(), records.end(), [&](const auto& record) {
    return record && record->hasTrack(main) != 0 &&
           record->getTime(main, 0) + record->getDurationTicks(main) > shift.position;
  });
  // Nothing stored reaches the position yet (the newest segment is still being made).
  if (holds == records.end()) return;
  const uint64_t start = (*holds)->getTime(main, 0);
  if (start <= shift.position) return;
  records.erase(records.begin(), holds);
  LOG_DEBUG << "Time-shifted session moves on over a gap to " << start;
  shift.session->advanceArchivePosition(static_cast<int64_t>(start), shift.now);
}

// A window never starts before the one the session was given last (its media sequence never
// goes back between reloads): segments before that start are left out.
void keepWindowForward(cache::SegmentCache::Records& records, const ShiftedSession& shift) {
  auto sequenceOf = [](const cache::SegmentCache::Record& record) {
    return record ? record->getSequence(record->getMainTrackId()) : 0;
  };
  const uint32_t floor = shift.session->windowStart(shift.playlist);
  auto from = std::find_if(records.begin(), records.end(),
                           [&](const auto& record) { return sequenceOf(record) >= floor; });
  // A window wholly before the last one has nothing to keep: it goes as it is.
  if (from == records.end()) return;
  records.erase(records.begin(), from);
  shift.session->raiseWindowStart(shift.playlist, sequenceOf(records.front()));
}

}  // namespace

uint64_t variantCacheKey(const std::list<uint32_t>& trackIds, bool fmp4) {
  if (trackIds.empty()) return 0;
  const uint64_t first = trackIds.front() & 0xFFFF;
  const uint64_t last = trackIds.back() & 0xFFFF;
  return (last << 48) + (first << 32) + kVariantTsKey + (fmp4 ? 1 : 0);
}

HlsPlaylistProcess::HlsPlaylistProcess(const Services& services, const MasterPlaylistProcess& master)
    : services(services), master(master), variantManifestTasks(VariantManifestTaskResult{InternalError, "", nullptr}) {}

void HlsPlaylistProcess::run(http::request::ManifestRequest&& request, bool fmp4, const ResultCallback& callback,
                             MarkTime markTime) {
  if (!markTime) markTime = [] {};
  const std::string name = request.resourceId;
  const std::optional<int64_t> requestTicks = ::resource::secondsToTicksChecked(request.time);
  const std::optional<int64_t> dateTicks = ::resource::secondsToTicksChecked(request.lastDatetime);
  if (!requestTicks || !dateTicks) return answer(callback, BadRequest, "Incorrect time\n");
  const int64_t requestTime = *requestTicks;
  const int64_t dateTime = *dateTicks;

  std::shared_ptr<resource::MediaResource> resource = findManifestResource(services, name);
  if (!resource) return answer(callback, NotFound, "");
  if (resource->isBlocked()) return answer(callback, NotFound, "");

  if (request.isMaster) return master.run(request, resource, fmp4, callback, markTime);

  // Sessions and the time of the playlist: a date-time header wins over the file name's time.
  int64_t playlistTime = 0;
  bool timeShift = false;
  std::shared_ptr<session::SessionUser> session;
  int64_t requestNow = 0;
  if (dateTime != 0) {
    resource->addSession(request.sessionId, true);
    playlistTime = dateTime;
  } else if (requestTime != 0) {
    resource->addSession(request.sessionId, true);
    session = services.sessionManager->getSession(
        session::SessionUser::Id(request.sessionId, name, static_cast<uint64_t>(requestTime)));
    const auto now = static_cast<int64_t>(::resource::secondsToTicks(static_cast<uint64_t>(std::time(nullptr))));
    requestNow = now;
    const int64_t position = session->getArchivePosition(now);
    if (position == 0) {
      session->setArchiveStart(requestTime, now);
      playlistTime = requestTime;
    } else {
      playlistTime = position;
    }
    timeShift = true;
  } else {
    resource->addSession(request.sessionId, false);
  }

  std::list<uint32_t> trackIds;
  bool subtitles = false;
  for (const auto& [id, type] : request.tracks) {
    trackIds.push_back(id);
    if (type == http::request::Subtitles) subtitles = true;
  }
  if (trackIds.empty()) return answer(callback, BadRequest, "No track ids");
  // A raw transport stream track has no fMP4 form: refused here rather than listing
  // segments and an init that cannot be made.
  if (fmp4 && std::any_of(request.tracks.begin(), request.tracks.end(),
                          [](const auto& track) { return track.second == http::request::MpegTs; })) {
    return answer(callback, NotFound, kNoFmp4Media);
  }

  const uint64_t cacheKey = variantCacheKey(trackIds, fmp4);
  if (playlistTime == 0) {
    auto cached = std::dynamic_pointer_cast<const manifest::VariantManifest>(resource->getCachedObject(cacheKey));
    if (cached) {
      LOG_DEBUG << "Live variant " << (fmp4 ? "mp4" : "ts") << " manifest cached for resource: " << name;
      if (request.rawQuery.empty() && request.token.empty() && !request.legacyDrm) {
        // Nothing of this request goes into the text: the one kept with the playlist.
        auto text = cached->plainText();
        callback(Cached, SharedBody{text, *text});
        return;
      }
      std::stringstream body;
      cached->write(request.rawQuery, request.token, request.legacyDrm, body);
      callback(Cached, body);
      return;
    }
  }

  const uint16_t playlistTrack =
      trackIds.size() >= 2 ? request.getTrackId(http::request::Video) : static_cast<uint16_t>(trackIds.front());

  Waiter waiter{request.rawQuery, request.token, request.legacyDrm, callback};
  // The members a reload replaces, taken together (a cache hit needs none of them): the build
  // keeps these until it answers.
  BuildContext context{resource, resource->settings(), playlistTime, cacheKey, fmp4, subtitles, playlistTrack, markTime,
                       services.storageManager ? services.storageManager->liveHold() : 0, {}, {},
                       services.segmentCache, resource->cacheGeneration(),
                       request.tracks.size() == 1 && request.tracks.front().second == http::request::Audio,
                       services.storageManager, {}};
  if (!subtitles && playlistTime == 0) {
    // Every segment a live playlist lists is made (and kept in its record) as the playlist
    // is built, not when the first player asks for it, and the newest before the playlist is
    // answered (answerLiveBuild): a storage that goes away right after leaves it unserved
    // otherwise, and players of the playlist held meanwhile get 503 for it until they give up.
    // Players ask for them anyway, so this costs the storage nothing; one made before is found
    // kept. The newest first: players need it soonest.
    const std::string dir = "/" + request.path.substr(0, request.path.rfind('/') + 1);
    context.answerWhenMade = [services = services, resource, dir](const std::string& text,
                                                                   std::chrono::milliseconds wait,
                                                                   const LiveBuildSteps& steps) {
      std::vector<std::string> names;
      bool gap = false;  // the next name is a gap entry's, which nothing holds
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (line.starts_with("#EXT-X-GAP")) {
          gap = true;
        } else if (!line.empty() && line.front() != '#') {
          if (!gap) names.emplace_back(line);
          gap = false;
        }
        start = end + 1;
      }
      std::vector<std::string> paths;
      for (auto name = names.rbegin(); name != names.rend(); ++name) paths.push_back(dir + *name);
      answerLiveBuild(services, resource, paths, 1, wait, steps);
    };
  }
  if (subtitles && playlistTime == 0) {
    // Players fetch subtitle segments as playback nears them, so the newest ones a playlist
    // lists are often not served yet when a storage goes away: copies of them are kept, and
    // a playlist held through the outage lists nothing that answers 503 for that reason.
    context.keepListed = [vtt = WebVttProcess(services), resource, fmp4](const cache::SegmentCache::Records& records) {
      for (const auto& record : records) {
        if (!record) continue;
        const uint16_t track = record->getMainTrackId();
        if (record->hasTrack(track) != 0) vtt.keepCopy(resource, track, record->getTime(track, 0), fmp4);
      }
    };
  }
  uint64_t count = context.settings.config.segment_count;
  if (count > std::numeric_limits<uint32_t>::max() - 1) count = std::numeric_limits<uint32_t>::max() - 1;
  const uint32_t behind = timeShift && count > kPlayerLeadSegments ? static_cast<uint32_t>(count - kPlayerLeadSegments) : 0;

  std::optional<ShiftedSession> shift;
  if (timeShift) {
    shift = ShiftedSession{session, cacheKey, static_cast<uint64_t>(playlistTime), requestNow};
    // A window that reached the live edge never loses a segment it listed: where the storage
    // lists a newest segment and then, for a moment, does not, the window before is answered.
    context.noShorter = [session, cacheKey, hold = context.holdSeconds](
                            const std::shared_ptr<manifest::VariantManifest>& playlist) {
      const auto span = playlist->getSequenceSpan();
      if (!span) return playlist;
      auto answered = std::static_pointer_cast<const manifest::VariantManifest>(session->answerNoShorter(
          cacheKey, playlist, span->last, static_cast<int64_t>(std::time(nullptr)),
          staleKeepSeconds(playlist->getTargetDuration(), hold)));
      if (answered != playlist)
        LOG_DEBUG << "Time-shifted playlist ending at " << span->last << " is shorter than the one answered before";
      return std::const_pointer_cast<manifest::VariantManifest>(answered);
    };
  }

  auto build = [this, trackIds, context = std::move(context), count, behind, shift](const Completion& complete) {
    const auto cache = services.segmentCache;
    const auto time = static_cast<uint64_t>(context.playlistTime);
    cache::SegmentCache::RecordsCallback onRecords =
        [context, complete, shift](std::optional<cache::SegmentCache::Records> records) {
          context.markTime();
          if (shift && records) keepWindowForward(*records, *shift);
          guarded(context, complete, [&](const Completion& once) { buildFromRecords(context, records, once); });
        };
    if (time == 0) {
      // An MPEG-TS window's newest segment may wait for a track still arriving into it
      // (holdBackArrivingSegment): one more is read, so that the window still lists the count
      // where the storage holds it.
      const uint32_t spare = !context.fmp4 && !context.subtitles ? 1 : 0;
      getLiveWindowRecords(
          cache, context.resource, context.cacheKey, trackIds, static_cast<uint32_t>(count), spare, context.holdSeconds,
          [context](const cache::SegmentCache::Records& records) {
            return windowSegmentsOf(*context.resource, records, context.playlistTrack, true, true);
          },
          [context, count, onRecords](std::optional<cache::SegmentCache::Records> records) {
            if (records && !records->empty()) {
              if (!context.fmp4 && !context.subtitles) holdBackArrivingSegment(context, *records);
              placeLiveWindow(context, *records, static_cast<uint32_t>(count));
            }
            onRecords(std::move(records));
          },
          context.markTime, true,
          [context, count](const cache::SegmentCache::Records& records, const std::function<void(uint64_t)>& then) {
            // A target placed afresh covers what the storages hold from an hour before the
            // window on (the stored time line is read for it after the window is placed):
            // learnt first, so that the first window lasts three of what it announces too.
            if (!context.resource->liveTargetFresh(heldReachIdleSeconds(context.holdSeconds)))
              return then(liveWindowLasting(context, records, static_cast<uint32_t>(count)));
            learnHistoryBefore(context.segments, context.resource, context.playlistTrack,
                               measuredPlaylist(context, records).getWindowTimes(),
                               context.markTime, [context, records, then, count](bool) {
                                 then(liveWindowLasting(context, records, static_cast<uint32_t>(count)));
                               });
          });
      return;
    }
    if (behind == 0) {
      cache->getSegmentsForTime(
          context.resource, trackIds, time, static_cast<uint32_t>(count),
          [shift, onRecords](std::optional<cache::SegmentCache::Records> records) {
            if (shift && records) moveIntoStoredMedia(*records, *shift);
            onRecords(std::move(records));
          },
          context.markTime);
      return;
    }
    // A time-shifted window: the segments from the position tell where the segment that
    // holds it starts and how long segments are; a second query reaches `behind` of them
    // further back, and the window is cut to `count` around the position.
    cache->getSegmentsForTime(
        context.resource, trackIds, time, static_cast<uint32_t>(count),
        [cache, context, trackIds, count, behind, onRecords, shift](std::optional<cache::SegmentCache::Records> ahead) {
          if (ahead && shift) moveIntoStoredMedia(*ahead, *shift);
          if (!ahead || ahead->empty() || !ahead->front()) return onRecords(std::move(ahead));
          const manifest::SegmentRecord& head = *ahead->front();
          const uint16_t main = head.getMainTrackId();
          const uint64_t duration = head.hasTrack(main) != 0 ? head.getDurationTicks(main) : 0;
          if (duration == 0) return onRecords(std::move(ahead));
          const uint64_t start = head.getTime(main, 0);
          const uint64_t reach = behind * duration + duration / 2;
          const uint64_t from = start > reach ? start - reach : 1;  // 1, not 0: 0 asks for live
          const uint32_t sequence = head.getSequence(main);
          cache->getSegmentsForTime(
              context.resource, trackIds, from, static_cast<uint32_t>(count + 1),
              [ahead = std::move(*ahead), main, sequence, count, behind,
               onRecords](std::optional<cache::SegmentCache::Records> wide) mutable {
                if (!wide) return onRecords(std::move(ahead));
                auto at = std::find_if(wide->begin(), wide->end(),
                                       [&](const auto& r) { return r && r->getSequence(main) == sequence; });
                if (at == wide->end()) return onRecords(std::move(ahead));
                const auto back = std::min<size_t>(behind, static_cast<size_t>(std::distance(wide->begin(), at)));
                auto first = std::prev(at, static_cast<std::ptrdiff_t>(back));
                cache::SegmentCache::Records window;
                for (auto it = first; it != wide->end() && window.size() < count; ++it) window.push_back(*it);
                // The segments from the position that the wide query did not reach.
                for (auto it = std::next(ahead.begin(), static_cast<std::ptrdiff_t>(std::min<size_t>(
                                                            ahead.size(), std::distance(at, wide->end()))));
                     it != ahead.end() && window.size() < count; ++it)
                  window.push_back(*it);
                onRecords(std::move(window));
              },
              context.markTime);
        },
        context.markTime);
  };

  if (playlistTime != 0) {
    // Archive playlists are built for their one request: never joined, never cached.
    build([waiter](const Result& result) { waiter.deliver(true, result); });
    return;
  }
  // Requests join a build of the same playlist under way, unless a new segment was announced
  // since it began: its window may lack it.
  variantManifestTasks.runTask(name + "/" + std::to_string(cacheKey) + "/" + std::to_string(context.generation), build,
                               [waiter](bool first, const Result& result) { waiter.deliver(first, result); });
}

}  // namespace edgecast::server
