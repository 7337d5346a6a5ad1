// Master playlists built by the worker from a storage server's "/mediainfo" and "/time"
// answers: renditions, limits and orderings, the live cache, and the failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "edgecast/src/server/worker.h"
#include "edgecast/tests/fake_storage.h"
#include "edgecast/tests/storage_answers.h"
#include "tests/support/tool.h"
#include "tests/support/wait.h"
#include "transport/api/time_answer.h"

namespace edgecast::server {
namespace {

using testsupport::FakeStorage;
using testsupport::audio;
using testsupport::mediaInfo;
using testsupport::resourceConfig;
using testsupport::subtitles;
using testsupport::video;

// ---- "/time" answers: one segment, per track (average, peak, duration in 1/10000 s) ----

struct TrackSegment {
  uint16_t track;
  uint64_t avg;
  uint64_t peak;
  uint64_t duration = 60000;
};
std::string timeAnswer(const std::vector<TrackSegment>& tracks) {
  api::TracksEntries entries;
  for (const auto& t : tracks) {
    api::TimeEntry e;
    e.syncTime = e.fragmentTime = 17000000000000;
    e.duration = t.duration;
    e.sequence = 42;
    e.avgBitrate = t.avg;
    e.peakBitrate = t.peak;
    e.trackId = t.track;
    e.initTime = 1700000000;
    entries[t.track].push_back(e);
  }
  return api::writeTracksAnswer(entries);
}

struct Outcome {
  bool answered = false;
  Worker::MasterResult result;
  bool cached = false;
  std::string text(const std::string& query = "") const {
    std::ostringstream out;
    if (result && *result) (*result)->write(query, out);
    return out.str();
  }
};

class MasterPlaylistTest : public ::testing::Test {
 protected:
  void start(const std::list<config::ResourceConfig>& configs) {
    std::string list = "{\"resources\":[";
    for (const auto& c : configs) list += (list.back() == '[' ? "\"" : ",\"") + c.id + "\"";
    fake.setList(list + "]}");
    storages = std::make_shared<storage::StorageManager>(std::list<std::string>{fake.address()}, 0, nullptr,
                                                         storage::StorageManager::ReaderFactory{}, false);
    storages->refreshStorages();
    resources = std::make_shared<resource::ResourceManager>(configs);
    worker = std::make_unique<Worker>(storages, resources, std::make_shared<session::SessionManager>(), nullptr, 100);
  }
  void SetUp() override {
    fake.answerByPath();
    start({resourceConfig("cam1")});
  }

  // The answer of one path ("/mediainfo", "/time").
  void setAnswer(const std::string& path, const std::string& body, int status = 200) {
    fake.setPathAnswer(path, body, status);
  }
  std::vector<FakeStorage::Post> posts(const std::string& path) { return fake.postsTo(path); }
  int requestsTo(const std::string& path) { return static_cast<int>(posts(path).size()); }
  std::string lastBodyTo(const std::string& path) { return fake.lastBodyTo(path); }

  Outcome master(bool fmp4, int64_t time = 0, const std::string& name = "cam1") {
    http::request::ManifestRequest request;
    request.kind = fmp4 ? http::request::ManifestRequest::HlsFmp4Playlist : http::request::ManifestRequest::HlsPlaylist;
    request.resourceId = name;
    request.time = time;
    auto done = std::make_shared<std::promise<Outcome>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    worker->makeMasterPlaylist(
        request, fmp4, resources->getResource(name),
        [done, calls](const Worker::MasterResult& result, bool cached) {
          if (calls->fetch_add(1) == 0) done->set_value(Outcome{true, result, cached});
        },
        [] {});
    auto future = done->get_future();
    if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return Outcome{};
    Outcome outcome = future.get();
    EXPECT_EQ(calls->load(), 1);
    return outcome;
  }

  FakeStorage fake;
  std::shared_ptr<storage::StorageManager> storages;
  std::shared_ptr<resource::ResourceManager> resources;
  std::unique_ptr<Worker> worker;
};

TEST_F(MasterPlaylistTest, RenditionsAndBitratesOfTheCurrentSegment) {
  setAnswer("/mediainfo",
                 mediaInfo({video(1, 1280, 720), video(2, 640, 360, "avc1.4d401e"), audio(3, "eng"), subtitles(4, "fra")}));
  setAnswer("/time", timeAnswer({{1, 2000000, 3000000}, {2, 800000, 1000000}, {3, 128000, 130000}}));

  Outcome fmp4 = master(true);
  ASSERT_TRUE(fmp4.answered);
  ASSERT_TRUE(fmp4.result && *fmp4.result);
  EXPECT_FALSE(fmp4.cached);
  EXPECT_EQ(fmp4.text(),
            "#EXTM3U\n#EXT-X-VERSION:7\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"SUBS\",NAME=\"fra\",LANGUAGE=\"fra\","
            "URI=\"tracks-s4/time-0.fmp4.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"AUDIO\",NAME=\"eng\",LANGUAGE=\"eng\",DEFAULT=YES,AUTOSELECT=YES,"
            "URI=\"tracks-a3/time-0.fmp4.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1141300,AVERAGE-BANDWIDTH=937280,RESOLUTION=640x360,"
            "CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"AUDIO\",SUBTITLES=\"SUBS\"\n"
            "tracks-v2/time-0.fmp4.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=3161300,AVERAGE-BANDWIDTH=2149280,RESOLUTION=1280x720,"
            "CODECS=\"avc1.64001f,mp4a.40.2\",AUDIO=\"AUDIO\",SUBTITLES=\"SUBS\"\n"
            "tracks-v1/time-0.fmp4.m3u8\n");
  // The storage was asked for the media information of the live edge, then for the window
  // a player gets (the segment count, 4 by default: BANDWIDTH is its highest segment rate)
  // of the audio and video tracks only.
  EXPECT_EQ(lastBodyTo("/mediainfo"), "{\"resource_id\":\"cam1\",\"time\":\"0\"}\n");
  const std::string timeBody = lastBodyTo("/time");
  EXPECT_NE(timeBody.find("\"track_ids\":[\"1\",\"2\",\"3\"],"), std::string::npos) << timeBody;
  EXPECT_NE(timeBody.find("\"round_count\":\"4\""), std::string::npos) << timeBody;

  // MPEG-TS: the first audio travels inside the variants, 6 % overhead.
  Outcome ts = master(false);
  ASSERT_TRUE(ts.result && *ts.result);
  EXPECT_EQ(ts.text(),
            "#EXTM3U\n#EXT-X-VERSION:4\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"SUBS\",NAME=\"fra\",LANGUAGE=\"fra\","
            "URI=\"tracks-s4/time-0.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1197800,AVERAGE-BANDWIDTH=983680,RESOLUTION=640x360,"
            "CODECS=\"avc1.4d401e,mp4a.40.2\",SUBTITLES=\"SUBS\"\n"
            "tracks-v2a3/time-0.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=3317800,AVERAGE-BANDWIDTH=2255680,RESOLUTION=1280x720,"
            "CODECS=\"avc1.64001f,mp4a.40.2\",SUBTITLES=\"SUBS\"\n"
            "tracks-v1a3/time-0.m3u8\n");
}

// A resource of the configuration that no storage listed yet (edgecast started before the
// storage held it) is looked for at once when its master playlist is asked for, not at the
// next refresh of the storage lists (300 s here).
TEST_F(MasterPlaylistTest, AListedResourceIsLookedForAtOnce) {
  setAnswer("/mediainfo", mediaInfo({video(1, 1280, 720), audio(2, "eng")}));
  setAnswer("/time", timeAnswer({{1, 2000000, 3000000}, {2, 128000, 130000}}));
  fake.setList("{\"resources\":\"\"}");
  worker.reset();
  storages = std::make_shared<storage::StorageManager>(std::list<std::string>{fake.address()}, 300, nullptr);
  worker = std::make_unique<Worker>(storages, resources, std::make_shared<session::SessionManager>(), nullptr, 100);
  ASSERT_TRUE(testsupport::waitFor([&] { return fake.listRequests >= 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(storages->getStorageForResource("cam1"));

  fake.setList("{\"resources\":[\"cam1\"]}");
  Outcome outcome;
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        outcome = master(false);
        return outcome.result && *outcome.result;
      },
      std::chrono::seconds(10)))
      << fake.listRequests;
  EXPECT_GE(fake.listRequests, 2);
}

TEST_F(MasterPlaylistTest, LimitsAndOrderingsFollowTheResourceSettings) {
  struct Case {
    const char* name;
    int32_t maxBandwidth;
    int32_t maxVideoWidth;
    const char* policy;
    std::vector<int32_t> videoTracks;  // variants in playlist order
  };
  // Peaks 1, 2, 3, 4 Mbit/s (+1 %): 1010000, 2020000, 3030000, 4040000; widths 640..1920.
  const std::vector<Case> cases = {
      {"r-plain", 0, 0, "", {1, 2, 3, 4}},
      {"r-middle", 0, 0, "middle", {3, 1, 2, 4}},
      {"r-middle-high", 0, 0, "middle_high", {3, 1, 2, 4}},
      {"r-middle-low", 0, 0, "middle_low", {2, 1, 3, 4}},
      {"r-high", 0, 0, "high", {4, 3, 2, 1}},
      {"r-unknown-policy", 0, 0, "HIGH", {1, 2, 3, 4}},
      {"r-bandwidth-at", 2020000, 0, "", {1, 2}},
      {"r-bandwidth-below", 2019999, 0, "", {1}},
      {"r-width", 0, 1280, "high", {3, 2, 1}},
      {"r-nothing-fits", 1000, 0, "", {}},
  };
  std::list<config::ResourceConfig> configs;
  for (const auto& c : cases) {
    config::ResourceConfig rc = resourceConfig(c.name);
    rc.max_bandwidth = c.maxBandwidth;
    rc.max_video_width = c.maxVideoWidth;
    rc.bandwidth_policy = c.policy;
    configs.push_back(rc);
  }
  worker.reset();
  start(configs);
  // Streams listed out of bandwidth order: the order comes from the bitrates.
  setAnswer("/mediainfo", mediaInfo({video(3, 1280, 720), video(1, 640, 360), video(4, 1920, 1080),
                                          video(2, 960, 540), audio(5, "eng")}));
  setAnswer("/time", timeAnswer({{1, 0, 1000000}, {2, 0, 2000000}, {3, 0, 3000000}, {4, 0, 4000000}, {5, 0, 0}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = master(true, 0, c.name);
    ASSERT_TRUE(outcome.result && *outcome.result);
    std::vector<int32_t> order;
    for (const auto& variant : (*outcome.result)->getVariants()) order.push_back(variant.videoTrackId);
    EXPECT_EQ(order, c.videoTracks);
  }
}

uint64_t fakeNow = 0;
uint64_t fakeClock() { return fakeNow; }

TEST_F(MasterPlaylistTest, LiveMastersAreCachedPerFormForTheShortestTrackOfTheSegment) {
  setAnswer("/mediainfo", mediaInfo({video(1, 640, 360), audio(2, "eng")}));
  // Video 6.5 s, audio 5.9 s: the playlist lives 5 whole seconds.
  setAnswer("/time", timeAnswer({{1, 1000, 2000, 65000}, {2, 100, 200, 59000}}));
  auto resource = resources->getResource("cam1");
  fakeNow = 1000;
  resource->setClockForTesting(&fakeClock);

  Outcome first = master(true);
  ASSERT_TRUE(first.result && *first.result);
  EXPECT_FALSE(first.cached);
  EXPECT_EQ(requestsTo("/mediainfo"), 1);
  EXPECT_EQ(requestsTo("/time"), 1);

  {
    testsupport::LogCapture log;
    fakeNow = 1005;
    Outcome second = master(true);
    ASSERT_TRUE(second.result && *second.result);
    EXPECT_TRUE(second.cached);
    EXPECT_EQ(*second.result, *first.result);
    EXPECT_TRUE(log.contains("Live master mp4 manifest cached for resource: cam1")) << log.text();
  }
  EXPECT_EQ(requestsTo("/mediainfo"), 1);
  EXPECT_EQ(requestsTo("/time"), 1);
  EXPECT_TRUE(resource->getCachedObject(109));

  // The MPEG-TS form has its own entry.
  EXPECT_FALSE(resource->getCachedObject(116));
  Outcome ts = master(false);
  EXPECT_FALSE(ts.cached);
  EXPECT_EQ(requestsTo("/mediainfo"), 2);
  {
    testsupport::LogCapture log;
    EXPECT_TRUE(master(false).cached);
    EXPECT_TRUE(log.contains("Live master ts manifest cached for resource: cam1")) << log.text();
  }

  // Past the lifetime the fMP4 master is built again.
  fakeNow = 1006;
  EXPECT_FALSE(master(true).cached);
  EXPECT_EQ(requestsTo("/mediainfo"), 3);

  // A new segment announced by the storage empties the cache.
  resource->updateSequence(43);
  EXPECT_FALSE(master(true).cached);
  EXPECT_EQ(requestsTo("/mediainfo"), 4);
}

// While no storage answers, the live master built before is answered again as its media
// playlists are (the live hold period, 30 s by default, from when it was built), with one
// Warning: a player that starts then opens both rather than failing on the master. Another
// form and an archive master are not answered this way.
TEST_F(MasterPlaylistTest, ALiveMasterIsHeldWhileNoStorageAnswers) {
  setAnswer("/mediainfo", mediaInfo({video(1, 640, 360), audio(2, "eng")}));
  setAnswer("/time", timeAnswer({{1, 1000, 2000}, {2, 100, 200}}));
  auto resource = resources->getResource("cam1");
  fakeNow = 1000;
  resource->setClockForTesting(&fakeClock);
  const Outcome built = master(true);
  ASSERT_TRUE(built.result && *built.result);

  setAnswer("/mediainfo", "", 500);
  setAnswer("/time", "", 500);
  resource->updateSequence(43);  // a new segment was announced: the cached master is dropped
  testsupport::LogCapture log;
  for (uint64_t at : {1001, 1010, 1030}) {
    fakeNow = at;
    const Outcome held = master(true);
    ASSERT_TRUE(held.result && *held.result) << at;
    EXPECT_EQ(*held.result, *built.result);
    EXPECT_TRUE(held.cached);
  }
  EXPECT_EQ(::testsupport::countOf(log.text(), "the live master playlist built before is answered again"), 1u)
      << log.text();
  EXPECT_FALSE(master(false).result.has_value());
  EXPECT_FALSE(master(true, 1700000000).result.has_value());
  fakeNow = 1031;
  EXPECT_FALSE(master(true).result.has_value());

  // Once the storage answers, a new master is built.
  setAnswer("/mediainfo", mediaInfo({video(1, 640, 360), audio(2, "eng")}));
  setAnswer("/time", timeAnswer({{1, 1000, 2000}, {2, 100, 200}}));
  const Outcome again = master(true);
  ASSERT_TRUE(again.result && *again.result);
  EXPECT_FALSE(again.cached);
}

TEST_F(MasterPlaylistTest, ArchiveMastersAreNeitherReadFromNorWrittenToTheCache) {
  setAnswer("/mediainfo", mediaInfo({video(1, 640, 360), audio(2, "eng")}));
  setAnswer("/time", timeAnswer({{1, 1000, 2000}, {2, 100, 200}}));
  auto resource = resources->getResource("cam1");
  ASSERT_TRUE(master(true).result);  // live: cached under 109
  for (int i = 0; i < 2; ++i) {
    Outcome archive = master(true, 1700000000);
    ASSERT_TRUE(archive.result && *archive.result);
    EXPECT_FALSE(archive.cached);
    EXPECT_NE(archive.text().find("tracks-v1/time-1700000000.fmp4.m3u8\n"), std::string::npos) << archive.text();
  }
  EXPECT_EQ(requestsTo("/mediainfo"), 3);
  EXPECT_EQ(lastBodyTo("/mediainfo"), "{\"resource_id\":\"cam1\",\"time\":\"17000000000000\"}\n");
  EXPECT_NE(lastBodyTo("/time").find("\"time\":\"17000000000000\""), std::string::npos);
  EXPECT_FALSE(resource->getCachedObject(116));
}

// A raw transport stream's one variant: BANDWIDTH is the highest segment rate of the
// window and AVERAGE-BANDWIDTH the window's (no muxing overhead: the stored stream is what
// is sent), CODECS and RESOLUTION come from the newest segment's PMT, SPS and ADTS headers
// (the fixture: H.264 High 320x180 level 1.2 and AAC-LC, as ffprobe reads them). Without segments
// the playlist still answers, with the stand-in rate alone.
TEST_F(MasterPlaylistTest, ARawTransportStreamVariantCarriesItsRatesCodecsAndResolution) {
  setAnswer("/mediainfo", R"({"create_time":"1","resource_id":"cam1","start_time":"0","streams":[)"
                               R"({"id":"0","mediainfo":{"file":{"major_brand":"mpegts"}}}]})");
  std::ifstream in(std::string(VEXA_FIXTURES_DIR) + "/h264_aac.ts", std::ios::binary);
  const std::string ts{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(ts.empty());
  setAnswer("/data", std::string(1, '\x47') + ts);  // the track's one-byte init in front
  api::TracksEntries entries;
  const uint64_t sizes[] = {250000, 500000, 375000};  // 2, 4 and 3 Mbit/s over 1 s each
  for (uint32_t i = 0; i < 3; ++i) {
    api::TimeEntry e;
    e.syncTime = e.fragmentTime = 17000000000000 + i * 10000;
    e.duration = 10000;
    e.dataSize = sizes[i];
    e.sequence = 42 + i;
    e.trackId = 0;
    e.initTime = 1700000000;
    entries[0].push_back(e);
  }
  setAnswer("/time", api::writeTracksAnswer(entries));

  const std::string probe = ::testsupport::runTool({"ffprobe", "-v", "error", "-show_entries",
                                                  "stream=codec_name,profile,width,height", "-of", "compact=p=0",
                                                  std::string(VEXA_FIXTURES_DIR) + "/h264_aac.ts"})
                                .out;
  if (!probe.empty()) {
    EXPECT_NE(probe.find("codec_name=h264|profile=High|width=320|height=180"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac|profile=LC"), std::string::npos) << probe;
  }
  Outcome outcome = master(true);  // whatever form was asked
  ASSERT_TRUE(outcome.result && *outcome.result);
  EXPECT_EQ(outcome.text("token=a"),
            "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-STREAM-INF:BANDWIDTH=4000000,AVERAGE-BANDWIDTH=3000000,"
            "RESOLUTION=320x180,CODECS=\"avc1.64000C,mp4a.40.2\"\ntracks-t0/time-0.m3u8?token=a\n");
  EXPECT_NE(lastBodyTo("/data").find("17000000020000"), std::string::npos) << "the newest segment is read";
  EXPECT_TRUE(resources->getResource("cam1")->getCachedObject(116));

  // No segments and no data: the variant is still there.
  worker.reset();
  start({resourceConfig("cam2")});
  setAnswer("/mediainfo", R"({"create_time":"1","resource_id":"cam2","start_time":"0","streams":[)"
                               R"({"id":"0","mediainfo":{"file":{"major_brand":"mpegts"}}}]})");
  setAnswer("/time", "", 500);
  outcome = master(false, 0, "cam2");
  ASSERT_TRUE(outcome.result && *outcome.result);
  EXPECT_EQ(outcome.text(), "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-STREAM-INF:BANDWIDTH=512000\ntracks-t0/time-0.m3u8\n");
}

TEST_F(MasterPlaylistTest, StorageFailuresAndEmptyAnswers) {
  enum class Result { StorageError, NothingToServe };
  struct Case {
    const char* name;
    std::string mediaInfo;
    std::string time;
    Result result;
    int mediaInfoStatus = 200;
    int timeStatus = 200;
  };
  const std::string streams = mediaInfo({video(1, 640, 360), audio(2, "eng")});
  const std::vector<Case> cases = {
      {"mediainfo refused", streams, timeAnswer({{1, 1, 1}}), Result::StorageError, 500},
      {"mediainfo not JSON", "{\"create_time\":", timeAnswer({{1, 1, 1}}), Result::StorageError},
      {"mediainfo without create_time", R"({"resource_id":"cam1","streams":[]})", "", Result::StorageError},
      {"stream without its description", R"({"create_time":"1","streams":[{"id":"1"}]})", "", Result::StorageError},
      {"mediainfo empty", "", "", Result::NothingToServe},
      {"no init segments for the time", R"({"create_time":"1","resource_id":"cam1"})", "", Result::NothingToServe},
      {"time refused", streams, timeAnswer({{1, 1, 1}}), Result::StorageError, 200, 503},
      {"time answer unusable", streams, "not json", Result::NothingToServe},
      {"no segment for the time", streams, R"({"tracks":{"1":"","2":""}})", Result::NothingToServe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setAnswer("/mediainfo", c.mediaInfo, c.mediaInfoStatus);
    setAnswer("/time", c.time, c.timeStatus);
    Outcome outcome = master(true);
    ASSERT_TRUE(outcome.answered);
    EXPECT_FALSE(outcome.cached);
    if (c.result == Result::StorageError) {
      EXPECT_FALSE(outcome.result.has_value());
    } else {
      ASSERT_TRUE(outcome.result.has_value());
      EXPECT_FALSE(*outcome.result);
    }
  }

  // A resource that no storage lists.
  testsupport::LogCapture log;
  Outcome unknown = master(true, 0, "cam9");
  ASSERT_TRUE(unknown.answered);
  EXPECT_FALSE(unknown.result.has_value());
  EXPECT_TRUE(log.contains("No storage for resource: cam9")) << log.text();
  EXPECT_TRUE(log.contains("Storage error while getting mediastreams for resource cam9")) << log.text();
}

TEST_F(MasterPlaylistTest, MediaInformationOfAResource) {
  config::ResourceConfig stored = resourceConfig("cam2");
  stored.storage_id = "store7";
  worker.reset();
  start({resourceConfig("cam1"), stored, resourceConfig("store7")});
  setAnswer("/mediainfo", mediaInfo({audio(3, "deu"), video(1, 640, 360), subtitles(2, "fra")}));
  http::request::ManifestRequest request;
  request.time = 1234;
  Worker::MediaInfoResult info = worker->fetchMediaInfo(resources->getResource("cam2"), request);
  EXPECT_EQ(lastBodyTo("/mediainfo"), "{\"resource_id\":\"store7\",\"time\":\"12340000\"}\n");
  ASSERT_TRUE(info && *info);
  ASSERT_EQ((*info)->streams.size(), 3u);
  // Sorted by id, with each kind's details.
  const auto& streams = (*info)->streams;
  EXPECT_EQ(streams[0].type, resource::MediaStream::Type::Video);
  EXPECT_EQ(resource::videoOf(streams[0]).width, 640u);
  EXPECT_EQ(resource::languageOf(streams[0]), "");
  EXPECT_EQ(resource::languageOf(streams[1]), "fra");
  EXPECT_EQ(resource::videoOf(streams[1]).width, 0u);
  EXPECT_EQ(resource::languageOf(streams[2]), "deu");
  EXPECT_EQ(streams[2].codecsString, "mp4a.40.2");
}

TEST(CollectTrackBitrates, PeakSegmentAndWindowAverage) {
  auto entry = [](uint16_t track, uint64_t syncTime, uint64_t duration, uint64_t size, uint64_t avg = 0,
                  uint64_t peak = 0) {
    resource::ResourceEntry e;
    e.trackId = track;
    e.syncTime = syncTime;
    e.duration = duration;
    e.dataSize = size;
    e.avgBitrate = avg;
    e.peakBitrate = peak;
    return e;
  };
  auto record = [](std::initializer_list<resource::ResourceEntry> entries) {
    auto r = std::make_shared<manifest::SegmentRecord>(1);
    for (const auto& e : entries) r->addFragment(e);
    return r;
  };
  // Track 1 (video, no rates pushed): 2, 4 and 2 Mbit/s segments by their sizes, the second
  // made of two fragments. Track 2 (rates pushed): the pushed values win over the sizes.
  std::list<std::shared_ptr<manifest::SegmentRecord>> records{
      record({entry(1, 0, 10000, 250000), entry(2, 0, 10000, 999, 128000, 150000)}),
      record({entry(1, 10000, 5000, 250000), entry(1, 15000, 5000, 250000), entry(2, 10000, 10000, 999, 96000, 96000)}),
      record({entry(1, 20000, 5000, 125000)}),
  };
  manifest::TrackBitrates out = {{7, {8, 8}}};
  collectTrackBitrates(records, out);
  EXPECT_EQ(out, (manifest::TrackBitrates{{1, {2800000, 4000000}}, {2, {112000, 150000}}, {7, {8, 8}}}));

  // One record alone, and what is known of nothing: zeros.
  manifest::TrackBitrates one;
  collectTrackBitrates(records.front(), one);
  EXPECT_EQ(one, (manifest::TrackBitrates{{1, {2000000, 2000000}}, {2, {128000, 150000}}}));
  manifest::TrackBitrates unknown;
  collectTrackBitrates(record({entry(3, 0, 10000, 0)}), unknown);
  EXPECT_EQ(unknown, (manifest::TrackBitrates{{3, {0, 0}}}));

  testsupport::LogCapture log;
  collectTrackBitrates(nullptr, out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_TRUE(log.contains("No seg for bandwidth calculation"));
}

}  // namespace
}  // namespace edgecast::server
