// The resource registry: what a start-up list and later reloads leave in it (unlisted
// resources, resources made from "default", repeated ids), the band policy levels, the
// encryption settings and key stores a record gives, the playlist cache with its expiry
// and its invalidation by a new sequence, sessions, and lookups by storage id.

#include "edgecast/src/resource/resource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "edgecast/src/config/config.h"
#include "edgecast/src/manifest/base_manifest.h"

#include "edgecast/tests/test_support.h"

namespace edgecast {
namespace {

using resource::MediaResource;
using resource::ResourceManager;

config::ResourceConfig record(const std::string& id, uint64_t segmentCount = 4, bool blocked = false,
                              const std::string& storageId = "") {
  config::ResourceConfig r;
  r.id = id;
  r.segment_count = segmentCount;
  r.blocked = blocked;
  r.storage_id = storageId;
  return r;
}

std::vector<std::string> names(const ResourceManager::ResourceList& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r->getName());
  return out;
}

TEST(ResourceManager, UpdatesAndReloads) {
  struct Step {
    std::list<config::ResourceConfig> records;
    bool reload;
    std::vector<std::string> get;  // getResource after the update
  };
  struct Expect {
    std::string name;
    uint64_t segmentCount;  // 0: not registered
    bool blocked;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Expect> expect;
  };
  const std::vector<Case> cases = {
      {"a reload keeps resources it no longer lists, with their settings",
       {{{record("a", 5), record("b", 6)}, false, {}}, {{record("a", 7)}, true, {}}},
       {{"a", 7, false}, {"b", 6, false}}},
      {"a start-up list replaces everything",
       {{{record("a", 5), record("b", 6)}, false, {}}, {{record("c", 7)}, false, {}}},
       {{"a", 0, false}, {"b", 0, false}, {"c", 7, false}}},
      {"the last record of a repeated id wins, \"default\" too",
       {{{record("a", 5), record("a", 7, true), record("default", 8), record("default", 9)}, false, {"new"}}},
       {{"a", 7, true}, {"default", 9, false}, {"new", 9, false}}},
      {"resources made from \"default\" follow a changed \"default\" unless the list names them",
       {{{record("default", 8)}, false, {"x", "y"}},
        {{record("default", 9, true), record("y", 3)}, true, {}},
        {{record("default", 10)}, true, {}}},
       {{"x", 10, false}, {"y", 3, false}, {"default", 10, false}}},
      {"without \"default\", new names get the built-in record",
       {{{record("a", 5)}, false, {"n"}}},
       {{"n", 4, false}}},
      {"a reload that drops \"default\" keeps its other settings, segment count 4",
       {{{record("default", 8, true)}, false, {"m"}}, {{}, true, {"k"}}},
       {{"m", 4, true}, {"k", 4, true}, {"default", 8, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceManager registry(c.steps.front().records);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      if (i > 0) registry.update(c.steps[i].records, c.steps[i].reload);
      for (const auto& name : c.steps[i].get) registry.getResource(name);
    }
    for (const auto& e : c.expect) {
      SCOPED_TRACE(e.name);
      auto r = registry.findResource(e.name);
      ASSERT_EQ(r != nullptr, e.segmentCount != 0);
      if (!r) continue;
      EXPECT_EQ(r->getSegmentCount(), e.segmentCount);
      EXPECT_EQ(r->isBlocked(), e.blocked);
      EXPECT_EQ(r->settings().config.id, e.name);
    }
  }
}

TEST(ResourceManager, GetCreatesOnceAndFindCreatesNothing) {
  ResourceManager registry({record("b"), record("default", 6)});
  EXPECT_FALSE(registry.findResource("a"));
  EXPECT_EQ(names(*registry.getResources()), (std::vector<std::string>{"b", "default"}));
  auto made = registry.getResource("a");
  EXPECT_EQ(made->getName(), "a");
  EXPECT_EQ(made->getSegmentCount(), 6u);
  EXPECT_EQ(registry.getResource("a"), made);
  EXPECT_EQ(registry.findResource("a"), made);
  EXPECT_EQ(names(*registry.getResources()), (std::vector<std::string>{"a", "b", "default"}));
  EXPECT_EQ(registry.getDefaultConfig().id, "default");

  // Threads asking for one new name all get the same object.
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<MediaResource>> got(8);
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = registry.getResource("race"); });
  for (auto& t : threads) t.join();
  for (const auto& r : got) EXPECT_EQ(r, got.front());
}

TEST(ResourceManager, FindsByStorageIdInNameOrder) {
  ResourceManager registry({record("b", 4, false, "s"), record("a", 4, false, "s"), record("c")});
  EXPECT_EQ(names(registry.findResourcesByStorageId("s")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(registry.findResourcesByStorageId("c")), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(registry.findResourcesByStorageId("b").empty());  // stored under "s"
  EXPECT_TRUE(registry.findResourcesByStorageId("none").empty());
  // The index follows new resources and changed storage ids.
  registry.getResource("s");
  EXPECT_EQ(names(registry.findResourcesByStorageId("s")), (std::vector<std::string>{"a", "b", "s"}));
  registry.update({record("b")}, true);
  EXPECT_EQ(names(registry.findResourcesByStorageId("s")), (std::vector<std::string>{"a", "s"}));
  EXPECT_EQ(names(registry.findResourcesByStorageId("b")), (std::vector<std::string>{"b"}));
}

TEST(MediaResource, BandPolicyLevels) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"high", 3}, {"middle", 1}, {"middle_high", 1}, {"middle_low", 2},
      {"", 0},     {"low", 0},    {"High", 0},        {"MIDDLE_LOW", 0}, {"high ", 0},
  };
  for (const auto& [policy, level] : cases) {
    SCOPED_TRACE(policy);
    EXPECT_EQ(resource::bandPolicyLevelOf(policy), level);
    auto r = record("a");
    r.bandwidth_policy = policy;
    EXPECT_EQ(MediaResource(r).settings().bandPolicyLevel, level);
  }
}

TEST(MediaResource, EncryptionSettingsGiveTheirKeyStores) {
  struct Case {
    const char* name;
    bool encrypt, aes128, sampleAes, cenc;
    bool config, aesStore, cencStore;
  };
  const std::vector<Case> cases = {
      {"encryption off", false, true, true, true, false, false, false},
      {"all allowed", true, true, true, true, true, true, true},
      {"none allowed", true, false, false, false, true, false, false},
      {"CENC alone", true, false, false, true, true, false, true},
      {"SAMPLE-AES alone", true, false, true, false, true, true, false},
      {"AES-128 alone", true, true, false, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = record("a");
    r.encrypt = c.encrypt;
    r.encrypt_aes128 = c.aes128;
    r.encrypt_sampleaes = c.sampleAes;
    r.encrypt_cenc = c.cenc;
    auto s = MediaResource(r).settings();
    EXPECT_EQ(s.encryptConfig != nullptr, c.config);
    EXPECT_EQ(s.aes128KeyStore != nullptr, c.aesStore);
    EXPECT_EQ(s.cencKeyStore != nullptr, c.cencStore);
    if (s.encryptConfig) {
      EXPECT_EQ(s.encryptConfig->resourceId, "a");
    }
  }

  auto on = record("a");
  on.encrypt = true;
  MediaResource resource(on);
  const auto first = resource.settings();
  auto changed = on;
  changed.segment_count = 5;
  resource.configure(changed);  // any change makes new stores
  const auto second = resource.settings();
  EXPECT_NE(second.aes128KeyStore, first.aes128KeyStore);
  EXPECT_NE(second.cencKeyStore, first.cencKeyStore);
  EXPECT_NE(second.encryptConfig, first.encryptConfig);
  resource.configure(changed);  // an equal record keeps them
  EXPECT_EQ(resource.settings().aes128KeyStore, second.aes128KeyStore);
  changed.encrypt = false;
  resource.configure(changed);  // turned off: no store stays behind
  const auto off = resource.settings();
  EXPECT_FALSE(off.encryptConfig);
  EXPECT_FALSE(off.aes128KeyStore);
  EXPECT_FALSE(off.cencKeyStore);
}

std::atomic<uint64_t> fakeNow{1000};
uint64_t fakeClock() { return fakeNow; }

struct Playlist : manifest::BaseManifest {};

TEST(MediaResource, PlaylistCacheExpiresAndFollowsConfigurationAndSequence) {
  MediaResource resource(record("a"));
  resource.setClockForTesting(fakeClock);
  auto playlist = std::make_shared<const Playlist>();
  fakeNow = 1000;

  // Time-to-live 0: served within the second, erased at the first lookup after it.
  resource.putCachedObject(1, playlist, 0);
  EXPECT_EQ(resource.getCachedObject(1), playlist);
  fakeNow = 1001;
  EXPECT_FALSE(resource.getCachedObject(1));
  fakeNow = 1000;
  EXPECT_FALSE(resource.getCachedObject(1));  // erased, not only hidden
  resource.putCachedObject(2, playlist, 5);
  fakeNow = 1005;
  EXPECT_EQ(resource.getCachedObject(2), playlist);
  EXPECT_FALSE(resource.getCachedObject(3));

  // An equal record keeps the cache (and says so); a changed one empties it.
  {
    testsupport::LogCapture log;
    resource.configure(record("a"));
    EXPECT_TRUE(log.contains("Config for resource a is the same")) << log.text();
  }
  EXPECT_EQ(resource.getCachedObject(2), playlist);
  resource.configure(record("a", 4, true));
  EXPECT_FALSE(resource.getCachedObject(2));

  // The first sequence empties the cache, the same one again does not, another one does.
  resource.putCachedObject(2, playlist, 5);
  resource.updateSequence(5);
  EXPECT_FALSE(resource.getCachedObject(2));
  EXPECT_EQ(resource.getLastSequence(), 5u);
  resource.putCachedObject(2, playlist, 5);
  resource.updateSequence(5);
  EXPECT_EQ(resource.getCachedObject(2), playlist);
  resource.updateSequence(6);
  EXPECT_FALSE(resource.getCachedObject(2));
}

// A build begun before the cache was dropped is not cached after it; a kept build is held
// from the earliest later build that could not be kept (whenever that one's makes end), and a
// build made after the hold ended prolongs nothing.
TEST(MediaResource, StaleBuildsAreNotCachedAndTheHoldRunsFromTheFirstBuildThatCouldNotBeKept) {
  MediaResource resource(record("a"));
  resource.setClockForTesting(fakeClock);
  auto playlist = std::make_shared<const Playlist>();
  fakeNow = 1000;
  const uint64_t begun = resource.cacheGeneration();
  resource.updateSequence(7);
  resource.putCachedObject(2, playlist, 5, begun);
  EXPECT_FALSE(resource.getCachedObject(2));
  resource.putCachedObject(2, playlist, 5, resource.cacheGeneration());
  EXPECT_EQ(resource.getCachedObject(2), playlist);

  bool first = false;
  resource.keepLastBuilt(3, playlist, 30, 1000);
  resource.prolongLastBuilt(3, 30, 1025);  // ends later than the earlier one below
  resource.prolongLastBuilt(3, 30, 1020);
  fakeNow = 1050;
  EXPECT_EQ(resource.getLastBuilt(3, first), playlist);
  fakeNow = 1051;
  EXPECT_FALSE(resource.getLastBuilt(3, first));
  resource.prolongLastBuilt(3, 30, 1051);
  EXPECT_FALSE(resource.getLastBuilt(3, first));
  // A new kept build starts over.
  resource.keepLastBuilt(3, playlist, 30, 1051);
  fakeNow = 1081;
  EXPECT_EQ(resource.getLastBuilt(3, first), playlist);
}

// A live playlist never goes back: a window whose first or newest number lies below the
// newest one answered under its key answers that one again (a build that ended after a newer
// one, a lagging storage, the build kept through an outage), until that has stood for its
// hold; each key is its own.
TEST(MediaResource, ALiveAnswerNeverGoesBack) {
  MediaResource resource(record("a"));
  resource.setClockForTesting(fakeClock);
  struct Step {
    const char* what;
    uint64_t key;
    uint32_t first, last;
    uint64_t now;
    int answered;  // the step whose window is answered: -1 this one's
  };
  const std::vector<Step> steps = {
      {"the first window", 1, 10, 13, 1000, -1},
      {"the next one", 1, 11, 14, 1000, -1},
      {"an older one that ended later", 1, 10, 13, 1001, 1},
      {"its newest segment back by one", 1, 11, 13, 1001, 1},
      {"the same numbers again", 1, 11, 14, 1002, -1},
      {"the head moves on, the newest stays", 1, 12, 14, 1002, -1},
      {"the head back by one", 1, 11, 15, 1003, 5},
      {"another key is its own", 2, 1, 2, 1003, -1},
      {"the stream started over, within the hold", 1, 1, 4, 1032, 5},
      {"the stream started over, past the hold", 1, 1, 4, 1033, -1},
      {"and goes on from there", 1, 2, 5, 1034, -1},
  };
  std::vector<std::shared_ptr<const Playlist>> windows;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    fakeNow = step.now;
    windows.push_back(std::make_shared<const Playlist>());
    const auto answered = resource.answerNoOlder(step.key, windows.back(), step.first, step.last, 30);
    EXPECT_EQ(answered, step.answered < 0 ? windows.back() : windows[static_cast<size_t>(step.answered)]);
  }

}

// The live playlists of a resource announce one target duration: raised when a longer
// segment enters a window, kept while players read on (also long after that segment left),
// and placed afresh only after nobody read for the idle time, from what the segments of the
// hour before the window need. An entry that starts later learns the segments before its
// first window from the stored time line (noteTargetNeeds) and announces what the first one
// does; one whose longer segment lies further back announces its own.
TEST(MediaResource, ALiveTargetDurationIsRaisedByLongerSegmentsAndLoweredOnlyWhenPlacedAfresh) {
  constexpr uint64_t kSecond = 10000;
  constexpr uint64_t t0 = 1700000000 * kSecond;
  constexpr uint64_t kIdle = 30;
  MediaResource first(record("a")), later(record("b"));
  first.setClockForTesting(fakeClock);
  later.setClockForTesting(fakeClock);
  struct Step {
    const char* what;
    MediaResource* entry;
    uint64_t now;  // seconds
    // A window: its own target, the segments it lists that need more, its first start;
    // `own` 0: the stored time line before a window, read (`needs` noted only).
    int own;
    std::vector<resource::TargetNeed> needs;
    uint64_t first;
    int announced;
    // Read every 20 s since the step before, the stream going on alike, announcing the same.
    bool readAllAlong = false;
  };
  auto at = [](uint64_t seconds) { return t0 + seconds * kSecond; };
  const std::vector<Step> steps = {
      {"segments of the grid", &first, 100, 2, {}, at(0), 2},
      {"a 4 s segment enters", &first, 102, 4, {{at(8), 4}}, at(2), 4},
      {"it leaves the window", &first, 112, 2, {}, at(12), 4},
      {"a minute of the stream later", &first, 180, 2, {}, at(80), 4},
      {"an hour later, read all along", &first, 3800, 2, {}, at(3700), 4, true},
      {"a 5 s gap entry enters", &first, 3810, 5, {{at(3712), 5}}, at(3710), 5},
      {"a window of its own that needs 3", &first, 3820, 3, {}, at(3720), 5},
      {"the stored time line of a later entry", &later, 3830, 0, {{at(8), 4}, {at(3712), 5}, {at(3714), 2}}, 0, 0},
      {"its first window, after both left", &later, 3830, 2, {}, at(3730), 5},
      {"read on", &later, 3840, 2, {}, at(3740), 5},
      {"idle, placed afresh within the hour", &first, 3900, 2, {}, at(3800), 5},
      {"idle, placed afresh over an hour after", &first, 7400, 2, {}, at(7320), 2},
      {"and read on", &first, 7410, 2, {}, at(7330), 2},
      {"idle just up to the idle time", &first, 7440, 2, {}, at(7360), 2},
      {"a longer one enters again", &first, 7450, 3, {{at(7372), 3}}, at(7370), 3},
      {"one noted before the hour counts no more", &later, 7500, 0, {{at(100), 6}}, 0, 0},
      {"the later entry, placed afresh", &later, 7500, 2, {}, at(7420), 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (uint64_t now = fakeNow + 20; step.readAllAlong && now < step.now; now += 20) {
      fakeNow = now;
      ASSERT_EQ(step.entry->liveTargetDuration(step.own, {}, step.first - (step.now - now) * kSecond, kIdle),
                step.announced);
    }
    fakeNow = step.now;
    if (step.own == 0) {
      step.entry->noteTargetNeeds(step.needs);
      continue;
    }
    EXPECT_EQ(step.entry->liveTargetDuration(step.own, step.needs, step.first, kIdle), step.announced);
  }
}

// The starts of segments `from` to `to` (numbered as the storage numbers them, one second
// each), leaving out those in `lost`.
std::vector<uint64_t> segmentStarts(uint64_t from, uint64_t to, const std::set<uint64_t>& lost = {}) {
  std::vector<uint64_t> starts;
  for (uint64_t n = from; n <= to; ++n)
    if (!lost.count(n)) starts.push_back(n * 10000);
  return starts;
}

std::vector<edgecast::resource::WindowSegment> windowOf(const std::vector<uint64_t>& starts) {
  std::vector<edgecast::resource::WindowSegment> segments;
  for (uint64_t start : starts) segments.push_back({start, 10000, true, false});
  return segments;
}

// A resource keeps the live window of each playlist (resource::LiveWindow, whose promises its
// own test plays through): after a held build the next build asks for more than the count and
// goes on from the held window, slides its start on two segments per new one, and lists the
// count afresh once nobody asked for a while, or after a changed configuration.
TEST(MediaResource, KeepsEachPlaylistsLiveWindowUntilIdleOrReconfigured) {
  MediaResource resource(record("a"));
  resource.setClockForTesting(fakeClock);
  fakeNow = 2000;
  constexpr uint32_t kCount = 4, kMost = 30, kIdle = 60;
  const edgecast::resource::WindowRule rule{kCount, 0, kMost};
  EXPECT_FALSE(resource.liveWindowGiven(7));
  EXPECT_EQ(resource.liveWindowReach(7, kCount, kMost, kIdle), kCount);
  EXPECT_EQ(resource.placeLiveWindow(7, windowOf(segmentStarts(694, 698)), rule).from, 1u);
  EXPECT_TRUE(resource.liveWindowGiven(7));

  // Held 695-698 through an outage; the storage then holds 695-718.
  resource.noteHeldWindow(7, 698 * 10000);
  EXPECT_EQ(resource.liveWindowReach(7, kCount, kMost, kIdle), kCount + kMost);
  const auto back = windowOf(segmentStarts(695, 718));
  EXPECT_EQ(back[resource.placeLiveWindow(7, back, rule).from].start, 699u * 10000);  // 699-718
  // Another key was not held.
  EXPECT_EQ(resource.liveWindowReach(8, kCount, kMost, kIdle), kCount);

  // It slides on from its 20 segments, two for the new one.
  fakeNow += 1;
  EXPECT_EQ(resource.liveWindowReach(7, kCount, kMost, kIdle), kCount + 16);
  const auto on = windowOf(segmentStarts(699, 719));
  EXPECT_EQ(resource.liveWindowReachFurther(7, on, 20, 34), 0u);
  EXPECT_EQ(on[resource.placeLiveWindow(7, on, rule).from].start, 701u * 10000);

  // Nobody asked for longer than the idle time: the count again.
  fakeNow += kIdle + 1;
  EXPECT_EQ(resource.liveWindowReach(7, kCount, kMost, kIdle), kCount);
  const auto later = windowOf(segmentStarts(750, 754));
  EXPECT_EQ(resource.placeLiveWindow(7, later, rule).from, 1u);

  // A changed configuration places every window afresh.
  resource.noteHeldWindow(7, 754 * 10000);
  EXPECT_EQ(resource.liveWindowReach(7, kCount, kMost, kIdle), kCount + kMost);
  resource.configure(record("a", 5));
  EXPECT_FALSE(resource.liveWindowGiven(7));
  EXPECT_EQ(resource.liveWindowReach(7, kCount, kMost, kIdle), kCount);
}

TEST(MediaResource, SessionsAreCountedOncePerCollection) {
  MediaResource resource(record("a"));
  resource.addSession("s1", false);
  resource.addSession("s1", false);
  resource.addSession("s2", false);
  resource.addSession("s1", true);
  EXPECT_EQ(resource.takeSessionCounts(), (std::pair<uint32_t, uint32_t>{1, 2}));
  EXPECT_EQ(resource.takeSessionCounts(), (std::pair<uint32_t, uint32_t>{0, 0}));
}

// The span of a track's time line read while a storage that may fill its holes did not tell:
// handed out to be read again at most once every kUntoldHolesAskSeconds, cut by what later
// reads judge, and gone once a read judges all of it.
TEST(MediaResource, HolesReadUntoldAreAskedAgainUntilAReadJudgesThem) {
  MediaResource resource(record("a"));
  resource.setClockForTesting(fakeClock);
  fakeNow = 5000;
  using Coverage = MediaResource::Coverage;
  auto span = [](const std::optional<Coverage>& c) {
    return c ? std::make_pair(c->from, c->to) : std::make_pair(uint64_t{0}, uint64_t{0});
  };
  EXPECT_FALSE(resource.untoldHolesToAsk(1));
  resource.noteHolesUntold(1, 100, 200);
  resource.noteHolesUntold(1, 0, 0);  // nothing read: no span
  EXPECT_FALSE(resource.untoldHolesToAsk(2)) << "one track's span is not another's";
  EXPECT_EQ(span(resource.untoldHolesToAsk(1)), std::make_pair(uint64_t{100}, uint64_t{200}));
  // One read at a time: not handed out again just inside the pause, again just after it.
  fakeNow = 5000 + MediaResource::kUntoldHolesAskSeconds - 1;
  EXPECT_FALSE(resource.untoldHolesToAsk(1));
  fakeNow = 5000 + MediaResource::kUntoldHolesAskSeconds;
  resource.noteHolesUntold(1, 150, 300);  // a later read untold too: the span grows
  resource.noteHolesUntold(1, 50, 120);
  EXPECT_EQ(span(resource.untoldHolesToAsk(1)), std::make_pair(uint64_t{50}, uint64_t{300}));

  struct Case {
    uint64_t from, to;
    std::pair<uint64_t, uint64_t> left;  // {0, 0}: nothing left to ask
  };
  const Case cases[] = {
      {0, 40, {50, 300}},     // judged before the span: it stays whole
      {310, 400, {50, 300}},  // after it
      {100, 200, {50, 300}},  // inside it: read again as one
      {0, 120, {120, 300}},   // its start judged
      {250, 900, {50, 250}},  // its end judged
      {50, 300, {0, 0}},      // all of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "-" + std::to_string(c.to));
    MediaResource other(record("b"));
    other.setClockForTesting(fakeClock);
    other.noteHolesUntold(1, 50, 300);
    other.holesTold(1, c.from, c.to);
    EXPECT_EQ(span(other.untoldHolesToAsk(1)), c.left);
  }

  // Judged whole, a span read untold later is asked at once, not after the pause.
  resource.holesTold(1, 0, 1000);
  EXPECT_FALSE(resource.untoldHolesToAsk(1));
  resource.noteHolesUntold(1, 700, 800);
  EXPECT_EQ(span(resource.untoldHolesToAsk(1)), std::make_pair(uint64_t{700}, uint64_t{800}));
}

TEST(MediaResource, PreviewTrackIsSetAgainOnlyByAChangedRecord) {
  auto r = record("a");
  r.preview_track = 2;
  MediaResource resource(r);
  EXPECT_EQ(resource.getPreviewTrack(), 2);
  resource.setPreviewTrack(7);
  resource.configure(r);
  EXPECT_EQ(resource.getPreviewTrack(), 7);
  r.segment_count = 9;
  resource.configure(r);
  EXPECT_EQ(resource.getPreviewTrack(), 2);
}

// A resource served without an entry of its own (made by getResource) takes every global
// default of the configuration file, as an entry without keys of its own does; a "default"
// entry wins over the globals; a reload's globals reach such resources too.
TEST(ResourceManager, UnlistedResourcesTakeEveryGlobalDefault) {
  struct Expect {
    bool blocked, encrypt, aes128, cenc;
    uint32_t keyRotation;
    int32_t previewTrack;
  };
  struct Case {
    const char* name;
    std::string globals;  // members after "storages"
    Expect unlisted;
  };
  const std::vector<Case> cases = {
      {"no globals: the built-in record", R"("resources": [{"id": "a", "segment_count": 2}])",
       {false, false, true, false, 0, -1}},
      {"global blocked", R"("blocked": true, "resources": [{"id": "a", "segment_count": 2}])",
       {true, false, true, false, 0, -1}},
      {"global encrypt with cenc only",
       R"("encrypt": true, "encrypt_aes128": false, "encrypt_cenc": true, "key_rotation": 3, "preview_track": 2,
          "resources": [])",
       {false, true, false, true, 3, 2}},
      {"a \"default\" entry wins over the globals",
       R"("blocked": true, "encrypt": true, "resources": [{"id": "default", "segment_count": 4, "blocked": false,
          "encrypt": false}])",
       {false, false, true, false, 0, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    config::Config loaded(dir.write("edgecast.json", R"({"storages": [], "http_port": 1, )" + c.globals + "}"));
    ASSERT_TRUE(loaded.load());
    ResourceManager registry(loaded.resources, {}, loaded.resourceDefaults);
    const auto settings = registry.getResource("unlisted")->settings();
    EXPECT_EQ(settings.config.id, "unlisted");
    EXPECT_EQ(settings.config.segment_count, 4u);
    EXPECT_EQ(settings.config.blocked, c.unlisted.blocked);
    EXPECT_EQ(settings.config.key_rotation, c.unlisted.keyRotation);
    EXPECT_EQ(settings.config.preview_track, c.unlisted.previewTrack);
    ASSERT_EQ(settings.encryptConfig != nullptr, c.unlisted.encrypt);
    if (settings.encryptConfig) {
      EXPECT_EQ(settings.encryptConfig->allowAes128, c.unlisted.aes128);
      EXPECT_EQ(settings.encryptConfig->allowCenc, c.unlisted.cenc);
      EXPECT_EQ(settings.cencKeyStore != nullptr, c.unlisted.cenc);
    }
  }

  // A reload's globals reach a resource made before it; a listed one keeps its own entry.
  testsupport::TempDir dir;
  config::Config first(dir.write("one.json", R"({"storages": [], "http_port": 1,
      "resources": [{"id": "a", "segment_count": 2}]})"));
  ASSERT_TRUE(first.load());
  ResourceManager registry(first.resources, {}, first.resourceDefaults);
  auto unlisted = registry.getResource("unlisted");
  EXPECT_FALSE(unlisted->isBlocked());
  config::Config second(dir.write("two.json", R"({"storages": [], "http_port": 1, "blocked": true, "encrypt": true,
      "resources": [{"id": "a", "segment_count": 2, "blocked": false}]})"));
  ASSERT_TRUE(second.load());
  registry.update(second.resources, true, second.resourceDefaults);
  EXPECT_TRUE(unlisted->isBlocked());
  EXPECT_NE(unlisted->settings().encryptConfig, nullptr);
  EXPECT_FALSE(registry.findResource("a")->isBlocked());
  EXPECT_TRUE(registry.getResource("later")->isBlocked());
}

}  // namespace
}  // namespace edgecast
