// MPEG-TS segments from a chunkvault the test fills: fMP4 fixtures pushed as a video and an
// audio track (an hour back and just now), the raw transport stream of an ingest, and a
// damaged fragment. First edgecast's worker in this process answers segment requests
// (clear, AES-128 with keys from a key server in the test, raw, cached, failures); then
// the edgecast program serves them over HTTP in front of the same kind of storage.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <span>
#include <sstream>

#include "edgecast/src/encrypting/aes128_encrypt.h"
#include "edgecast/src/muxer/mp42ts.h"
#include "edgecast/src/resource/resource_entry.h"
#include "edgecast/src/server/worker.h"
#include "edgecast/src/storage/storage_reader.h"
#include "edgecast/tests/fake_key_server.h"
#include "mp4/tests/media_tools.h"
#include "tests/e2e/e2e_support.h"
#include "transport/api/storage_request.h"
#include "ts/program_tables.h"

namespace {

using namespace e2e;
namespace server = edgecast::server;
namespace encrypting = edgecast::encrypting;

std::string fixture(const std::string& name) { return readFile(std::string(VEXA_FIXTURES_DIR) + "/" + name); }
// A track as the storage serves it: the init segment, then fragment `segment`.
std::string stored(const std::string& name, int segment) {
  return fixture(name + "/init.mp4") + fixture(name + "/seg-" + std::to_string(segment) + ".m4s");
}

constexpr char kVideo[] = "h264_baseline";
constexpr char kAudio[] = "aac_lc";

// What the muxer makes of fragment `segment` of the fixtures (either may be left out).
std::string muxed(int segment, bool video, bool audio) {
  auto bytes = [&](const char* name, bool wanted) {
    std::string s = wanted ? stored(name, segment) : "";
    return std::vector<char>(s.begin(), s.end());
  };
  edgecast::muxer::Mp42Ts muxer(bytes(kVideo, video), bytes(kAudio, audio));
  EXPECT_TRUE(muxer.mux()) << muxer.error().message;
  return std::string(muxer.output().begin(), muxer.output().end());
}

std::string hex(const encrypting::Block& block) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : block) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

encrypting::Block keyOf(uint8_t seed) {
  encrypting::Block key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 16 + i);
  return key;
}

// The clear text of an AES-128-CBC segment, as openssl decrypts it; "" when it refuses.
std::string decrypt(const TempDir& dir, const std::string& bytes, const encrypting::Block& key, uint32_t sequence) {
  static std::atomic<int> counter{0};
  const std::string id = std::to_string(++counter);
  writeFile(dir.file("enc" + id), bytes);
  const ToolResult r = runTool({"openssl", "enc", "-d", "-aes-128-cbc", "-K", hex(key), "-iv",
                                hex(encrypting::makeSequenceIV(sequence)), "-in", dir.file("enc" + id), "-out",
                                dir.file("dec" + id)});
  return r.ok() ? readFile(dir.file("dec" + id)) : "";
}

// Continuity counter, PCR and timestamp faults tsreport reports ("###" and "!!!" lines).
std::string tsreportFaults(const std::string& path) {
  std::istringstream lines(runTool({"tsreport", "-b", path}).out);
  std::string faults;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("###", 0) == 0 || line.rfind("!!!", 0) == 0) faults += line + "\n";
  }
  return faults;
}

class EdgecastTsSegments : public ::testing::Test {
 protected:
  void SetUp() override {
    vaultProgram = programPath("chunkvault");
    ASSERT_FALSE(vaultProgram.empty()) << "the chunkvault program is not built";
    for (const char* tool : {"curl", "ffmpeg", "ffprobe", "openssl", "tsreport"}) {
      ASSERT_TRUE(haveTool(tool)) << tool << " is not on PATH (make deps installs it)";
    }
    fs::create_directories(dir.path() / "store");
    pickPorts();
  }
  void pickPorts() {
    httpPort = freeTcpPortPair();
    pushPort = freeTcpPort();
    writeFile(dir.file("chunkvault.json"),
              R"({"http_port":)" + std::to_string(httpPort) + R"(,"tcp_port":)" + std::to_string(pushPort) +
                  R"(,"data_models":[{"id":"disk","type":"file","fill_percent":100,"path":")" + dir.file("store") + R"("}]})");
  }
  std::unique_ptr<Process> startVault() {
    auto p = startChunkvault(dir, vaultProgram, httpPort, [&] { pickPorts(); });
    EXPECT_EQ(curlRequest(dir, httpPort, "GET", "/ping").status, 200) << p->log();
    return p;
  }
  std::string vaultAddress() const { return "127.0.0.1:" + std::to_string(httpPort); }

  // Three 1 s fragments of the video (track 1) and audio (track 2) fixtures from t0, media
  // sequences first, first + 1, first + 2.
  void pushMedia(PushSender& pusher, const std::string& rid, uint64_t t0, uint32_t first) {
    for (const auto& [track, name] : {std::pair<uint16_t, const char*>{1, kVideo}, {2, kAudio}}) {
      ASSERT_TRUE(pusher.push(rid, track, 0, t0, 0, fixture(std::string(name) + "/init.mp4")));
      for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(pusher.push(rid, track, first + i, t0 + i * 10000, 10000,
                                fixture(std::string(name) + "/seg-" + std::to_string(i) + ".m4s")));
      }
    }
  }
  // A transport stream track as the ingest pushes it: the one-byte init, then three segments.
  std::vector<std::string> pushRawTs(PushSender& pusher, const std::string& rid, uint64_t t0) {
    const std::string stream = fixture("h264_aac.ts");
    const size_t cut = stream.size() / 188 / 3 * 188;
    std::vector<std::string> parts{stream.substr(0, cut), stream.substr(cut, cut), stream.substr(2 * cut)};
    EXPECT_TRUE(pusher.push(rid, 0, 0, t0, 0, std::string(1, '\x47')));
    for (uint32_t i = 0; i < parts.size(); ++i) {
      EXPECT_TRUE(pusher.push(rid, 0, i + 1, t0 + i * 10000, 10000, parts[i]));
    }
    return parts;
  }
  // A stored raw transport stream segment as edgecast answers it: the program's PAT and PMT
  // (copied from further in) in front when it does not open with them, the stored bytes after.
  static std::string served(const std::string& stored) {
    const auto ahead = ts::programTablesAhead(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()));
    return (ahead ? std::string(ahead->begin(), ahead->end()) : std::string()) + stored;
  }
  // Waits until the storage lists at least `count` entries of the track from t0; they are
  // left in `entries`.
  bool waitStored(const std::string& rid, uint16_t track, uint64_t t0, size_t count,
                  std::vector<edgecast::resource::ResourceEntry>* entries = nullptr) {
    edgecast::storage::StorageReader reader(vaultAddress());
    api::StorageRequest query;
    query.resource_id = rid;
    query.track_ids = {track};
    query.time = t0;
    query.duration = 600000;  // 60 s
    return waitUntil([&] {
      auto answer = reader.getInfo(api::writeStorageRequest(query));
      auto tracks = answer ? edgecast::resource::addEntries(*answer) : std::nullopt;
      if (!tracks || !tracks->count(track) || tracks->at(track).size() < count) return false;
      if (entries) *entries = tracks->at(track);
      return true;
    }, 10s);
  }

  TempDir dir;
  std::string vaultProgram;
  int httpPort = 0, pushPort = 0;
  edgecast::testsupport::FakeKeyServer keys;
};

// One answer of the worker.
struct Answer {
  server::RequestProcessResult code = server::InternalError;
  std::string body;
};

class WorkerAnswers {
 public:
  explicit WorkerAnswers(server::Worker& worker) : worker(worker) {}
  Answer operator()(const std::string& path) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    worker.process(edgecast::http::request::ManifestRequest(path, "", {}),
                   [=](server::RequestProcessResult code, std::stringstream& body) {
                     EXPECT_EQ(++*calls, 1) << "answered twice: " << path;
                     if (*calls == 1) promise->set_value({code, body.str()});
                   },
                   [] {});
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << path;
    return future.get();
  }

 private:
  server::Worker& worker;
};

std::string segmentPath(const std::string& resource, const std::string& tracks, uint64_t time,
                        const std::string& marker = "") {
  return "/" + resource + "/tracks-" + tracks + "/time-" + std::to_string(time) + marker + ".ts";
}

TEST_F(EdgecastTsSegments, WorkerMuxesEncryptsAndKeepsSegments) {
  auto vault = startVault();
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 3600) * 10000;
  std::vector<std::string> raw;
  {
    PushSender pusher(pushPort);
    ASSERT_TRUE(pusher.connected());
    pushMedia(pusher, "cam1", t0, 1);
    raw = pushRawTs(pusher, "tsraw", t0);
    // A damaged fragment: the video's second half is missing.
    const std::string video = fixture(std::string(kVideo) + "/seg-0.m4s");
    ASSERT_TRUE(pusher.push("bad", 1, 0, t0, 0, fixture(std::string(kVideo) + "/init.mp4")));
    ASSERT_TRUE(pusher.push("bad", 1, 1, t0, 10000, video.substr(0, video.size() / 2)));
    ASSERT_TRUE(pusher.push("bad", 1, 2, t0 + 10000, 10000, fixture(std::string(kVideo) + "/seg-1.m4s")));
    ASSERT_TRUE(pusher.push("bad", 2, 0, t0, 0, fixture(std::string(kAudio) + "/init.mp4")));
    ASSERT_TRUE(pusher.push("bad", 2, 1, t0, 10000, fixture(std::string(kAudio) + "/seg-0.m4s")));
    ASSERT_TRUE(pusher.push("bad", 2, 2, t0 + 10000, 10000, fixture(std::string(kAudio) + "/seg-1.m4s")));
  }
  ASSERT_TRUE(waitStored("cam1", 2, t0, 3)) << vault->log();
  ASSERT_TRUE(waitStored("tsraw", 0, t0, 3)) << vault->log();
  ASSERT_TRUE(waitStored("bad", 2, t0, 2)) << vault->log();

  auto storages = std::make_shared<edgecast::storage::StorageManager>(
      std::list<std::string>{vaultAddress()}, 0, nullptr, edgecast::storage::StorageManager::ReaderFactory{}, false);
  storages->refreshStorages();
  auto resourceRecord = [&](const std::string& id, const std::string& storageId, bool encrypt, uint32_t rotation) {
    edgecast::config::ResourceConfig c;
    c.id = id;
    c.storage_id = storageId;
    c.encrypt = encrypt;
    c.encrypt_cenc = c.encrypt_sampleaes = false;
    c.encrypt_key_server = keys.urlTemplate();
    c.key_rotation = rotation;
    return c;
  };
  auto resources = std::make_shared<edgecast::resource::ResourceManager>(std::list<edgecast::config::ResourceConfig>{
      resourceRecord("cam1", "", false, 0), resourceRecord("cam1aes", "cam1", true, 2),
      resourceRecord("tsraw", "", false, 0), resourceRecord("tsrawaes", "tsraw", true, 0),
      resourceRecord("bad", "", false, 0)});
  server::Worker worker(storages, resources, std::make_shared<edgecast::session::SessionManager>(), nullptr, 100);
  WorkerAnswers ask(worker);

  // Clear: the muxer's segment of the stored tracks, kept in the record.
  // The storage numbers the segments of a new resource from media sequence 1.
  const uint64_t t1 = t0 + 10000;  // the second segment, media sequence 2
  Answer clear = ask(segmentPath("cam1", "v1a2", t1));
  EXPECT_EQ(clear.code, server::Processed) << clear.body;
  EXPECT_TRUE(clear.body == muxed(1, true, true));
  Answer again = ask(segmentPath("cam1", "v1a2", t1));
  EXPECT_EQ(again.code, server::Cached);
  EXPECT_TRUE(again.body == clear.body);
  Answer audioOnly = ask(segmentPath("cam1", "a2", t1));
  EXPECT_EQ(audioOnly.code, server::Processed) << audioOnly.body;
  EXPECT_TRUE(audioOnly.body == muxed(1, false, true));

  // AES-128: key rotation 2 gives sequence 2 key index 1; the IV is the sequence.
  keys.set(keys.path("cam1aes", 1), {200, hex(keyOf(1)) + "\n", {}});
  Answer aes = ask(segmentPath("cam1aes", "v1a2", t1, ".aes"));
  ASSERT_EQ(aes.code, server::Processed) << aes.body;
  EXPECT_EQ(aes.body.size() % 16, 0u);
  EXPECT_TRUE(decrypt(dir, aes.body, keyOf(1), 2) == clear.body);
  Answer aesAgain = ask(segmentPath("cam1aes", "v1a2", t1, ".aes"));
  EXPECT_EQ(aesAgain.code, server::Cached);
  EXPECT_TRUE(aesAgain.body == aes.body);
  EXPECT_EQ(keys.requests(keys.path("cam1aes", 1)), 1);

  // No key (sequence 1, key index 0): a failure that is not kept; the next request asks again.
  keys.set(keys.path("cam1aes", 0), {404, "", {}});
  Answer noKey = ask(segmentPath("cam1aes", "v1a2", t0, ".aes"));
  EXPECT_EQ(noKey.code, server::InternalError);
  EXPECT_EQ(noKey.body, "Cant' encrypt segment\n");
  keys.set(keys.path("cam1aes", 0), {200, hex(keyOf(0)), {}});
  Answer keyed = ask(segmentPath("cam1aes", "v1a2", t0, ".aes"));
  ASSERT_EQ(keyed.code, server::Processed) << keyed.body;
  EXPECT_TRUE(decrypt(dir, keyed.body, keyOf(0), 1) == muxed(0, true, true));
  EXPECT_EQ(keys.requests(keys.path("cam1aes", 0)), 2);

  // The raw transport stream comes back as pushed (after the program tables the pieces cut
  // in the middle of the stream lack at their start), or encrypted whole.
  Answer rawClear = ask(segmentPath("tsraw", "t0", t0 + 10000));
  EXPECT_EQ(rawClear.code, server::Processed);
  EXPECT_EQ(rawClear.body.size(), raw[1].size() + 2 * 188);
  EXPECT_TRUE(rawClear.body == served(raw[1])) << rawClear.body.size() << " bytes, pushed " << raw[1].size();
  Answer rawTracks = ask(segmentPath("tsraw", "v1a2t0", t0));
  EXPECT_EQ(rawTracks.code, server::Processed);
  EXPECT_TRUE(rawTracks.body == served(raw[0]));
  keys.set(keys.path("tsrawaes", 0), {200, hex(keyOf(7)), {}});
  Answer rawAes = ask(segmentPath("tsrawaes", "t0", t0 + 10000, ".aes"));
  ASSERT_EQ(rawAes.code, server::Processed) << rawAes.body;
  EXPECT_TRUE(decrypt(dir, rawAes.body, keyOf(7), 2) == served(raw[1]));

  // A damaged fragment fails its segment, and nothing is kept.
  for (int i = 0; i < 2; ++i) {
    Answer bad = ask(segmentPath("bad", "v1a2", t0));
    EXPECT_EQ(bad.code, server::InternalError);
    EXPECT_EQ(bad.body, "Segment mux failed\n");
  }
  Answer missing = ask(segmentPath("cam1", "v1a2", t0 + 3600 * 10000));
  EXPECT_EQ(missing.code, server::NotFound) << missing.body;
  EXPECT_EQ(missing.body, "Segment not found\n");

  // Kept segments need no storage.
  vault.reset();
  Answer kept = ask(segmentPath("cam1", "v1a2", t1));
  EXPECT_EQ(kept.code, server::Cached);
  EXPECT_TRUE(kept.body == clear.body);
  Answer keptAes = ask(segmentPath("cam1aes", "v1a2", t1, ".aes"));
  EXPECT_EQ(keptAes.code, server::Cached);
  EXPECT_TRUE(keptAes.body == aes.body);
}

// The edgecast program in front of chunkvault: segments of an archive (an hour back) and a
// live resource (just now), clear and AES-128, and the raw transport stream of a feedtap
// resource, fetched over HTTP.
TEST_F(EdgecastTsSegments, ServedOverHttpLiveAndArchive) {
  const std::string edgecast = programPath("edgecast"), feedtap = programPath("feedtap");
  ASSERT_FALSE(edgecast.empty() || feedtap.empty()) << "the edgecast and feedtap programs are not built";
  auto vault = startVault();
  const uint64_t archive = static_cast<uint64_t>(std::time(nullptr) - 3600) * 10000;
  const uint64_t live = static_cast<uint64_t>(std::time(nullptr) - 3) * 10000;
  {
    PushSender pusher(pushPort);
    ASSERT_TRUE(pusher.connected());
    pushMedia(pusher, "cam1", archive, 1);
    pushMedia(pusher, "cam2", live, 1);
  }
  ASSERT_TRUE(waitStored("cam1", 2, archive, 3)) << vault->log();
  ASSERT_TRUE(waitStored("cam2", 2, live, 3)) << vault->log();
  // The storage numbers the media sequences itself.
  std::vector<edgecast::resource::ResourceEntry> liveEntries;
  ASSERT_TRUE(waitStored("cam2", 1, live, 3, &liveEntries));
  const uint32_t liveSequence = liveEntries[1].sequence;

  // feedtap reads the transport stream file to its end and stops, which pushes its last
  // segment too; its segments are announced to a listener.
  NotificationListener listener(httpPort + 1);
  ASSERT_TRUE(listener.connected());
  {
    PushSender pusher(pushPort);
    uint32_t sentinel = 0;
    ASSERT_TRUE(subscribe(listener, pusher, sentinel));
  }
  writeFile(dir.file("feedtap.json"), R"({"resources":[{"id":"feed","url":")" +
                                          std::string(VEXA_FIXTURES_DIR) + R"(/h264_aac.ts","target_duration":1}],)" +
                                          R"("nodes":[{"id":"vault","server":"127.0.0.1","port":)" +
                                          std::to_string(pushPort) + "}]}");
  std::string ingestLog;
  {
    Process ingest({feedtap, "-c", dir.file("feedtap.json")}, dir.file("feedtap.log"));
    ASSERT_TRUE(ingest.waitForLog("Reached the end of the data so far", 15s)) << ingest.log();
    ingest.signal(SIGTERM);
    EXPECT_EQ(ingest.wait(15s), 0) << ingest.log();
    ingestLog = ingest.log();
  }
  std::vector<Json::Value> feedEntries;
  ASSERT_TRUE(waitUntil([&] {
    feedEntries.clear();
    for (const auto& line : listener.lines()) {
      const Json::Value v = parseJson(line);
      if (v["rid"].asString() == "feed") feedEntries.push_back(v);
    }
    return feedEntries.size() >= 2;
  }, 10s)) << ingestLog << vault->log();
  edgecast::storage::StorageReader reader(vaultAddress());
  api::StorageRequest data;
  data.resource_id = "feed";
  data.track_id = 0;
  data.has_init = false;
  data.time = std::stoull(feedEntries[1]["syncTime"].asString());
  data.duration = std::stoull(feedEntries[1]["duration"].asString());
  const auto feedBytes = reader.getBinary(api::writeStorageRequest(data));
  ASSERT_TRUE(feedBytes && !feedBytes->empty());
  const std::string feedSegment(feedBytes->begin(), feedBytes->end());

  keys.set(keys.path("cam1aes", 0), {200, hex(keyOf(3)), {}});
  keys.set(keys.path("cam2aes", liveSequence / 2), {200, hex(keyOf(4)), {}});
  const int port = freeTcpPort();
  fs::create_directories(dir.path() / "logs");
  writeFile(dir.file("edgecast.json"),
            R"({"storages":[")" + vaultAddress() + R"("],"storage_refresh_period":1,"http_port":)" +
                std::to_string(port) + R"(,"log_folder":")" + dir.file("logs") +
                R"(","admin_password":"s3cret","resources":[{"id":"cam1","segment_count":3},)" +
                R"({"id":"cam2","segment_count":3},{"id":"feed","segment_count":3},)" +
                R"({"id":"cam1aes","segment_count":3,"storage_id":"cam1","encrypt":true,"encrypt_key_server":")" +
                keys.urlTemplate() + R"("},{"id":"cam2aes","segment_count":3,"storage_id":"cam2","encrypt":true,)" +
                R"("key_rotation":2,"encrypt_key_server":")" + keys.urlTemplate() + R"("}]})");
  Process server({edgecast, "-c", dir.file("edgecast.json")}, dir.file("edgecast.out"));
  ASSERT_TRUE(waitUntil([&] { return readFile(dir.file("logs/edgecast.log")).find("Listening on port") != std::string::npos; },
                        10s))
      << server.log();
  auto get = [&](const std::string& path) { return curlRequest(dir, port, "GET", path); };
  // The storage's list arrives with the first refresh.
  const std::string archivePath = segmentPath("cam1", "v1a2", archive + 10000);
  HttpAnswer archiveClear;
  ASSERT_TRUE(waitUntil([&] { return (archiveClear = get(archivePath)).status == 200; }, 10s))
      << archiveClear.status << " " << archiveClear.body << readFile(dir.file("logs/edgecast.log"));

  // What outside tools make of the segment.
  const std::string file = archiveClear.bodyFile;
  EXPECT_TRUE(archiveClear.body == muxed(1, true, true));
  const std::string streams =
      runTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,id", "-of", "csv=p=0", file}).out;
  EXPECT_NE(streams.find("h264,0x102"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac,0x101"), std::string::npos) << streams;
  EXPECT_EQ(runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"}, {.withStderr = true}).out, "");
  writeFile(dir.file("source-video.mp4"), stored(kVideo, 1));
  const auto videoFrames = mp4::test::frameHashes(dir.file("source-video.mp4"), {}, "0:v");
  ASSERT_FALSE(videoFrames.empty());
  EXPECT_EQ(mp4::test::frameHashes(file, {}, "0:v"), videoFrames);
  writeFile(dir.file("source-audio.mp4"), stored(kAudio, 1));
  EXPECT_EQ(mp4::test::frameHashes(file, {}, "0:a"), mp4::test::frameHashes(dir.file("source-audio.mp4"), {}, "0:a"));
  EXPECT_EQ(tsreportFaults(file), "");

  // Live, and both encrypted.
  // The newest segment of a resource may still grow, so the storage serves the one before.
  const HttpAnswer liveClear = get(segmentPath("cam2", "v1a2", live + 10000));
  EXPECT_EQ(liveClear.status, 200) << liveClear.body;
  EXPECT_TRUE(liveClear.body == muxed(1, true, true));
  const HttpAnswer archiveAes = get(segmentPath("cam1aes", "v1a2", archive + 10000, ".aes"));
  EXPECT_EQ(archiveAes.status, 200) << archiveAes.body;
  EXPECT_TRUE(decrypt(dir, archiveAes.body, keyOf(3), 2) == archiveClear.body);
  const HttpAnswer liveAes = get(segmentPath("cam2aes", "v1a2", live + 10000, ".aes"));
  EXPECT_EQ(liveAes.status, 200) << liveAes.body;
  EXPECT_TRUE(decrypt(dir, liveAes.body, keyOf(4), liveSequence) == liveClear.body);
  EXPECT_EQ(get(segmentPath("cam2", "v1a2", live + 10000, ".aes")).status, 400);

  // The raw transport stream of the ingest, byte for byte after the program tables.
  const HttpAnswer feed = get(segmentPath("feed", "t0", data.time));
  EXPECT_EQ(feed.status, 200) << feed.body;
  EXPECT_TRUE(feed.body == served(feedSegment)) << feed.body.size() << " bytes, stored " << feedSegment.size();
  EXPECT_EQ(runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", feed.bodyFile, "-f", "null", "-"}, {.withStderr = true}).out,
            "");

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(15s), 0) << server.log();
}

}  // namespace
