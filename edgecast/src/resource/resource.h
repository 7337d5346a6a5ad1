#pragma once
// The resources edgecast serves, by name: each MediaResource holds its settings, the
// encryption settings made from them with the two key stores, a small cache of built
// playlists with expiry times, the session ids seen since the last statistics collection,
// and the last media sequence the storage announced for it.
//
//   auto registry = std::make_shared<resource::ResourceManager>(config.resources);
//   std::shared_ptr<MediaResource> r = registry->findResource("cam1");   // may be empty
//   std::shared_ptr<MediaResource> n = registry->getResource("cam9");    // made from "default"
//   MediaResource::Settings s = r->settings();   // config-derived members, taken together
//
// Lock order: registry mutex, then a resource's mutex. The session mutex is never held
// with another one. No callback runs under any of them.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "edgecast/src/config/config.h"
#include "edgecast/src/encrypting/aes128_key_store.h"
#include "edgecast/src/encrypting/cenc_key_store.h"
#include "edgecast/src/encrypting/encrypt_config.h"
#include "edgecast/src/resource/live_window.h"
#include "edgecast/src/resource/sequence_map.h"
#include "edgecast/src/resource/served_copies.h"
#include "edgecast/src/resource/target_need.h"

namespace edgecast::resource {

// "high" 3, "middle" and "middle_high" 1, "middle_low" 2, anything else 0 (exact case).
int32_t bandPolicyLevelOf(const std::string& policy);

// What a resource's playlist cache holds: a built playlist or manifest (manifest::BaseManifest
// derives from it, so the resources below the manifests need not know them); readers get
// the concrete one back with std::dynamic_pointer_cast.
class Cacheable {
 public:
  virtual ~Cacheable() = default;
};

class MediaResource {
 public:
  // The members a reload replaces, copied together under the resource mutex; a request
  // keeps the pointers it took until it is answered.
  struct Settings {
    config::ResourceConfig config;
    std::shared_ptr<const encrypting::EncryptConfig> encryptConfig;  // set when "encrypt" is on
    std::shared_ptr<encrypting::AES128KeyStore> aes128KeyStore;      // AES-128 or SAMPLE-AES allowed
    std::shared_ptr<encrypting::CencKeyStore> cencKeyStore;          // CENC allowed
    int32_t bandPolicyLevel = 0;
  };

  // Endpoints of the cloud key service that new CENC key stores use.
  explicit MediaResource(const config::ResourceConfig& record, encrypting::WvEndpoints endpoints = {});
  MediaResource(const MediaResource&) = delete;
  MediaResource& operator=(const MediaResource&) = delete;

  // Applies a record: an equal one changes nothing; a changed one makes new encryption
  // settings and key stores (empty caches), sets the preview track and the band policy
  // level again and empties the playlist cache.
  void configure(const config::ResourceConfig& record);

  // Never changes after construction: read without the lock.
  const std::string& getName() const { return name; }
  // The storage key: storage_id, or the name when it is empty.
  std::string getStorageKey() const;
  Settings settings() const;
  bool isBlocked() const;
  uint64_t getSegmentCount() const;

  // Preview track: the configured one, or one that request processing found (-1: none).
  int32_t getPreviewTrack() const { return previewTrack.load(); }
  void setPreviewTrack(int32_t track) { previewTrack.store(track); }

  // The track the discontinuities of every rendition of the resource's masters are counted
  // by: its video track, as the storage's media information told it (kNoMainTrack: none told
  // yet; kAudioAlone: the resource has no video, each track counts its own).
  static constexpr int32_t kNoMainTrack = -1;
  static constexpr int32_t kAudioAlone = -2;
  int32_t getMainTrack() const { return mainTrack.load(); }
  void setMainTrack(int32_t track) { mainTrack.store(track); }

  std::shared_ptr<const Cacheable> getCachedObject(uint64_t key);
  // With `begunAt` (a cacheGeneration()), nothing is cached when the cached objects were
  // dropped since: a build begun before a new segment was announced (or before a changed
  // configuration) would hide what came since for its whole lifetime.
  void putCachedObject(uint64_t key, const std::shared_ptr<const Cacheable>& object, unsigned ttlSeconds,
                       std::optional<uint64_t> begunAt = std::nullopt);
  // How many times the cached objects were dropped (updateSequence, a changed configuration).
  uint64_t cacheGeneration() const;
  // The last live playlist built under `key` outlives its cache entry: while a storage does
  // not answer, it is answered again (it does not advance) for `keepSeconds` after it was
  // built. A changed configuration drops it.
  // `builtAt` (clockSeconds()): when it was built, if not now.
  void keepLastBuilt(uint64_t key, const std::shared_ptr<const Cacheable>& object, unsigned keepSeconds,
                     std::optional<uint64_t> builtAt = std::nullopt);
  // The clock of the cached and kept objects, in seconds since the epoch.
  uint64_t clockSeconds() const;
  // A newer build of `key` that could not be kept (the storage went away while what it lists
  // was made): the kept one is answered again for `keepSeconds` from then (`builtAt`, else
  // now), as the newer one would have been, when that is longer; from the earliest such build
  // after the kept one.
  void prolongLastBuilt(uint64_t key, unsigned keepSeconds, std::optional<uint64_t> builtAt = std::nullopt);
  // The kept playlist of `key` while its time lasts, else empty. `first` tells whether this
  // is its first answer since it was built (so that the caller warns once).
  std::shared_ptr<const Cacheable> getLastBuilt(uint64_t key, bool& first);
  // Whether a build of `key` is kept and its hold lasts (getLastBuilt without answering it).
  bool keepsLastBuilt(uint64_t key) const;

  // What was served of the resource that only its storage gives again (init and subtitle
  // segments), answered again while no storage answers. A changed configuration drops it.
  ServedCopies& served() { return servedCopies; }

  // The numbering that the players of the playlists of `track` (a playlist's main track) get
  // for its segments, whichever storage they are read from; a reload keeps it. Each track
  // keeps its own: a packager may lose a different run of fragments of each track (a storage
  // away for a while), and a segment's number must stay what its playlist said, whatever
  // another track's playlist says of a segment that starts at the same time.
  SequenceMap& sequences(uint16_t track);

  // The first and the last media sequence of a live window about to be answered under `key`:
  // false when the window would take players back (either number below the one answered
  // before, as a storage that lags behind the one read before would), else true and noted.
  // This and answerNoOlder keep a live window from going back by its numbers, after
  // LiveWindow placed it by its segments' times (live_window.h lists every such rule).
  bool noteLiveWindow(uint64_t key, uint32_t first, uint32_t last);

  // Live playlists never go back from one answer to the next. `object`, a live window about
  // to be answered under `key` (media sequences `first` to `last`), is what answers when
  // neither number is below the newest window answered so far, which it then becomes;
  // otherwise (a build that began before a newer one and ended after it, a storage that lags
  // behind the one read before, the build kept through an outage behind one answered since)
  // the newest window answered so far answers again. The newest one stands for
  // `keepSeconds` from when it became the newest: a stream that really starts over lower
  // (a storage wiped and filled again) is answered once that has passed.
  std::shared_ptr<const Cacheable> answerNoOlder(uint64_t key, const std::shared_ptr<const Cacheable>& object,
                                                 uint32_t first, uint32_t last, unsigned keepSeconds);
  // The target duration every live media playlist of the resource announces (LiveTarget
  // says how it is kept): `target`, what a window whose first segment starts at `firstStart`
  // needs by its own entries, raised to what its segments (`needs`, by their starts) and
  // every segment noted before need; `idleSeconds` without a live playlist built places it
  // afresh. noteTargetNeeds notes the segments of another window, or of the stored time line.
  int liveTargetDuration(int target, const std::vector<TargetNeed>& needs, uint64_t firstStart,
                         uint64_t idleSeconds);
  // What liveTargetDuration would answer now, without noting or announcing anything: the
  // target of a live window about to be placed (LiveTarget::ahead).
  int liveTargetAhead(int target, const std::vector<TargetNeed>& needs, uint64_t firstStart,
                      uint64_t idleSeconds) const;
  // Whether the next live playlist places the target afresh (LiveTarget::fresh).
  bool liveTargetFresh(uint64_t idleSeconds) const;
  void noteTargetNeeds(const std::vector<TargetNeed>& needs);
  // The live windows of the resource's playlists and MPD, by cache key: where each stands
  // among the segments a storage answered, and what its players were given (LiveWindow says
  // what they can count on). A changed configuration places them afresh.
  //   liveWindowReach: how many of the newest segments a live build of `key` asks for
  //     (LiveWindow::reach); `idleSeconds` without a build places it afresh.
  //   liveWindowReachFurther: how many to ask for instead where what the storage answered to
  //     that does not reach back to the window given, or does not last `lasting`
  //     (LiveWindow::reachFurther); 0: it does.
  //   placeLiveWindow: which of the segments the storage answered the window lists.
  //   noteUnansweredWindow: a live build of `key` got no answer from any storage and had no
  //     window to hold (LiveWindow::noteUnanswered).
  //   noteHeldWindow: a held build of `key` was answered instead (no storage answered); its
  //     newest segment starts at `lastStart`, its first at `firstStart` where its players stand
  //     anywhere in it (an MPD).
  //   liveWindowGiven: whether a live window of `key` was given (a storage that lists the
  //     resource but answers none of its segments is then one that is not back yet).
  //   waitForArrivingTrack: whether the newest segment of `key`, starting at `start`, may
  //     still wait for another track arriving into its span: from when it was first held
  //     back, for `limitSeconds` at most (a track that has not gone on by then has stopped).
  uint32_t liveWindowReach(uint64_t key, uint32_t count, uint32_t most, uint64_t idleSeconds, uint32_t spare = 0);
  uint32_t liveWindowReachFurther(uint64_t key, const std::vector<WindowSegment>& segments, uint32_t asked,
                                  uint32_t widest, uint64_t lasting = 0) const;
  WindowPlace placeLiveWindow(uint64_t key, const std::vector<WindowSegment>& segments, const WindowRule& rule);
  void noteUnansweredWindow(uint64_t key);
  void noteHeldWindow(uint64_t key, uint64_t lastStart, std::optional<uint64_t> firstStart = std::nullopt);
  bool liveWindowGiven(uint64_t key) const;
  bool waitForArrivingTrack(uint64_t key, uint64_t start, uint64_t limitSeconds);

  // A sequence other than the recorded one records it and empties the playlist cache.
  void updateSequence(unsigned sequence);
  uint32_t getLastSequence() const;

  // Records the discontinuities a window of `track` (a playlist's track, an MPD's main
  // track) found and answers how many known ones lie at or before the window's first listed
  // segment, which starts at `firstTime`: the window's discontinuity sequence (the Period
  // ids of an MPD count on from it), and the start of the last of them (0: none known), where
  // the window's first Period began. A discontinuity is known by the start (1/10000 s) of
  // the segment that begins it, not by its number, so that every edge places it alike;
  // starts within `slack` ticks of a known one are that one (the same segment read from
  // storages whose ingests cut it a few ms apart), and `slack` is below half the window's
  // shortest segment. A playlist tags a segment only after another one of its window, so
  // the tag of a discontinuity leaves the playlist when its segment becomes the first, and
  // the count grows in that same answer. Each track counts its own: tracks cut apart begin a
  // source session at segments of other starts (an audio fragment pushed before the first
  // video one after a restart).
  struct DiscontinuityOrigin {
    uint32_t count = 0;
    uint64_t start = 0;
  };
  DiscontinuityOrigin noteDiscontinuities(uint16_t track, const std::vector<uint64_t>& starts, uint64_t firstTime,
                                          uint64_t slack);
  // The source sessions (init times, whole seconds) whose beginnings the discontinuities of
  // `track` already hold: those its windows listed, and those a walk back through the
  // storages passed (storage::walkSessions). A window that begins in a session not known
  // first learns where the sessions before it began, so that an edge started after a source
  // restart counts it as an edge that listed it does.
  bool knowsSession(uint16_t track, uint64_t session) const;
  // Discontinuities a storage told of the stored time line after the windows before were
  // counted (one that was not waited for): noted as noteDiscontinuities notes them, also
  // where they lie before the span covered, so the windows counted from now on count them.
  void noteStoredDiscontinuities(uint16_t track, const std::vector<uint64_t>& starts, uint64_t slack);
  void noteSessions(uint16_t track, const std::set<uint64_t>& sessions);
  // The starts of the known discontinuities of `track` after `after` up to `upTo` (both
  // 1/10000 s), oldest first.
  std::vector<uint64_t> discontinuitiesWithin(uint16_t track, uint64_t after, uint64_t upTo) const;
  // The span of the time line (1/10000 s) over which every discontinuity of `track` is known:
  // the windows listed and the spans the storages were read over (storage::findBreaks).
  // `to` 0: nothing known yet. A window that begins after `to` has the storages read from
  // there first; one that begins before `from` (a time-shifted window further back) teaches
  // nothing of its holes, which would move the count of every later window.
  struct Coverage {
    uint64_t from = 0;
    uint64_t to = 0;
  };
  Coverage coverage(uint16_t track) const;
  // Extends the covered span by [from, to] when that meets it (within `slack`); the first
  // span sets it.
  void cover(uint16_t track, uint64_t from, uint64_t to, uint64_t slack);
  // Spans of the covered time line whose holes the storages could not judge when they were
  // read (a storage that may fill them was away or did not tell in time,
  // storage::SessionHistory::holesTold): the edge counted none of them there, where an edge
  // that read every storage counts those that no storage fills. They are read again once
  // every storage can tell, so that every edge gives a window one count whenever it started.
  //   noteHolesUntold: [from, to] was read without its holes judged (one span: it grows to
  //     take in the new one).
  //   untoldHolesToAsk: the span to read again, when there is one and it was not handed out
  //     within kUntoldHolesAskSeconds (one read at a time, and no read on every build while a
  //     storage keeps failing to tell).
  //   holesTold: [from, to] was read with its holes judged: what of the span it covers is
  //     judged.
  void noteHolesUntold(uint16_t track, uint64_t from, uint64_t to);
  std::optional<Coverage> untoldHolesToAsk(uint16_t track);
  void holesTold(uint16_t track, uint64_t from, uint64_t to);
  static constexpr uint64_t kUntoldHolesAskSeconds = 5;
  // The times the inits of a track's key periods are named by (SAMPLE-AES with key
  // rotation): `candidates` (key index -> the time of its first segment in a window) are kept
  // for the periods that have none yet; answers the kept time of every candidate, so that a
  // period's init keeps the name it was first given while windows slide through it. The
  // newest kMaxMapTimes periods of each track are kept.
  std::map<uint32_t, uint64_t> noteMapTimes(uint16_t track, const std::map<uint32_t, uint64_t>& candidates);
  static constexpr size_t kMaxMapTimes = 256;

  void addSession(const std::string& sessionId, bool archive);
  // (archive count, live count); empties both sets.
  std::pair<uint32_t, uint32_t> takeSessionCounts();

  // Test seam: the clock of the playlist cache, in whole seconds since the epoch.
  void setClockForTesting(uint64_t (*clock)()) { clock_ = clock; }

 private:
  struct CachedObject {
    uint64_t expiry = 0;
    std::shared_ptr<const Cacheable> object;
  };

  const std::string name;
  const encrypting::WvEndpoints endpoints;
  mutable std::mutex mutex;
  config::ResourceConfig resourceConfig;
  std::shared_ptr<const encrypting::EncryptConfig> encryptConfig;
  std::shared_ptr<encrypting::AES128KeyStore> aes128KeyStore;
  std::shared_ptr<encrypting::CencKeyStore> cencKeyStore;
  std::atomic<int32_t> previewTrack{-1};
  std::atomic<int32_t> mainTrack{kNoMainTrack};
  int32_t bandPolicyLevel = 0;
  std::unordered_map<uint64_t, CachedObject> cachedObjects;
  struct LastBuilt {
    uint64_t until = 0;  // seconds since the epoch
    bool answered = false;
    uint64_t keptUntil = 0;  // `until` as kept, before any build that could not be kept
    // The earliest build since that could not be kept: the hold runs from it (one only, so a
    // storage that lists windows but never gives their data still ends the hold).
    std::optional<uint64_t> firstUnkept;
    std::shared_ptr<const Cacheable> object;
  };
  std::unordered_map<uint64_t, LastBuilt> lastBuilt;
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> liveWindows;  // first, last sequence
  struct LiveAnswer {
    uint32_t first = 0;
    uint32_t last = 0;
    uint64_t since = 0;  // clockSeconds() when it became the newest
    std::shared_ptr<const Cacheable> object;
  };
  std::unordered_map<uint64_t, LiveAnswer> liveAnswers;  // answerNoOlder
  LiveTarget liveTarget;  // liveTargetDuration
  std::unordered_map<uint64_t, LiveWindow> liveReach;  // by cache key
  struct ArrivingHold {
    uint64_t start = 0;  // the segment held back
    uint64_t since = 0;  // clockSeconds() when it first was
  };
  std::unordered_map<uint64_t, ArrivingHold> arrivingHolds;  // waitForArrivingTrack, by cache key
  uint32_t lastSequence = 0;
  uint64_t drops = 0;  // cacheGeneration()
  bool configured = false;
  // Under mutex, by track: the starts of the segments that begin a discontinuity (the newest
  // ones), and the sessions known (see knowsSession).
  struct TrackDiscontinuities {
    std::set<uint64_t> starts;
    uint32_t forgotten = 0;
    std::set<uint64_t> sessions;
    Coverage covered;
    Coverage untold;  // to 0: none
    uint64_t untoldAsked = 0;  // clockSeconds() when untoldHolesToAsk last handed it out
  };
  std::unordered_map<uint16_t, TrackDiscontinuities> trackDiscontinuities;
  std::unordered_map<uint16_t, std::map<uint32_t, uint64_t>> mapTimes;  // under mutex
  std::mutex sessionMutex;
  std::set<std::string> liveSessions;
  std::set<std::string> archiveSessions;
  uint64_t (*clock_)() = nullptr;
  std::mutex sequenceMutex;
  std::map<uint16_t, SequenceMap> sequenceMaps;  // by track; under sequenceMutex
  ServedCopies servedCopies;
};

class ResourceManager {
 public:
  using ResourceList = std::list<std::shared_ptr<MediaResource>>;

  // `globalDefaults`: the record of the configuration's global keys
  // (config::Config::resourceDefaults); without it the built-in record stands in.
  explicit ResourceManager(const std::list<config::ResourceConfig>& resources,
                           encrypting::WvEndpoints endpoints = {},
                           std::optional<config::ResourceConfig> globalDefaults = std::nullopt);

  // Applies a list in order (the last record of an id wins). reload false starts from an
  // empty registry. The default record is the list's "default" entry, else the global
  // defaults (when given, they replace the former ones). On a reload a resource the list
  // no longer names keeps its settings, except that one made from the default record
  // follows the new one.
  void update(const std::list<config::ResourceConfig>& resources, bool reload,
              std::optional<config::ResourceConfig> globalDefaults = std::nullopt);
  // Never empty: an unknown name gets a resource made from the default record.
  std::shared_ptr<MediaResource> getResource(const std::string& name);
  // Empty when the name is not registered; creates nothing.
  std::shared_ptr<MediaResource> findResource(const std::string& name);
  // Resources whose storage key equals storageId, in name order.
  ResourceList findResourcesByStorageId(const std::string& storageId);
  // All resources in name order ("default" included when configured).
  std::shared_ptr<ResourceList> getResources();
  config::ResourceConfig getDefaultConfig();

 private:
  std::map<std::string, std::shared_ptr<MediaResource>> resourcesByName;
  std::map<std::string, ResourceList> resourcesByStorageId;
  // Names made by getResource from the default record and never listed since.
  std::set<std::string> fromDefault;
  config::ResourceConfig defaultConfig;
  std::optional<config::ResourceConfig> globalDefaults;
  const encrypting::WvEndpoints endpoints;
  std::mutex mutex;
};

}  // namespace edgecast::resource
