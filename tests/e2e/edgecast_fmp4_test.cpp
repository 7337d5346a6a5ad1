// fMP4 segments of a pushed resource, served by edgecast from a real chunkvault: clear, and
// with Common Encryption keys from the cloud key service (a stand-in over HTTPS that
// edgecast reaches through its "wv_server" setting), read by ffmpeg; and SAMPLE-AES with key
// rotation as a player follows the archive playlist's key lines and init segments.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>

#include <boost/algorithm/hex.hpp>

#include "edgecast/tests/fake_key_server.h"
#include "edgecast/tests/key_service.h"
#include "mp4/init_segment.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;
using Block = std::array<uint8_t, 16>;

const Block kKid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const Block kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char* kKeyHex = "00112233445566778899aabbccddeeff";

std::string fixture(const std::string& name) { return readFile(std::string(VEXA_FIXTURES_DIR) + "/h264_high/" + name); }

std::string hex(const std::string& bytes) { return boost::algorithm::hex_lower(bytes); }

class EdgecastFmp4 : public ::testing::Test {
 protected:
  void SetUp() override {
    vaultProgram = programPath("chunkvault");
    edgeProgram = programPath("edgecast");
    ASSERT_FALSE(vaultProgram.empty() || edgeProgram.empty()) << "the programs are not built";
    ASSERT_EQ(missingTools({"curl", "ffmpeg"}), "");
    ASSERT_TRUE(keyService.ready()) << keyService.failure();
    keyService.answer("200 OK", edgecast::testsupport::KeyServiceStandIn::keysAnswer({{"AUDIO", {kKid, kKey}}}));
    fs::create_directories(dir.path() / "store");
    fs::create_directories(dir.path() / "logs");
  }

  void writeVaultConfig() {
    vaultHttp = freeTcpPortPair();
    pushPort = freeTcpPort();
    writeFile(dir.file("chunkvault.json"),
              R"({"http_port":)" + std::to_string(vaultHttp) + R"(,"tcp_port":)" + std::to_string(pushPort) +
                  R"(,"admin_password":"s3cret","data_models":[{"id":"disk","type":"file","fill_percent":100,"path":")" +
                  dir.file("store") + R"("}]})");
  }
  void writeEdgeConfig() {
    edgeHttp = freeTcpPort();
    writeFile(dir.file("edgecast.json"),
              R"({"http_port":)" + std::to_string(edgeHttp) + R"(,"storages":["127.0.0.1:)" +
                  std::to_string(vaultHttp) + R"("],"admin_password":"s3cret","log_folder":")" + dir.file("logs") +
                  R"(","wv_server":")" + keyService.endpoint() + R"(","wv_provider":"vexa","wv_key":")" +
                  std::string(64, '7') + R"(","wv_iv":")" + std::string(32, '9') +
                  R"(","resources":[{"id":"cam1","segment_count":3},)"
                  R"({"id":"drm1","storage_id":"cam1","segment_count":3,"encrypt":true,"encrypt_cenc":true}]})");
  }
  std::string edgeLog() const { return edgecastLog(dir); }

  HttpAnswer get(const std::string& path) { return curlRequest(dir, edgeHttp, "GET", path); }
  std::vector<std::string> frames(const std::string& bytes, const std::string& keyHex = "") {
    writeFile(dir.file("play.mp4"), bytes);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error"};
    if (!keyHex.empty()) args.insert(args.end(), {"-decryption_key", keyHex});
    args.insert(args.end(), {"-i", dir.file("play.mp4"), "-f", "framemd5", "-"});
    std::vector<std::string> hashes;
    std::istringstream lines(runTool(args).out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
  }

  edgecast::testsupport::KeyServiceStandIn keyService;
  TempDir dir;
  std::string vaultProgram, edgeProgram;
  int vaultHttp = 0, pushPort = 0, edgeHttp = 0;
};

TEST_F(EdgecastFmp4, ClearAndCencSegmentsOfAPushedResourcePlayInFfmpeg) {
  writeVaultConfig();
  auto vault = startChunkvault(dir, vaultProgram, vaultHttp, [&] { writeVaultConfig(); });
  ASSERT_EQ(curlRequest(dir, vaultHttp, "GET", "/ping").status, 200) << vault->log();

  // Three one-second fragments of track 1, an hour back.
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 3600) * 10000;
  {
    PushSender pusher(pushPort);
    ASSERT_TRUE(pusher.connected());
    ASSERT_TRUE(pusher.push("cam1", 1, 0, t0, 0, fixture("init.mp4")));
    for (uint32_t i = 0; i < 3; ++i)
      ASSERT_TRUE(pusher.push("cam1", 1, i + 1, t0 + i * 10000, 10000, fixture("seg-" + std::to_string(i) + ".m4s")));
  }

  // edgecast reads the storage list when it starts: cam1 must be on it by then.
  ASSERT_TRUE(waitUntil(
      [&] { return curlRequest(dir, vaultHttp, "GET", "/list").body.find("\"cam1\"") != std::string::npos; }, 10s))
      << vault->log();

  writeEdgeConfig();
  auto edge = startEdgecast(dir, edgeProgram, [&] { writeEdgeConfig(); });
  ASSERT_NE(edgeLog().find("Listening on port"), std::string::npos) << edge->log() << edgeLog();

  const std::string segment = "/tracks-v1/time-" + std::to_string(t0 + 10000);
  const std::string init = "/tracks-v1/time-" + std::to_string(t0);
  // The storage list is read on the refresh thread, which may not have answered yet.
  HttpAnswer clearMedia;
  ASSERT_TRUE(waitUntil([&] { return (clearMedia = get("/cam1" + segment + ".mp4")).status == 200; }, 15s))
      << clearMedia.status << " " << clearMedia.body << vault->log() << edgeLog();
  EXPECT_EQ(clearMedia.body, fixture("seg-1.m4s"));
  HttpAnswer clearInit = get("/cam1" + init + ".init.mp4");
  ASSERT_EQ(clearInit.status, 200) << clearInit.body;
  EXPECT_EQ(clearInit.body, fixture("init.mp4"));
  const auto expected = frames(fixture("init.mp4") + fixture("seg-1.m4s"));
  ASSERT_GT(expected.size(), 10u);
  EXPECT_EQ(frames(clearInit.body + clearMedia.body), expected);

  // ffmpeg plays the archive's fMP4 media playlist: the map's init segment and the three
  // segments it names, as pushed.
  const std::string playlist = "/cam1/tracks-v1/time-" + std::to_string(t0 / 10000) + ".fmp4.m3u8";
  HttpAnswer listing = get(playlist);
  ASSERT_EQ(listing.status, 200) << listing.body << edgeLog();
  EXPECT_NE(listing.body.find("#EXT-X-MAP:URI="), std::string::npos) << listing.body;
  // What the listed segments hold, as pushed.
  std::string listed = fixture("init.mp4");
  {
    std::istringstream lines(listing.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      const uint64_t time = std::stoull(line.substr(5));
      listed += fixture("seg-" + std::to_string((time - t0) / 10000) + ".m4s");
    }
  }
  const auto pushed = frames(listed);
  {
    // The listing as fetched, its URIs taken from edgecast and the list closed: the archive
    // window moves on with the clock, and ffmpeg, reading a playlist without an end as a
    // live one, would jump ahead with it whenever its reading falls behind (a busy machine).
    const std::string base = "http://127.0.0.1:" + std::to_string(edgeHttp) + "/cam1/tracks-v1/";
    std::string local;
    std::istringstream lines(listing.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("#EXT-X-MAP:URI=\"", 0) == 0) line.insert(16, base);
      else if (!line.empty() && line[0] != '#') line = base + line;
      local += line + "\n";
    }
    writeFile(dir.file("archive.m3u8"), local + "#EXT-X-ENDLIST\n");
    std::vector<std::string> hashes;
    const ToolResult played = runTool({"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,http,tcp",
                                       "-i", dir.file("archive.m3u8"), "-f", "framemd5", "-"},
                                      ToolOptions{std::chrono::seconds(180), false});
    // On a busy machine ffmpeg's start, its segment requests and the decoding take long: a
    // cut-off run would look like missing frames, so it is told apart.
    EXPECT_FALSE(played.timedOut) << "ffmpeg did not finish the playlist within 180 s";
    std::istringstream out(played.out);
    for (std::string line; std::getline(out, line);)
      if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
    EXPECT_EQ(hashes.size(), pushed.size()) << listing.body;
    EXPECT_EQ(hashes, pushed) << listing.body;
  }

  // The protected resource refuses clear requests; its 'cenc' segments play with the
  // service's key and not without it.
  EXPECT_EQ(get("/drm1" + segment + ".mp4").status, 400);
  HttpAnswer cencInit = get("/drm1" + init + ".cenc.init.mp4");
  HttpAnswer cencMedia = get("/drm1" + segment + ".cenc.mp4");
  ASSERT_EQ(cencInit.status, 200) << cencInit.body << edgeLog();
  ASSERT_EQ(cencMedia.status, 200) << cencMedia.body << edgeLog();
  EXPECT_EQ(frames(cencInit.body + cencMedia.body, kKeyHex), expected);
  EXPECT_NE(frames(cencInit.body + cencMedia.body), expected);

  // Both segments the archive lists, one after the other behind the init segment as a
  // player appends them, give the pushed pictures. ffmpeg reading a file parses moofs
  // ahead until the segment indexes it has met reach the end of the file, and (5.1) then
  // decrypts earlier samples with the encryption info of the moof it parsed last: the
  // indexes must count the protected fragments for it to stop in time.
  HttpAnswer first = get("/drm1" + init + ".cenc.mp4");
  ASSERT_EQ(first.status, 200) << first.body << edgeLog();
  const auto both = frames(fixture("init.mp4") + fixture("seg-0.m4s") + fixture("seg-1.m4s"));
  ASSERT_GT(both.size(), expected.size());
  EXPECT_EQ(frames(cencInit.body + first.body + cencMedia.body, kKeyHex), both);
  EXPECT_EQ(keyService.requests(), 1);
  EXPECT_EQ(keyService.requestPath(0), "/cenc/getcontentkey/vexa");
  // No key or signed request reaches the log.
  EXPECT_EQ(edgeLog().find(keyService.requestBody(0).substr(0, 40)), std::string::npos);

  edge->signal(SIGTERM);
  EXPECT_EQ(edge->wait(10s), 0) << edgeLog();
}

// SAMPLE-AES with a key per two media sequences, read as a player reads the archive playlist:
// every segment decrypts with the key its "#EXT-X-KEY" names, the init of its "#EXT-X-MAP"
// names one key id for all segments under one key and another for another key (players that
// map key ids to keys, ClearKey in browsers, keep them apart), and the key changes every two
// sequences. The fragments are cut at varying lengths, so that a long one follows a short one:
// each segment and init is asked for alone, by its time.
TEST_F(EdgecastFmp4, SampleAesKeyRotationNamesTheKeyOfEverySegment) {
  writeVaultConfig();
  auto vault = startChunkvault(dir, vaultProgram, vaultHttp, [&] { writeVaultConfig(); });
  ASSERT_EQ(curlRequest(dir, vaultHttp, "GET", "/ping").status, 200) << vault->log();

  // Nine fragments of track 1 an hour back, the three fixture fragments in turn.
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 3600) * 10000;
  const uint64_t lengths[] = {10000, 20000, 5000, 25000, 10000, 30000, 5000, 20000, 15000};
  std::map<uint64_t, int> fixtureAt;  // storage time -> fixture fragment
  {
    PushSender pusher(pushPort);
    ASSERT_TRUE(pusher.connected());
    ASSERT_TRUE(pusher.push("cam1", 1, 0, t0, 0, fixture("init.mp4")));
    uint64_t at = t0;
    for (uint32_t i = 0; i < std::size(lengths); ++i) {
      fixtureAt[at] = static_cast<int>(i % 3);
      ASSERT_TRUE(pusher.push("cam1", 1, i + 1, at, lengths[i], fixture("seg-" + std::to_string(i % 3) + ".m4s")));
      at += lengths[i];
    }
  }
  ASSERT_TRUE(waitUntil(
      [&] { return curlRequest(dir, vaultHttp, "GET", "/list").body.find("\"cam1\"") != std::string::npos; }, 10s))
      << vault->log();

  // edgecast loads each key as hex from /keys/...; a player gets the raw bytes from /play/...
  edgecast::testsupport::FakeKeyServer keys;
  auto keyOf = [](uint32_t index) {
    char key[17];
    std::snprintf(key, sizeof key, "rotation-key-%03u", index % 1000);
    return std::string(key, 16);
  };
  for (uint32_t index = 0; index < 20; ++index) {
    keys.set(keys.path("rot", index), {200, hex(keyOf(index)) + "\n", {}});
    keys.set("/play/rot/" + std::to_string(index) + ".key", {200, keyOf(index), {}});
  }
  auto writeConfig = [&] {
    edgeHttp = freeTcpPort();
    writeFile(dir.file("edgecast.json"),
              R"({"http_port":)" + std::to_string(edgeHttp) + R"(,"storages":["127.0.0.1:)" +
                  std::to_string(vaultHttp) + R"("],"log_folder":")" + dir.file("logs") +
                  R"(","resources":[{"id":"rot","storage_id":"cam1","segment_count":9,"encrypt":true,)"
                  R"("encrypt_sampleaes":true,"key_rotation":2,"encrypt_key_server":")" +
                  keys.urlTemplate() + R"(","decrypt_key_server":"http://)" + keys.hostPort() +
                  R"(/play/${id}/${sequence}.key"}]})");
  };
  writeConfig();
  auto edge = startEdgecast(dir, edgeProgram, writeConfig);
  ASSERT_NE(edgeLog().find("Listening on port"), std::string::npos) << edge->log() << edgeLog();

  // The storage list is read on the refresh thread, which may not have answered yet.
  HttpAnswer first;
  ASSERT_TRUE(waitUntil([&] { return (first = get("/rot/tracks-v1/time-" + std::to_string(t0) + ".cbcs.mp4")).status == 200; },
                        15s))
      << first.status << " " << first.body << edgeLog();
  // A viewer of its own: a time-shifted position moves on with its viewer's session.
  const HttpAnswer listing = get("/rot/tracks-v1/time-" + std::to_string(t0 / 10000) + ".fmp4.m3u8?uuid=keys");
  ASSERT_EQ(listing.status, 200) << listing.body << edgeLog();
  // All but the newest fragment, whose end the storage does not know yet.
  ASSERT_GE(countOf(listing.body, "#EXTINF"), 8u) << listing.body;

  const std::regex uri(R"re(URI="([^"]+)")re");
  const std::regex keyIndex(R"re(/play/rot/([0-9]+)\.key$)re");
  std::map<std::string, std::string> inits;       // init name -> init segment
  std::map<uint32_t, std::string> kidOfKey;      // key index -> key id (hex)
  std::set<std::string> kids;
  std::string map, keyUri;
  uint32_t sequence = 0;
  int listed = 0;
  std::istringstream lines(listing.body);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) sequence = static_cast<uint32_t>(std::stoul(line.substr(22)));
    if (line.rfind("#EXT-X-MAP:", 0) == 0 && std::regex_search(line, m, uri)) map = m[1];
    if (line.rfind("#EXT-X-KEY:", 0) == 0 && std::regex_search(line, m, uri)) keyUri = m[1];
    if (line.empty() || line[0] == '#') continue;
    SCOPED_TRACE(line);
    ASSERT_TRUE(std::regex_search(keyUri, m, keyIndex)) << keyUri << "\n" << listing.body;
    const auto index = static_cast<uint32_t>(std::stoul(m[1]));
    EXPECT_EQ(index, sequence / 2) << listing.body;
    if (inits.count(map) == 0) {
      HttpAnswer init = get("/rot/tracks-v1/" + map);
      ASSERT_EQ(init.status, 200) << init.body << edgeLog();
      inits[map] = init.body;
    }
    const mp4::InitSegment parsed = mp4::parseInitSegment(
        std::span(reinterpret_cast<const uint8_t*>(inits[map].data()), inits[map].size()));
    ASSERT_TRUE(parsed.movie && !parsed.movie->tracks.empty() && !parsed.movie->tracks[0].sampleEntries.empty());
    const auto& protection = parsed.movie->tracks[0].sampleEntries[0].protection;
    ASSERT_TRUE(protection) << "the init of a SAMPLE-AES segment is not protected";
    const std::string kid = hex(std::string(protection->defaultKid.begin(), protection->defaultKid.end()));
    if (kidOfKey.count(index) == 0) {
      EXPECT_TRUE(kids.insert(kid).second) << "key " << index << " shares key id " << kid;
    }
    EXPECT_EQ(kidOfKey.emplace(index, kid).first->second, kid) << "key " << index << " under two key ids";

    const uint64_t time = std::stoull(line.substr(5));
    ASSERT_EQ(fixtureAt.count(time), 1u) << "no fragment was pushed at " << time;
    HttpAnswer media = get("/rot/tracks-v1/" + line);
    ASSERT_EQ(media.status, 200) << media.body << edgeLog();
    const std::string clear = fixture("init.mp4") + fixture("seg-" + std::to_string(fixtureAt[time]) + ".m4s");
    const auto pushed = frames(clear);
    ASSERT_GT(pushed.size(), 10u);
    EXPECT_TRUE(frames(inits[map] + media.body, hex(keyOf(index))) == pushed)
        << "decrypted with key " << index << " it does not give the pushed pictures";
    ++sequence;
    ++listed;
  }
  EXPECT_EQ(listed, static_cast<int>(countOf(listing.body, "#EXTINF")));
  EXPECT_GE(kidOfKey.size(), 4u) << listing.body;

  edge->signal(SIGTERM);
  EXPECT_EQ(edge->wait(10s), 0) << edgeLog();
}

}  // namespace
