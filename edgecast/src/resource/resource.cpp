/*
 * Holds what an edge remembers of each resource between requests: cached answers with their
 * expiry, the last build to hold through an outage, live windows, discontinuities, sessions. The
 * manager hands out one shared object per name, made from a listed record or the default one, and
 * a reload configures it in place, so holders see the new settings. For a live playlist the calls
 * build on each other: liveWindowReach, liveWindowReachFurther, then placeLiveWindow, with
 * noteHeldWindow or noteUnansweredWindow where no storage answered. Sequence maps and session ids
 * have mutexes of their own; the rest shares one.
 */
#include "edgecast/src/resource/resource.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <limits>

#include "common/logger.h"

namespace edgecast::resource {

namespace {

uint64_t wallSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

config::ResourceConfig builtInRecord() { return config::ResourceConfig{}; }

}  // namespace

// "middle_high" counts as "middle", and any other string, the empty one too, gives 0.
int32_t bandPolicyLevelOf(const std::string& policy) {
  if (policy == "high") return 3;
  if (policy == "middle" || policy == "middle_high") return 1;
  if (policy == "middle_low") return 2;
  return 0;
}

MediaResource::MediaResource(const config::ResourceConfig& record, encrypting::WvEndpoints endpoints)
    : name(record.id), endpoints(std::move(endpoints)), resourceConfig(builtInRecord()) {
  configure(record);
}

// Puts a new record in force and drops what was built under the former one. An equal record
// changes nothing, so a reload that lists a resource unchanged keeps its cached answers, key
// stores and windows. After a change liveReach starts afresh, while liveWindows, liveAnswers and
// the discontinuities stay, since players go on with the numbers they were given.
void MediaResource::configure(const config::ResourceConfig& record) {
  std::shared_ptr<const encrypting::EncryptConfig> oldConfig;
  std::shared_ptr<encrypting::AES128KeyStore> oldAes;
  std::shared_ptr<encrypting::CencKeyStore> oldCenc;
  std::unordered_map<uint64_t, CachedObject> oldObjects;
  std::unordered_map<uint64_t, LastBuilt> oldKept;
  {
    std::lock_guard lock(mutex);
    // The flag lets the first record through even where it equals the built-in one the constructor
    // put there.
    if (configured && resourceConfig == record) {
      LOG_DEBUG << "Config for resource " << record.id << " is the same";
      return;
    }
    configured = true;
    // A moved-from shared_ptr is null, so the three members are empty from here on, and only what
    // the new record allows is filled in below.
    oldConfig = std::move(encryptConfig);
    oldAes = std::move(aes128KeyStore);
    oldCenc = std::move(cencKeyStore);
    // Without "encrypt" no store stays behind: a store of a former configuration would
    // keep serving keys of settings that are no longer in force.
    if (record.encrypt) {
      auto fresh = std::make_shared<const encrypting::EncryptConfig>(record);
      // One store serves both AES-128 and SAMPLE-AES; it shares its const config with the CENC
      // store and with encryptConfig.
      if (fresh->allowAes128 || fresh->allowSampleAes)
        aes128KeyStore = std::make_shared<encrypting::AES128KeyStore>(fresh, record.aes128_key_cache_size);
      if (fresh->allowCenc) cencKeyStore = std::make_shared<encrypting::CencKeyStore>(fresh, endpoints);
      encryptConfig = std::move(fresh);
    }
    previewTrack.store(record.preview_track);
    bandPolicyLevel = bandPolicyLevelOf(record.bandwidth_policy);
    resourceConfig = record;
    oldObjects.swap(cachedObjects);
    // A build begun before this point carries the former count, so putCachedObject refuses it, and
    // an answer made with the old settings does not enter the emptied cache.
    ++drops;
    oldKept.swap(lastBuilt);
    liveReach.clear();
    arrivingHolds.clear();
  }
  // The former objects go here, after the lock is released.
  servedCopies.clear();
}

// The name storages know the resource by. Several resources may share one storage_id, which
// findResourcesByStorageId turns back into a list.
std::string MediaResource::getStorageKey() const {
  std::lock_guard lock(mutex);
  return resourceConfig.storage_id.empty() ? name : resourceConfig.storage_id;
}

// Copied under a single lock, so the config, the key stores and the level belong to the same
// record. The shared pointers keep those stores alive for a request that is still running when
// configure replaces them.
MediaResource::Settings MediaResource::settings() const {
  std::lock_guard lock(mutex);
  return Settings{resourceConfig, encryptConfig, aes128KeyStore, cencKeyStore, bandPolicyLevel};
}

bool MediaResource::isBlocked() const {
  std::lock_guard lock(mutex);
  return resourceConfig.blocked;
}

uint64_t MediaResource::getSegmentCount() const {
  std::lock_guard lock(mutex);
  return resourceConfig.segment_count;
}

// An entry is good up to and including its expiry second; the read that finds it past that erases
// it.
std::shared_ptr<const Cacheable> MediaResource::getCachedObject(uint64_t key) {
  // Declared before the lock and so destroyed after it: the object is released once the mutex is
  // free. `former` and `dropped` in the methods below rely on the same order.
  std::shared_ptr<const Cacheable> expired;
  std::lock_guard lock(mutex);
  auto it = cachedObjects.find(key);
  if (it == cachedObjects.end()) return nullptr;
  const uint64_t now = clockSeconds();
  if (now <= it->second.expiry) return it->second.object;
  expired = std::move(it->second.object);
  cachedObjects.erase(it);
  return nullptr;
}

// `begunAt` is the cacheGeneration() read before the build started. A build begun at 7 is not
// stored once updateSequence or configure has made it 8; without `begunAt` the object is stored
// regardless. Stored at second 100 with a ttl of 2, it is answered through 102.
void MediaResource::putCachedObject(uint64_t key, const std::shared_ptr<const Cacheable>& object,
                                    unsigned ttlSeconds, std::optional<uint64_t> begunAt) {
  std::shared_ptr<const Cacheable> former;
  std::lock_guard lock(mutex);
  if (begunAt && *begunAt != drops) return;
  const uint64_t now = clockSeconds();
  CachedObject& entry = cachedObjects[key];
  entry.expiry = now + ttlSeconds;
  former = std::move(entry.object);
  entry.object = object;
}

// sequenceMutex covers the lookup alone; the map returned is used after it is released.
SequenceMap& MediaResource::sequences(uint16_t track) {
  std::lock_guard lock(sequenceMutex);
  return sequenceMaps[track];  // a map's node stays where it is
}

// Expiries, holds and waits here are measured with this one clock, so a clock that is set moves
// them all together.
uint64_t MediaResource::clockSeconds() const { return clock_ ? clock_() : wallSeconds(); }

// A new build starts its hold afresh: not answered yet, no unkept build noted, and both ends
// `keepSeconds` after `builtAt`, or after now without it.
void MediaResource::keepLastBuilt(uint64_t key, const std::shared_ptr<const Cacheable>& object,
                                  unsigned keepSeconds, std::optional<uint64_t> builtAt) {
  std::shared_ptr<const Cacheable> former;
  std::lock_guard lock(mutex);
  const uint64_t now = builtAt ? *builtAt : clockSeconds();
  LastBuilt& entry = lastBuilt[key];
  former = std::move(entry.object);
  entry = LastBuilt{now + keepSeconds, false, now + keepSeconds, std::nullopt, object};
}

// Lengthens the hold when a newer build was made but not kept. Kept at 100 for 30 s, the hold ends
// at 130; an unkept build at 120 moves the end to 150. One more at 140 leaves it at 150, because
// the earliest unkept build counts, so a row of them cannot push the end on and on. Without a kept
// build nothing happens.
void MediaResource::prolongLastBuilt(uint64_t key, unsigned keepSeconds, std::optional<uint64_t> builtAt) {
  std::lock_guard lock(mutex);
  auto it = lastBuilt.find(key);
  if (it == lastBuilt.end()) return;
  LastBuilt& entry = it->second;
  const uint64_t at = builtAt ? *builtAt : clockSeconds();
  if (at > entry.until) return;  // built when the hold had ended: an outage past its hold stays so
  entry.firstUnkept = entry.firstUnkept ? std::min(*entry.firstUnkept, at) : at;
  entry.until = std::max(entry.keptUntil, *entry.firstUnkept + keepSeconds);
}

// Tests the same limit as getLastBuilt but does not mark the build as answered.
bool MediaResource::keepsLastBuilt(uint64_t key) const {
  std::lock_guard lock(mutex);
  auto it = lastBuilt.find(key);
  return it != lastBuilt.end() && clockSeconds() <= it->second.until;
}

// `first` is true only for the first answer given from a kept build, until keepLastBuilt replaces
// it; it is false whenever null is returned.
std::shared_ptr<const Cacheable> MediaResource::getLastBuilt(uint64_t key, bool& first) {
  first = false;
  std::lock_guard lock(mutex);
  auto it = lastBuilt.find(key);
  if (it == lastBuilt.end()) return nullptr;
  const uint64_t now = clockSeconds();
  if (now > it->second.until) return nullptr;
  first = !it->second.answered;
  it->second.answered = true;
  return it->second.object;
}

// Both ends must hold their ground. After 10 to 14, a window of 11 to 15 or the same one again is
// accepted, while 9 to 15 and 11 to 13 are refused and leave the note as it was.
bool MediaResource::noteLiveWindow(uint64_t key, uint32_t first, uint32_t last) {
  std::lock_guard lock(mutex);
  auto [it, added] = liveWindows.try_emplace(key, first, last);
  if (added) return true;
  if (first < it->second.first || last < it->second.second) return false;
  it->second = {first, last};
  return true;
}

// Gives the newest answer again in place of one whose first or last number lies lower, but only
// for `keepSeconds`. With 20 to 24 noted at 100 and 30 s, a build of 19 to 23 gets the noted
// object through 130; at 131 it is answered itself and becomes the note, so lower numbers are not
// held off for good.
std::shared_ptr<const Cacheable> MediaResource::answerNoOlder(uint64_t key,
                                                              const std::shared_ptr<const Cacheable>& object,
                                                              uint32_t first, uint32_t last, unsigned keepSeconds) {
  std::shared_ptr<const Cacheable> former;  // released after the lock
  std::lock_guard lock(mutex);
  const uint64_t now = clockSeconds();
  auto [it, added] = liveAnswers.try_emplace(key);
  LiveAnswer& newest = it->second;
  if (!added && newest.object && (first < newest.first || last < newest.last) && now <= newest.since + keepSeconds)
    return newest.object;
  // The same numbers built again do not restart the time; otherwise a window that stands still
  // would keep lower ones away without end.
  if (added || first != newest.first || last != newest.last) newest.since = now;
  newest.first = first;
  newest.last = last;
  former = std::exchange(newest.object, object);
  return object;
}

// Noting and announcing happen under one lock, so the target announced takes these needs into
// account. The target is kept per resource, not per playlist key.
int MediaResource::liveTargetDuration(int target, const std::vector<TargetNeed>& needs, uint64_t firstStart,
                                      uint64_t idleSeconds) {
  std::lock_guard lock(mutex);
  liveTarget.note(needs);
  return liveTarget.announce(target, firstStart, clockSeconds(), idleSeconds);
}

// Passes `needs` along instead of noting them, so looking ahead does not change what is announced
// later.
int MediaResource::liveTargetAhead(int target, const std::vector<TargetNeed>& needs, uint64_t firstStart,
                                   uint64_t idleSeconds) const {
  std::lock_guard lock(mutex);
  return liveTarget.ahead(target, needs, firstStart, clockSeconds(), idleSeconds);
}

bool MediaResource::liveTargetFresh(uint64_t idleSeconds) const {
  std::lock_guard lock(mutex);
  return liveTarget.fresh(clockSeconds(), idleSeconds);
}

void MediaResource::noteTargetNeeds(const std::vector<TargetNeed>& needs) {
  std::lock_guard lock(mutex);
  liveTarget.note(needs);
}

// Creates the window where the key has none yet: the note must be there before the first window is
// placed.
void MediaResource::noteUnansweredWindow(uint64_t key) {
  std::lock_guard lock(mutex);
  liveReach[key].noteUnanswered();
}

void MediaResource::noteHeldWindow(uint64_t key, uint64_t lastStart, std::optional<uint64_t> firstStart) {
  std::lock_guard lock(mutex);
  liveReach[key].noteHeld(lastStart, firstStart);
}

// Comes before placeLiveWindow under the same key, since the window placed is noted with the time
// taken here.
uint32_t MediaResource::liveWindowReach(uint64_t key, uint32_t count, uint32_t most, uint64_t idleSeconds,
                                       uint32_t spare) {
  std::lock_guard lock(mutex);
  return liveReach[key].reach(count, most, idleSeconds, clockSeconds(), spare);
}

// Creates no entry: for an unknown key a blank window answers, which has nothing given to reach
// back to, so that only `lasting` can ask for more.
uint32_t MediaResource::liveWindowReachFurther(uint64_t key, const std::vector<WindowSegment>& segments,
                                               uint32_t asked, uint32_t widest, uint64_t lasting) const {
  std::lock_guard lock(mutex);
  const auto it = liveReach.find(key);
  return it == liveReach.end() ? LiveWindow().reachFurther(segments, asked, widest, lasting)
                               : it->second.reachFurther(segments, asked, widest, lasting);
}

WindowPlace MediaResource::placeLiveWindow(uint64_t key, const std::vector<WindowSegment>& segments,
                                           const WindowRule& rule) {
  std::lock_guard lock(mutex);
  return liveReach[key].place(segments, rule);
}

bool MediaResource::liveWindowGiven(uint64_t key) const {
  std::lock_guard lock(mutex);
  const auto it = liveReach.find(key);
  return it != liveReach.end() && it->second.given();
}

// The wait runs from the first time this `start` was asked about, and another start under the key
// begins a new one. First asked at 100 with a limit of 6, it says wait through 105 and stops at
// 106.
bool MediaResource::waitForArrivingTrack(uint64_t key, uint64_t start, uint64_t limitSeconds) {
  std::lock_guard lock(mutex);
  const uint64_t now = clockSeconds();
  ArrivingHold& hold = arrivingHolds[key];
  if (hold.start != start) hold = ArrivingHold{start, now};
  return now < hold.since + limitSeconds;
}

// Any change of the number empties the cache, a lower one too, as after a restart. The builds in
// lastBuilt stay, so an outage that follows can still be held.
void MediaResource::updateSequence(unsigned sequence) {
  std::unordered_map<uint64_t, CachedObject> dropped;
  std::lock_guard lock(mutex);
  if (sequence == lastSequence) return;
  lastSequence = sequence;
  dropped.swap(cachedObjects);
  ++drops;
}

// Read this before collecting the data of a build and hand it to putCachedObject as `begunAt`;
// read afterwards, it would hide a drop that came in between.
uint64_t MediaResource::cacheGeneration() const {
  std::lock_guard lock(mutex);
  return drops;
}

uint32_t MediaResource::getLastSequence() const {
  std::lock_guard lock(mutex);
  return lastSequence;
}

namespace {
// Bounds the starts and the sessions kept for each track. When start 4097 comes in, the oldest
// goes and `forgotten` becomes 1, so the count for a window at the live edge is still 4097.
constexpr size_t kMaxDiscontinuities = 4096;
}  // namespace

// Adds the starts not known yet and tells how many discontinuities lie up to the window's first
// segment, and where the newest of them starts. With 1000 and 5000 known and a slack of 100, a
// start of 5050 is taken for 5000 and not added; a `firstTime` of 4950 then counts 2, with 5000 as
// the origin.
MediaResource::DiscontinuityOrigin MediaResource::noteDiscontinuities(uint16_t track,
                                                                      const std::vector<uint64_t>& starts,
                                                                      uint64_t firstTime, uint64_t slack) {
  std::lock_guard lock(mutex);
  TrackDiscontinuities& known = trackDiscontinuities[track];
  for (uint64_t start : starts) {
    // A start further than `slack` before the covered span is left out: inserted now, it would
    // raise the count of every window after it, and players would see the number jump.
    if (known.covered.to != 0 && start + slack < known.covered.from) continue;
    // The times are unsigned, so the lower bound stops at 0 instead of wrapping round.
    const auto near = known.starts.lower_bound(start > slack ? start - slack : 0);
    if (near != known.starts.end() && *near <= start + slack) continue;
    known.starts.insert(start);
    while (known.starts.size() > kMaxDiscontinuities) {
      known.starts.erase(known.starts.begin());
      ++known.forgotten;  // older than any window still asked for: still counted
    }
  }
  const auto end = known.starts.upper_bound(firstTime + slack);
  DiscontinuityOrigin origin;
  origin.count = known.forgotten + static_cast<uint32_t>(std::distance(known.starts.begin(), end));
  if (end != known.starts.begin()) origin.start = *std::prev(end);
  return origin;
}

// Merges within `slack` as noteDiscontinuities does, but also takes starts that lie before the
// covered span, and returns no count.
void MediaResource::noteStoredDiscontinuities(uint16_t track, const std::vector<uint64_t>& starts, uint64_t slack) {
  std::lock_guard lock(mutex);
  TrackDiscontinuities& known = trackDiscontinuities[track];
  for (uint64_t start : starts) {
    const auto near = known.starts.lower_bound(start > slack ? start - slack : 0);
    if (near != known.starts.end() && *near <= start + slack) continue;
    known.starts.insert(start);
    while (known.starts.size() > kMaxDiscontinuities) {
      known.starts.erase(known.starts.begin());
      ++known.forgotten;
    }
  }
}

// Excludes `after` and includes `upTo`, oldest first, so spans that follow on one another list a
// start once.
std::vector<uint64_t> MediaResource::discontinuitiesWithin(uint16_t track, uint64_t after, uint64_t upTo) const {
  std::lock_guard lock(mutex);
  std::vector<uint64_t> within;
  const auto it = trackDiscontinuities.find(track);
  if (it == trackDiscontinuities.end()) return within;
  for (auto start = it->second.starts.upper_bound(after); start != it->second.starts.end() && *start <= upTo; ++start)
    within.push_back(*start);
  return within;
}

bool MediaResource::knowsSession(uint16_t track, uint64_t session) const {
  std::lock_guard lock(mutex);
  const auto it = trackDiscontinuities.find(track);
  return it != trackDiscontinuities.end() && it->second.sessions.count(session) != 0;
}

// A `to` of 0 stands for nothing covered, also for a track not known.
MediaResource::Coverage MediaResource::coverage(uint16_t track) const {
  std::lock_guard lock(mutex);
  const auto it = trackDiscontinuities.find(track);
  return it == trackDiscontinuities.end() ? Coverage{} : it->second.covered;
}

// Grows the covered span at its newer end only, and only by a span that joins it. With 100 to 200
// covered and a slack of 10, 205 to 300 makes it 100 to 300; 250 to 300 is ignored, as the stretch
// between would count as covered without having been looked at.
void MediaResource::cover(uint16_t track, uint64_t from, uint64_t to, uint64_t slack) {
  std::lock_guard lock(mutex);
  Coverage& covered = trackDiscontinuities[track].covered;
  if (covered.to == 0) {
    covered = Coverage{from, to};
  } else if (from <= covered.to + slack && from + slack >= covered.from) {
    covered.to = std::max(covered.to, to);
  }
}

// One span is kept per track, so it takes in what lies between two notes: 100 to 200 and 400 to
// 500 become 100 to 500. A `to` of 0 marks an empty span and is therefore refused.
void MediaResource::noteHolesUntold(uint16_t track, uint64_t from, uint64_t to) {
  if (to == 0 || to < from) return;
  std::lock_guard lock(mutex);
  Coverage& untold = trackDiscontinuities[track].untold;
  if (untold.to == 0) {
    untold = Coverage{from, to};
  } else {
    untold.from = std::min(untold.from, from);
    untold.to = std::max(untold.to, to);
  }
}

// Hands the span to one caller and then to nobody for kUntoldHolesAskSeconds, so that parallel
// requests do not all ask. The span itself stays until holesTold trims it, and is handed out again
// after that time.
std::optional<MediaResource::Coverage> MediaResource::untoldHolesToAsk(uint16_t track) {
  std::lock_guard lock(mutex);
  const auto it = trackDiscontinuities.find(track);
  if (it == trackDiscontinuities.end() || it->second.untold.to == 0) return std::nullopt;
  const uint64_t now = clockSeconds();
  if (it->second.untoldAsked != 0 && now < it->second.untoldAsked + kUntoldHolesAskSeconds) return std::nullopt;
  it->second.untoldAsked = now;
  return it->second.untold;
}

// Takes the judged span off the untold one. Of 100 to 500, a judged 50 to 200 leaves 200 to 500,
// and 300 to 600 leaves 100 to 300. Once all is judged the time of asking is cleared too, so the
// next span noted can be asked for at once.
void MediaResource::holesTold(uint16_t track, uint64_t from, uint64_t to) {
  std::lock_guard lock(mutex);
  const auto it = trackDiscontinuities.find(track);
  if (it == trackDiscontinuities.end()) return;
  Coverage& untold = it->second.untold;
  if (untold.to == 0 || to < untold.from || from > untold.to) return;
  if (from <= untold.from && to >= untold.to) {
    untold = Coverage{};
    it->second.untoldAsked = 0;
  } else if (from <= untold.from) {
    untold.from = to;  // what is left after the span judged
  } else if (to >= untold.to) {
    untold.to = from;  // what is left before it
  }
  // A span judged inside the untold one leaves it whole: it is read again as one.
}

// Above the limit the lowest session numbers go first, as the set is ordered by number.
void MediaResource::noteSessions(uint16_t track, const std::set<uint64_t>& sessions) {
  std::lock_guard lock(mutex);
  auto& known = trackDiscontinuities[track].sessions;
  known.insert(sessions.begin(), sessions.end());
  while (known.size() > kMaxDiscontinuities) known.erase(known.begin());
}

// The first time noted for a period wins. With 9000 noted for period 3, a later candidate of 9050
// gets 9000 back, so every build gives the period the same time. Above kMaxMapTimes the lowest
// periods are dropped.
std::map<uint32_t, uint64_t> MediaResource::noteMapTimes(uint16_t track,
                                                          const std::map<uint32_t, uint64_t>& candidates) {
  std::map<uint32_t, uint64_t> kept;
  if (candidates.empty()) return kept;
  std::lock_guard lock(mutex);
  auto& times = mapTimes[track];
  for (const auto& [period, time] : candidates) kept.emplace(period, times.try_emplace(period, time).first->second);
  while (times.size() > kMaxMapTimes) times.erase(times.begin());
  return kept;
}

// Sets count a session once however many requests it makes between two takes; one that reads both
// archive and live counts in both.
void MediaResource::addSession(const std::string& sessionId, bool archive) {
  std::lock_guard lock(sessionMutex);
  (archive ? archiveSessions : liveSessions).insert(sessionId);
}

// Archive first, live second. Reading and clearing under one lock means a session added meanwhile
// falls into the next count and is not lost.
std::pair<uint32_t, uint32_t> MediaResource::takeSessionCounts() {
  std::lock_guard lock(sessionMutex);
  std::pair<uint32_t, uint32_t> counts(static_cast<uint32_t>(archiveSessions.size()),
                                       static_cast<uint32_t>(liveSessions.size()));
  archiveSessions.clear();
  liveSessions.clear();
  return counts;
}

ResourceManager::ResourceManager(const std::list<config::ResourceConfig>& resources,
                                 encrypting::WvEndpoints endpoints,
                                 std::optional<config::ResourceConfig> globalDefaults)
    : defaultConfig(builtInRecord()), endpoints(std::move(endpoints)) {
  update(resources, false, std::move(globalDefaults));
}

// With `reload` the objects stay and are configured in place; without it the maps start empty, and
// requests still running keep the former objects alive. The resources' own mutexes are taken while
// the manager's is held, here and in findResourcesByStorageId, so code under a resource's lock
// must not call the manager.
void ResourceManager::update(const std::list<config::ResourceConfig>& resources, bool reload,
                             std::optional<config::ResourceConfig> defaults) {
  std::lock_guard lock(mutex);
  if (defaults) globalDefaults = std::move(defaults);
  if (!reload) {
    resourcesByName.clear();
    fromDefault.clear();
  }
  bool defaultSeen = false;
  for (const auto& record : resources) {
    auto it = resourcesByName.find(record.id);
    if (it != resourcesByName.end())
      it->second->configure(record);
    else
      resourcesByName.emplace(record.id, std::make_shared<MediaResource>(record, endpoints));
    // It has a record of its own now and no longer follows the default one.
    fromDefault.erase(record.id);
    if (record.id == "default") {
      defaultConfig = record;
      defaultSeen = true;
    }
  }
  if (!defaultSeen) {
    // A resource without an entry of its own takes every global default ("blocked",
    // "encrypt", ...), as an entry without keys of its own does.
    if (globalDefaults) defaultConfig = *globalDefaults;
    // Set after the copy, so the global defaults decide neither the id nor the segment count.
    defaultConfig.id = "default";
    defaultConfig.segment_count = 4;
  }
  // Resources made from "default" and never listed follow the default record.
  for (const auto& resourceName : fromDefault) {
    auto it = resourcesByName.find(resourceName);
    if (it == resourcesByName.end()) continue;
    config::ResourceConfig record = defaultConfig;
    record.id = resourceName;
    it->second->configure(record);
  }
  // A storage_id may have changed; the next lookup by storage builds the index again.
  resourcesByStorageId.clear();
}

// Makes a resource from the default record for a name not met before. Lookup and insertion share
// one lock, so two requests for a new name get the same object.
std::shared_ptr<MediaResource> ResourceManager::getResource(const std::string& name) {
  std::lock_guard lock(mutex);
  auto it = resourcesByName.find(name);
  if (it != resourcesByName.end()) return it->second;
  config::ResourceConfig record = defaultConfig;
  record.id = name;
  auto resource = std::make_shared<MediaResource>(record, endpoints);
  resourcesByName.emplace(name, resource);
  // Remembered so that update passes later changes of the default record on to it.
  fromDefault.insert(name);
  resourcesByStorageId.clear();
  return resource;
}

// Unlike getResource, it creates nothing and gives null for an unknown name.
std::shared_ptr<MediaResource> ResourceManager::findResource(const std::string& name) {
  std::lock_guard lock(mutex);
  auto it = resourcesByName.find(name);
  return it == resourcesByName.end() ? nullptr : it->second;
}

// An empty index means it has not been built since the last change. The list is returned as a
// copy, usable after the lock is released.
ResourceManager::ResourceList ResourceManager::findResourcesByStorageId(const std::string& storageId) {
  std::lock_guard lock(mutex);
  if (resourcesByStorageId.empty())
    for (const auto& [name, resource] : resourcesByName)
      resourcesByStorageId[resource->getStorageKey()].push_back(resource);
  auto it = resourcesByStorageId.find(storageId);
  return it == resourcesByStorageId.end() ? ResourceList{} : it->second;
}

// A snapshot: the caller can walk it without the lock, and its pointers keep the resources alive
// if update empties the map.
std::shared_ptr<ResourceManager::ResourceList> ResourceManager::getResources() {
  std::lock_guard lock(mutex);
  auto list = std::make_shared<ResourceList>();
  for (const auto& [name, resource] : resourcesByName) list->push_back(resource);
  return list;
}

config::ResourceConfig ResourceManager::getDefaultConfig() {
  std::lock_guard lock(mutex);
  return defaultConfig;
}

}  // namespace edgecast::resource
