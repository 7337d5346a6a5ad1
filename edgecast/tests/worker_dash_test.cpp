// MPEG-DASH manifests answered by the worker from a storage server's "/mediainfo" and "/time"
// answers: the resource and time checks, live MPDs and their cache, time-shift sessions, and
// the failures of storage and keys.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "edgecast/src/server/worker.h"
#include "edgecast/src/storage/session_history.h"
#include "edgecast/tests/fake_storage.h"
#include "edgecast/tests/key_service.h"
#include "edgecast/tests/storage_answers.h"
#include "edgecast/tests/test_support.h"
#include "tests/support/tool.h"
#include "transport/api/storage_request.h"
#include "transport/api/time_answer.h"

namespace edgecast::server {
namespace {

using testsupport::FakeStorage;
using testsupport::LogCapture;
using testsupport::resourceConfig;
using testsupport::xmlProblems;
using ::testsupport::countOf;

constexpr int64_t kNow = 1700000000;  // the sessions' clock at the start of each test, seconds (in the past: a storage's entries past the real clock are not listed)

// Video 1 (720p), audio 2 and subtitles 3, as the storage server describes them.
std::string mediaInfo() {
  return testsupport::mediaInfo({testsupport::video(1, 1280, 720), testsupport::audio(2, "und"),
                                 testsupport::subtitles(3, "und")});
}

// The segments `indexes` of `ticks` each on tracks 1 and 2 from `start` (1/10000 s), segment
// i at start + i * ticks, numbered `sequenceOf(i)`.
std::string tracksAnswer(uint64_t start, uint64_t ticks, const std::vector<int>& indexes,
                         const std::function<uint32_t(int)>& sequenceOf) {
  api::TracksEntries entries;
  for (uint16_t track : {1, 2}) {
    for (int i : indexes) {
      api::TimeEntry e;
      e.syncTime = e.fragmentTime = start + i * ticks;
      e.duration = ticks;
      e.sequence = sequenceOf(i);
      e.avgBitrate = 100000 * track;
      e.peakBitrate = 200000 * track;
      e.trackId = track;
      e.initTime = start / 10000;
      entries[track].push_back(e);
    }
  }
  return api::writeTracksAnswer(entries);
}

// `count` segments of `ticks` each on tracks 1 and 2 from `start` (1/10000 s), sequences from 7;
// with `first`, those from the first-th on (times and sequences further on by as many).
std::string timeAnswer(uint64_t start, int count = 3, uint64_t ticks = 60000, int first = 0) {
  std::vector<int> indexes;
  for (int i = first; i < first + count; ++i) indexes.push_back(i);
  return tracksAnswer(start, ticks, indexes, [](int i) { return static_cast<uint32_t>(7 + i); });
}

struct Answer {
  bool answered = false;
  RequestProcessResult code = InternalError;
  std::string body;
};

// The playlist cache's clock for the tests that move it.
std::atomic<uint64_t> cacheNow{0};
uint64_t cacheClock() { return cacheNow.load(); }

class DashProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.answerByPath();
    auto locked = resourceConfig("locked");
    locked.blocked = true;
    auto clear = resourceConfig("clearonly");  // encrypted, but without Common Encryption
    clear.encrypt = true;
    clear.encrypt_cenc = false;
    auto drm = resourceConfig("drm");
    drm.encrypt = true;
    drm.wv_provider = "vexa";
    drm.wv_key.assign(32, 1);
    drm.wv_iv.assign(16, 2);
    fake.setList(R"({"resources":["cam1","cam2","locked","clearonly","drm"]})");
    storages = std::make_shared<storage::StorageManager>(std::list<std::string>{fake.address()}, 0, nullptr,
                                                         storage::StorageManager::ReaderFactory{}, false);
    storages->refreshStorages();
    // No key service answers: the key exchange fails at once.
    encrypting::WvEndpoints nowhere;
    nowhere.production = nowhere.test = "127.0.0.1:1";
    nowhere.connectTimeout = nowhere.requestTimeout = std::chrono::milliseconds(2000);
    configs = {resourceConfig("cam1"), locked, clear, drm};
    makeWorker(nowhere);
    setAnswer("/mediainfo", mediaInfo());
    setAnswer("/time", timeAnswer(static_cast<uint64_t>(kNow - 60) * 10000));
  }

  // The worker, with resources whose key stores ask the key service at `endpoints`.
  void makeWorker(encrypting::WvEndpoints endpoints) {
    worker.reset();
    // These tests ask again right after a failed key exchange.
    endpoints.retryBackoff = std::chrono::milliseconds(0);
    resources = std::make_shared<resource::ResourceManager>(configs, endpoints);
    sessions = std::make_shared<session::SessionManager>(1000, [this] { return now.load(); });
    worker = std::make_unique<Worker>(storages, resources, sessions, nullptr, 100);
  }

  void setAnswer(const std::string& path, const std::string& body, int status = 200) {
    fake.setPathAnswer(path, body, status);
  }
  // The POSTs to `path`; for "/time" those for windows, not the reads of the stored time line
  // before a window the edge had not listed, nor those for one segment by its time (the
  // segments a live build makes before it is answered, as a player asks).
  std::vector<FakeStorage::Post> posts(const std::string& path) {
    std::vector<FakeStorage::Post> out;
    for (auto& post : fake.postsTo(path)) {
      auto read = api::readStorageRequest(post.body);
      if (path == "/time" && read && read.value->duration == storage::kBreakScanSpan) continue;
      if (path == "/time" && read && read.value->round_count == 1 && read.value->time != 0) continue;
      out.push_back(std::move(post));
    }
    return out;
  }
  std::string lastBodyTo(const std::string& path) {
    const auto all = posts(path);
    return all.empty() ? std::string() : all.back().body;
  }

  // cam1's live MPD, built at cacheNow 1000 and answered, once it is the one held through an
  // outage: a build is kept only once every segment it lists is made, the older ones after the
  // answer.
  void buildKeptMpd(Answer& built) {
    cacheNow = 1000;
    resources->findResource("cam1")->setClockForTesting(cacheClock);
    built = dash("cam1");
    ASSERT_EQ(built.code, Processed) << built.body;
    ASSERT_TRUE(testsupport::waitFor([&] { return resources->findResource("cam1")->keepsLastBuilt(kDashCacheKey); },
                                     std::chrono::seconds(10)));
  }

  // One request through Worker::process; its one answer, checked to come exactly once.
  Answer dash(const std::string& name, int64_t time = 0, const std::string& session = "s1") {
    return send(name, time, session)();
  }
  // The same, sent now: the function returned waits for the answer.
  std::function<Answer()> send(const std::string& name, int64_t time = 0, const std::string& session = "s1") {
    http::request::ManifestRequest request;
    request.kind = http::request::ManifestRequest::DashManifest;
    request.isMaster = true;
    request.resourceId = name;
    request.time = time;
    request.sessionId = session;
    auto done = std::make_shared<std::promise<Answer>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto lateMarks = std::make_shared<std::atomic<int>>(0);
    worker->process(
        std::move(request),
        [done, calls, answered](RequestProcessResult code, std::stringstream& body) {
          answered->store(true);
          if (calls->fetch_add(1) == 0) done->set_value(Answer{true, code, body.str()});
        },
        [answered, lateMarks] {
          if (answered->load()) ++*lateMarks;
        });
    return [future = done->get_future().share(), calls, lateMarks] {
      if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return Answer{};
      Answer answer = future.get();
      EXPECT_EQ(calls->load(), 1);
      EXPECT_EQ(lateMarks->load(), 0);
      return answer;
    };
  }

  std::atomic<int64_t> now{kNow};
  FakeStorage fake;
  std::shared_ptr<storage::StorageManager> storages;
  std::list<config::ResourceConfig> configs;
  std::shared_ptr<resource::ResourceManager> resources;
  std::shared_ptr<session::SessionManager> sessions;
  std::unique_ptr<Worker> worker;
};

std::string attribute(const std::string& mpd, const std::string& name) {
  const std::string key = name + "=\"";
  const size_t at = mpd.find(key);
  if (at == std::string::npos) return "";
  const size_t end = mpd.find('"', at + key.size());
  return mpd.substr(at + key.size(), end - at - key.size());
}

TEST_F(DashProcessTest, LiveManifestIsBuiltThenServedFromTheCache) {
  Answer first = dash("cam1");
  ASSERT_TRUE(first.answered);
  EXPECT_EQ(first.code, Processed) << first.body;
  // The window of the live edge for the audio and video tracks (20 records, of which the MPD
  // keeps the resource's count or 10 s); subtitles are not asked for.
  // The media information of the live edge, then the session in force before the window's
  // began (the storage holds no older one: no "/time" for where it began).
  const auto mediainfo = posts("/mediainfo");
  ASSERT_EQ(mediainfo.size(), 2u);
  EXPECT_EQ(mediainfo[0].body, "{\"resource_id\":\"cam1\",\"time\":\"0\"}\n");
  EXPECT_EQ(mediainfo[1].body, "{\"resource_id\":\"cam1\",\"time\":\"16999999399999\"}\n");
  const std::string timeBody = lastBodyTo("/time");
  EXPECT_NE(timeBody.find("\"track_ids\":[\"1\",\"2\"]"), std::string::npos) << timeBody;
  EXPECT_NE(timeBody.find("\"time\":\"0\""), std::string::npos) << timeBody;
  EXPECT_NE(timeBody.find("\"round_count\":\"20\""), std::string::npos) << timeBody;
  EXPECT_EQ(attribute(first.body, "availabilityStartTime"), "1970-01-01T00:00:00.000Z");
  EXPECT_NE(first.body.find("<Representation id=\"tracks-v1\" width=\"1280\" height=\"720\" bandwidth=\"202000\" "
                            "codecs=\"avc1.64001f\" >"),
            std::string::npos)
      << first.body;
  EXPECT_NE(first.body.find("<Representation id=\"tracks-a2\" bandwidth=\"404000\""), std::string::npos);
  EXPECT_NE(first.body.find("initialization=\"tracks-v1/time-16999999400000.init.mp4\""),
            std::string::npos);
  EXPECT_EQ(first.body.find("tracks-s3"), std::string::npos);
  EXPECT_EQ(xmlProblems(first.body), "");

  // Within the shortest segment: from the cache, without a storage request.
  {
    LogCapture log;
    Answer second = dash("cam1", 0, "s2");
    EXPECT_EQ(second.code, Cached);
    EXPECT_TRUE(log.contains("Live dash manifest cached for resource: cam1")) << log.text();
    EXPECT_EQ(attribute(second.body, "minimumUpdatePeriod"), "PT6S");
  }
  EXPECT_EQ(posts("/time").size(), 1u);
  EXPECT_EQ(posts("/mediainfo").size(), 2u);

  // A new segment empties the resource's playlist cache; the session is known by now.
  worker->onNewEntry("cam1", 10);
  EXPECT_EQ(dash("cam1").code, Processed);
  EXPECT_EQ(posts("/time").size(), 2u);
  EXPECT_EQ(posts("/mediainfo").size(), 3u);
}

TEST_F(DashProcessTest, SegmentsUnderASecondAreCachedForTheSameSecondOnly) {
  setAnswer("/time", timeAnswer(static_cast<uint64_t>(kNow - 60) * 10000, 3, 5000));
  cacheNow = 1000;
  resources->findResource("cam1")->setClockForTesting(cacheClock);
  EXPECT_EQ(dash("cam1").code, Processed);
  EXPECT_EQ(dash("cam1").code, Cached);
  cacheNow = 1001;
  EXPECT_EQ(dash("cam1").code, Processed);
  EXPECT_EQ(posts("/time").size(), 2u);
}

TEST_F(DashProcessTest, TimeShiftSessionsMoveOnWithTheClockAndKeepTheirStart) {
  const int64_t archive = kNow - 3600;
  Answer first = dash("cam1", archive);
  ASSERT_EQ(first.code, Processed) << first.body;
  EXPECT_NE(lastBodyTo("/time").find("\"time\":\"" + std::to_string(archive * 10000) + "\""), std::string::npos);
  // One hour behind, less the 18 s the first window reaches (three 6 s segments): the window
  // ends at "now" on the shifted clock, so its segments are out when the MPD is read.
  EXPECT_EQ(attribute(first.body, "availabilityStartTime"), "1970-01-01T00:59:42.000Z");

  now += 20;
  Answer later = dash("cam1", archive);
  ASSERT_EQ(later.code, Processed);
  EXPECT_NE(lastBodyTo("/time").find("\"time\":\"" + std::to_string((archive + 20) * 10000) + "\""),
            std::string::npos)
      << lastBodyTo("/time");
  EXPECT_EQ(attribute(later.body, "availabilityStartTime"), "1970-01-01T00:59:42.000Z");

  // Another session asking for the same time starts there, now.
  Answer other = dash("cam1", archive, "s2");
  ASSERT_EQ(other.code, Processed);
  EXPECT_NE(lastBodyTo("/time").find("\"time\":\"" + std::to_string(archive * 10000) + "\""), std::string::npos);
  EXPECT_EQ(attribute(other.body, "availabilityStartTime"), "1970-01-01T01:00:02.000Z");
  // Time-shifted manifests are never cached, nor taken for the live one.
  EXPECT_EQ(posts("/time").size(), 3u);
  Answer live = dash("cam1");
  EXPECT_EQ(live.code, Processed);
  EXPECT_EQ(attribute(live.body, "availabilityStartTime"), "1970-01-01T00:00:00.000Z");
}

// The window [first, first + count) of a stream of 6 s segments (sequences from 7) whose
// source restarted before the sixth one: a new init and times 2 s further on.
std::string restartAnswer(uint64_t start, int first, int count) {
  api::TracksEntries entries;
  for (uint16_t track : {1, 2}) {
    for (int i = first; i < first + count; ++i) {
      api::TimeEntry e;
      e.syncTime = e.fragmentTime = start + i * 60000 + (i >= 5 ? 20000 : 0);
      e.duration = 60000;
      e.sequence = 7 + i;
      e.avgBitrate = 100000;
      e.peakBitrate = 200000;
      e.trackId = track;
      e.initTime = (i >= 5 ? start + 5 * 60000 + 20000 : start) / 10000;
      entries[track].push_back(e);
    }
  }
  return api::writeTracksAnswer(entries);
}

TEST_F(DashProcessTest, APeriodKeepsItsIdAndStartWhileTheWindowSlidesThroughIt) {
  const uint64_t start = static_cast<uint64_t>(kNow - 60) * 10000;
  const uint64_t restart = start + 5 * 60000 + 20000;
  const std::string second = "<Period start=\"PT" + std::to_string(restart / 10000) + ".000S\" id=\"2\">";
  const std::string offset = "presentationTimeOffset=\"" + std::to_string(restart) + "\"";
  const std::string init = "initialization=\"tracks-v1/time-" + std::to_string(restart) + ".init.mp4\"";
  struct Step {
    int first;
    bool withFirstPeriod;  // the Period before the restart is still in the window
  };
  for (const Step& step : std::vector<Step>{{2, true}, {4, true}, {5, false}, {6, false}, {7, false}}) {
    setAnswer("/time", restartAnswer(start, step.first, 4));
    worker->onNewEntry("cam1", static_cast<unsigned>(100 + step.first));  // empties the MPD cache
    Answer mpd = dash("cam1");
    ASSERT_EQ(mpd.code, Processed) << mpd.body;
    EXPECT_EQ(countOf(mpd.body, "<Period "), step.withFirstPeriod ? 2u : 1u) << step.first << "\n" << mpd.body;
    EXPECT_EQ(mpd.body.find("<Period start=\"PT0S\" id=\"1\">") != std::string::npos, step.withFirstPeriod)
        << step.first << "\n" << mpd.body;
    EXPECT_NE(mpd.body.find(second), std::string::npos) << step.first << "\n" << mpd.body;
    EXPECT_EQ(countOf(mpd.body, offset), 2u) << step.first << "\n" << mpd.body;
    EXPECT_NE(mpd.body.find(init), std::string::npos) << step.first << "\n" << mpd.body;
    EXPECT_EQ(xmlProblems(mpd.body), "") << step.first;
  }
}

TEST_F(DashProcessTest, RequestsThatCannotBeServed) {
  struct Case {
    std::string name;
    std::string resource;
    int64_t time;
    RequestProcessResult code;
    std::string body;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {"neither registered nor stored", "cam9", 0, NotFound, "", "Resource cam9 not found on storage"},
           {"blocked", "locked", 0, NotFound, "", ""},
           {"a time after now", "cam1", kNow + 5, BadRequest, "Bad time\n", ""},
           {"a negative time", "cam1", -5, BadRequest, "Bad time\n", ""},
           {"encrypted without Common Encryption", "clearonly", 0, NotFound, "Can't make mpd\n", "CTR not allowed"},
           {"no keys from the key service", "drm", 0, NotFound, "Can't make mpd\n", "No CENC key"},
       }) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Answer a = dash(c.resource, c.time);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.body, c.body);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
  }
  // A failed key exchange is tried again by the next request.
  LogCapture log;
  EXPECT_EQ(dash("drm").code, NotFound);
  EXPECT_TRUE(log.contains("Request WV keys failed for resource: drm")) << log.text();
}

TEST_F(DashProcessTest, CommonEncryptionKeysFromTheKeyService) {
  testsupport::KeyServiceStandIn service;
  ASSERT_TRUE(service.ready()) << service.failure();
  encrypting::WvEndpoints endpoints;
  endpoints.production = service.endpoint();
  makeWorker(endpoints);
  const testsupport::KeyServiceStandIn::Block kid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                                     0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const testsupport::KeyServiceStandIn::Block key{};

  // A failed exchange: no MPD, never a clear one; the next request asks again.
  service.answer("500 Internal Server Error", "");
  {
    LogCapture log;
    Answer refused = dash("drm");
    EXPECT_EQ(refused.code, NotFound);
    EXPECT_EQ(refused.body, "Can't make mpd\n");
    EXPECT_TRUE(log.contains("No CENC key")) << log.text();
  }
  service.answer("200 OK", testsupport::KeyServiceStandIn::keysAnswer({{"AUDIO", {kid, key}}}));
  Answer mpd = dash("drm");
  ASSERT_EQ(mpd.code, Processed) << mpd.body;
  EXPECT_EQ(service.requests(), 2);
  // Each AdaptationSet names the key and carries the Widevine header; media and init names
  // are those of the 'cenc' segments.
  const std::string protection =
      "      <ContentProtection value=\"cenc\" schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" "
      "cenc:default_KID=\"10325476-98ba-dcfe-0123-456789abcdef\"/>\n"
      "      <ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\">\n"
      "        <cenc:pssh>" +
      base64Encode("pssh box of AUDIO") + "</cenc:pssh>\n      </ContentProtection>\n";
  size_t sets = 0;
  for (size_t at = mpd.body.find(protection); at != std::string::npos; at = mpd.body.find(protection, at + 1)) ++sets;
  EXPECT_EQ(sets, 2u) << mpd.body;
  EXPECT_NE(mpd.body.find("media=\"tracks-v1/time-$Time$.cenc.mp4\""), std::string::npos);
  EXPECT_NE(mpd.body.find("initialization=\"tracks-a2/time-16999999400000.cenc.init.mp4\""), std::string::npos);
  // The live MPD is cached with its keys: the key service is not asked again.
  Answer cached = dash("drm");
  EXPECT_EQ(cached.code, Cached);
  EXPECT_NE(cached.body.find(protection), std::string::npos);
  EXPECT_EQ(service.requests(), 2);
}

TEST_F(DashProcessTest, AResourceOnlyTheStorageListsIsServedWithTheDefaultSettings) {
  EXPECT_EQ(resources->findResource("cam2"), nullptr);
  EXPECT_EQ(dash("cam2").code, Processed);
  EXPECT_NE(resources->findResource("cam2"), nullptr);
}

// While the storage does not answer, the live MPD built before is answered again for the
// live hold period (30 s by default) after it was built, with one Warning.
// An MPD's text without its publishTime, which says when it was answered: the same MPD
// answered a second later differs there.
std::string withoutPublishTime(std::string mpd) {
  const size_t at = mpd.find("publishTime=\"");
  if (at != std::string::npos) mpd.erase(at, mpd.find('"', at + 13) + 1 - at);
  return mpd;
}

TEST_F(DashProcessTest, LiveMpdBuiltBeforeIsAnsweredAgainWhileTheStorageFails) {
  Answer built;
  ASSERT_NO_FATAL_FAILURE(buildKeptMpd(built));
  setAnswer("/mediainfo", "", 500);
  worker->onNewEntry("cam1", 10);
  LogCapture log;
  const Answer again = dash("cam1");
  EXPECT_EQ(again.code, Processed);
  ASSERT_NE(built.body.find("publishTime=\""), std::string::npos) << built.body;
  EXPECT_EQ(withoutPublishTime(again.body), withoutPublishTime(built.body));
  EXPECT_EQ(withoutPublishTime(dash("cam1").body), withoutPublishTime(built.body));
  EXPECT_EQ(::testsupport::countOf(log.text(), "the live MPD built before is answered again"), 1u) << log.text();
  cacheNow = 1000 + 30 + 1;
  EXPECT_EQ(dash("cam1").code, StorageError);
}

// A live MPD is answered once the segments it lists are made: where the storage lists the
// window and then goes away (it answers nothing more), the MPD built before is answered,
// never one that lists what this edge cannot serve. A storage that still answers some
// requests is there, and its failed segments count as errors for those segments only.
TEST_F(DashProcessTest, ALiveMpdWhoseSegmentsCouldNotBeHadIsNotAnswered) {
  Answer built;
  ASSERT_NO_FATAL_FAILURE(buildKeptMpd(built));
  // The reads of single segments so far (those of the build before).
  auto segmentReads = [&] {
    size_t n = 0;
    for (const auto& post : fake.postsTo("/time")) {
      auto read = api::readStorageRequest(post.body);
      if (read && read.value->round_count == 1 && read.value->time != 0) ++n;
    }
    return n + fake.postsTo("/data").size();
  };
  const size_t readBefore = segmentReads();
  LogCapture log;
  const std::string window = timeAnswer(static_cast<uint64_t>(kNow - 60) * 10000);
  fake.setResponder([window](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
    if (path == "/mediainfo") return {200, mediaInfo()};
    auto read = api::readStorageRequest(body);
    if (path == "/time" && read && read.value->time == 0) return {200, window};
    return {500, ""};
  });
  fake.status = 500;  // its resource list too
  worker->onNewEntry("cam1", 10);
  const Answer held = dash("cam1");
  EXPECT_EQ(held.code, Processed);
  EXPECT_EQ(withoutPublishTime(held.body), withoutPublishTime(built.body));
  EXPECT_EQ(::testsupport::countOf(log.text(), "the live MPD built before is answered again"), 1u) << log.text();
  // The media segments were asked for.
  EXPECT_GT(segmentReads(), readBefore);
}

// Live builds that end in another order than they began never take an MPD back: a build
// whose window was read before a newer one was answered, and that ends after it (its storage
// query answered late), answers the newest MPD answered; so does the MPD held through an
// outage that begins afterwards, which is older still.
TEST_F(DashProcessTest, ALiveMpdNeverGoesBackToAnOlderWindow) {
  Answer built;
  ASSERT_NO_FATAL_FAILURE(buildKeptMpd(built));  // sequences 7 to 9, held through an outage
  const uint64_t start = static_cast<uint64_t>(kNow - 60) * 10000;
  setAnswer("/time", timeAnswer(start, 4));
  worker->onNewEntry("cam1", 10);
  fake.holdPosts("/time", 1);
  auto older = send("cam1", 0, "s2");
  ASSERT_TRUE(testsupport::waitFor([&] { return fake.heldCount() == 1; }, std::chrono::seconds(10)))
      << "its window is read";
  setAnswer("/time", timeAnswer(start, 5));
  fake.holdPosts("/data");  // the newer build is answered without being kept
  worker->onNewEntry("cam1", 11);
  const Answer newer = dash("cam1", 0, "s3");
  ASSERT_EQ(newer.code, Processed) << newer.body;
  // It lists the fifth segment, which the older window lacks.
  const std::string fifth = "t=\"" + std::to_string(start + 4 * 60000) + "\"";
  ASSERT_NE(newer.body.find(fifth), std::string::npos) << newer.body;

  fake.releasePosts("/time");
  const Answer late = older();
  EXPECT_EQ(late.code, Processed);
  EXPECT_EQ(withoutPublishTime(late.body), withoutPublishTime(newer.body));

  setAnswer("/mediainfo", "", 500);
  worker->onNewEntry("cam1", 12);
  const Answer held = dash("cam1", 0, "s4");
  EXPECT_EQ(held.code, Processed);
  EXPECT_EQ(withoutPublishTime(held.body), withoutPublishTime(newer.body));
  fake.releasePosts();
}

// After an outage the live MPD goes on from the one held through it: it keeps the held MPD's
// window, where its players stand, and lists every segment the storage holds after it (the
// window cut to its usual 10 s would begin further on: a player that played to the held MPD's
// newest segment would not find the next one), with a timeShiftBufferDepth as long as what is
// listed. As it slides on, its start moves two segments per new one (it is the usual length
// again within the live hold period), and it is cut to its usual length at once when nobody
// asked for it for that long. Players that start meanwhile are asked to start as near the
// live edge as ever.
TEST_F(DashProcessTest, TheLiveMpdAfterAnOutageGoesOnFromTheHeldOne) {
  const uint64_t start = static_cast<uint64_t>(kNow - 60) * 10000;
  constexpr uint64_t kTicks = 20000;  // 2 s segments: the usual window is 5 of them (10 s)
  auto t = [&](int i) { return "<S t=\"" + std::to_string(start + i * kTicks) + "\""; };
  // The segments a window lists on the video track: (its first, how many).
  auto videoWindow = [](const std::string& mpd) {
    const size_t from = mpd.find("media=\"tracks-v1/");
    const size_t to = mpd.find("</SegmentTimeline>", from);
    const std::string timeline = mpd.substr(from, to - from);
    const size_t at = timeline.find("<S t=\"");
    const std::string first = at == std::string::npos ? "" : timeline.substr(at, timeline.find('"', at + 6) + 1 - at);
    return std::make_pair(first, countOf(timeline, "<S "));
  };
  setAnswer("/time", timeAnswer(start, 8, kTicks));  // segments 0-7
  Answer built;
  ASSERT_NO_FATAL_FAILURE(buildKeptMpd(built));
  ASSERT_EQ(videoWindow(built.body), std::make_pair(t(3), size_t{5})) << built.body;
  EXPECT_EQ(attribute(built.body, "timeShiftBufferDepth"), "PT10.000S");
  EXPECT_EQ(attribute(built.body, "suggestedPresentationDelay"), "PT5S");

  // The storage goes away: the MPD listing 3-7 is answered again.
  setAnswer("/mediainfo", "", 500);
  worker->onNewEntry("cam1", 10);
  const Answer held = dash("cam1");
  ASSERT_EQ(held.code, Processed);
  ASSERT_EQ(withoutPublishTime(held.body), withoutPublishTime(built.body));

  // Back, holding nothing newer yet: the same window; then what came meanwhile.
  setAnswer("/mediainfo", mediaInfo());
  worker->onNewEntry("cam1", 11);
  EXPECT_EQ(videoWindow(dash("cam1").body), std::make_pair(t(3), size_t{5}));
  setAnswer("/time", timeAnswer(start, 20, kTicks));  // 0-19
  worker->onNewEntry("cam1", 12);
  const Answer after = dash("cam1");
  ASSERT_EQ(after.code, Processed) << after.body;
  EXPECT_EQ(videoWindow(after.body), std::make_pair(t(3), size_t{17})) << after.body;
  EXPECT_EQ(attribute(after.body, "timeShiftBufferDepth"), "PT34.000S");
  EXPECT_EQ(attribute(after.body, "suggestedPresentationDelay"), "PT5S");
  EXPECT_EQ(xmlProblems(after.body), "");
  // The storage's answer reached back to the held window: nothing more was asked for.
  EXPECT_NE(lastBodyTo("/time").find("\"round_count\":\"20\""), std::string::npos) << lastBodyTo("/time");

  // It slides on, two segments for the new one.
  setAnswer("/time", timeAnswer(start, 20, kTicks, 1));  // 1-20
  worker->onNewEntry("cam1", 13);
  const Answer slid = dash("cam1");
  EXPECT_EQ(videoWindow(slid.body), std::make_pair(t(5), size_t{16})) << slid.body;
  EXPECT_EQ(attribute(slid.body, "timeShiftBufferDepth"), "PT32.000S");

  // Nobody asked for it for longer than the live hold period: the usual window again.
  cacheNow += 30 + 1;
  worker->onNewEntry("cam1", 14);
  const Answer usual = dash("cam1");
  EXPECT_EQ(videoWindow(usual.body), std::make_pair(t(16), size_t{5})) << usual.body;
  EXPECT_EQ(attribute(usual.body, "timeShiftBufferDepth"), "PT10.000S");
  EXPECT_NE(lastBodyTo("/time").find("\"round_count\":\"20\""), std::string::npos) << lastBodyTo("/time");
}

// The input lost for 13 cells of a 2 s grid (too many numbers for gap entries), then back
// with one segment: the live MPD keeps its usual window across the hole, as across a narrower
// one (the timeline leaves the hole out), instead of listing the one segment after it.
TEST_F(DashProcessTest, TheLiveMpdKeepsItsWindowAcrossAHoleTooWideForGapEntries) {
  const uint64_t start = static_cast<uint64_t>(kNow - 60) * 10000;
  constexpr uint64_t kTicks = 20000;
  auto cells = [&](const std::vector<int>& indexes) {  // numbered by the grid's cell
    return tracksAnswer(start, kTicks, indexes,
                        [&](int i) { return static_cast<uint32_t>((start + i * kTicks) / kTicks); });
  };
  // The cells of the video segments listed, over every Period.
  auto videoStarts = [&](const std::string& mpd) {
    std::vector<int> listed;
    for (size_t from = 0; (from = mpd.find("media=\"tracks-v1/", from)) != std::string::npos; ++from) {
      const std::string timeline = mpd.substr(from, mpd.find("</SegmentTimeline>", from) - from);
      static const std::regex s(R"re(<S t="(\d+)")re");
      for (std::sregex_iterator it(timeline.begin(), timeline.end(), s), last; it != last; ++it)
        listed.push_back(static_cast<int>((std::stoull((*it)[1]) - start) / kTicks));
    }
    return listed;
  };
  setAnswer("/time", cells({0, 1, 2, 3, 4, 5, 6, 7}));
  const Answer before = dash("cam1");
  ASSERT_EQ(before.code, Processed) << before.body;
  EXPECT_EQ(videoStarts(before.body), (std::vector<int>{3, 4, 5, 6, 7})) << before.body;
  setAnswer("/time", cells({0, 1, 2, 3, 4, 5, 6, 7, 21}));
  worker->onNewEntry("cam1", 10);
  const Answer after = dash("cam1");
  ASSERT_EQ(after.code, Processed) << after.body;
  EXPECT_EQ(videoStarts(after.body), (std::vector<int>{4, 5, 6, 7, 21})) << after.body;
  EXPECT_EQ(xmlProblems(after.body), "");
  setAnswer("/time", cells({0, 1, 2, 3, 4, 5, 6, 7, 21, 22, 23, 24, 25}));
  worker->onNewEntry("cam1", 11);
  EXPECT_EQ(videoStarts(dash("cam1").body), (std::vector<int>{21, 22, 23, 24, 25}));
}

TEST_F(DashProcessTest, StorageFailures) {
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string answer;
    RequestProcessResult code;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {"media information fails", "/mediainfo", 500, "", StorageError,
            "Storage error while getting mediastreams for resource cam1"},
           {"media information does not read", "/mediainfo", 200, "{\"create_time\":", StorageError,
            "Storage error while getting mediastreams for resource cam1"},
           {"no media information", "/mediainfo", 200, "", NotFound, "No mediastreams for resource cam1"},
           {"segment query fails", "/time", 500, "", StorageError,
            "Storage error for segments for dash playlist for resource cam1"},
           {"no segments", "/time", 200, "{\"tracks\":{\"1\":\"\",\"2\":\"\"}}\n", NotFound,
            "No segments for dash playlist for resource cam1"},
       }) {
    SCOPED_TRACE(c.name);
    setAnswer("/mediainfo", mediaInfo());
    setAnswer("/time", timeAnswer(static_cast<uint64_t>(kNow - 60) * 10000));
    setAnswer(c.path, c.answer, c.status);
    LogCapture log;
    Answer a = dash("cam1");
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.body, "Can't make mpd\n");
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
  }
}

}  // namespace
}  // namespace edgecast::server
