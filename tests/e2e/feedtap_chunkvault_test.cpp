// The ingest path end to end: ffmpeg sends a live MPEG-TS over UDP into feedtap, which
// pushes it into a chunkvault started by the test; what chunkvault stores and announces
// is checked against what ffmpeg sent.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/paced_udp.h"
#include "ts/packet.h"
#include "ts/pes.h"

namespace {

using namespace e2e;

// The "new_entry" lines a listener got.
std::vector<Json::Value> entriesOf(NotificationListener& listener) {
  std::vector<Json::Value> out;
  for (const auto& line : listener.lines()) {
    auto v = parseJson(line);
    if (v["type"].asString() == "new_entry") out.push_back(v);
  }
  return out;
}

uint64_t number(const Json::Value& v) { return std::stoull(v.asString()); }

// What a segment's transport packets tell about the video PID (ffmpeg's 0x100, which
// also carries the PCR).
struct VideoPackets {
  bool startsWithWholeFrame = false;  // its first video packet starts a PES packet
  size_t firstKeyframe = std::string::npos;  // offset of the first random access packet
  uint64_t heldTicks = 0;  // program clock covered by its PCRs, steps over 1 s left out
};

VideoPackets scanVideo(const std::string& segment) {
  constexpr int kVideoPid = 0x100;
  VideoPackets v;
  bool seenVideo = false;
  int64_t lastPcr = -1;
  for (size_t at = 0; at + 188 <= segment.size(); at += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(segment.data() + at);
    if (((p[1] & 0x1F) << 8 | p[2]) != kVideoPid) continue;
    const bool start = (p[1] & 0x40) != 0;
    if (!seenVideo) v.startsWithWholeFrame = start;
    seenVideo = true;
    const bool adaptation = (p[3] & 0x20) != 0 && p[4] > 0;
    if (!adaptation) continue;
    if ((p[5] & 0x40) != 0 && v.firstKeyframe == std::string::npos) v.firstKeyframe = at;
    if ((p[5] & 0x10) != 0 && p[4] >= 7) {
      const int64_t pcr = (int64_t{p[6]} << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
      if (lastPcr >= 0 && pcr > lastPcr && pcr - lastPcr <= 90000) v.heldTicks += static_cast<uint64_t>(pcr - lastPcr);
      lastPcr = pcr;
    }
  }
  return v;
}

// The earliest and the latest presentation time (90 kHz) that a segment's PES packets, of
// every stream, start with; nothing without one.
std::optional<std::pair<uint64_t, uint64_t>> ptsRange(const std::string& segment) {
  std::optional<std::pair<uint64_t, uint64_t>> range;
  for (size_t at = 0; at + ts::kPacketSize <= segment.size(); at += ts::kPacketSize) {
    const auto* p = reinterpret_cast<const uint8_t*>(segment.data() + at);
    if (!ts::payloadUnitStart(p)) continue;
    const auto header = ts::readPesHeader(ts::packetPayload(ts::PacketSpan(p, ts::kPacketSize)));
    if (!header || !header->pts) continue;
    const uint64_t pts = *header->pts;
    range = range ? std::pair{std::min(range->first, pts), std::max(range->second, pts)} : std::pair{pts, pts};
  }
  return range;
}

// The stream (ffmpeg's: PAT, PMT on 0x1000, video with the PCR on 0x100, audio on
// 0x101) with its first audio PES packet moved ahead of everything but the tables, as an
// encoder sends audio before the video that carries the clock.
std::string audioAhead(const std::string& stream) {
  std::string audio, rest;
  size_t afterTables = std::string::npos;  // in rest: after the first PMT
  int audioStarts = 0;
  for (size_t at = 0; at + 188 <= stream.size(); at += 188) {
    const char* p = stream.data() + at;
    const auto* bytes = reinterpret_cast<const uint8_t*>(p);
    const uint16_t pid = ts::packetPid(bytes);
    if (pid == 0x101 && audioStarts < 2) {
      if (ts::payloadUnitStart(bytes)) ++audioStarts;
      if (audioStarts == 1) {
        audio.append(p, 188);
        continue;
      }
    }
    rest.append(p, 188);
    if (pid == 0x1000 && afterTables == std::string::npos) afterTables = rest.size();
  }
  if (afterTables == std::string::npos) return stream;
  return rest.insert(afterTables, audio);
}

// The stored segments of cam1, in time order, each with its entry of "/time".
struct Stored {
  std::vector<Json::Value> entries;
  std::vector<std::string> segments;
  std::string data;  // all of them, from one "/data" request
};

class FeedtapIntoChunkvault : public ::testing::Test {
 protected:
  void SetUp() override {
    feedtap = programPath("feedtap");
    chunkvault = programPath("chunkvault");
    ASSERT_FALSE(feedtap.empty()) << "the feedtap program is not built";
    ASSERT_FALSE(chunkvault.empty()) << "the chunkvault program is not built";
    ASSERT_EQ(missingTools({"ffmpeg", "ffprobe", "curl", "cmp"}), "");
    udpPort = freeUdpPort();
    source = "udp://127.0.0.1:" + std::to_string(udpPort);
    std::filesystem::create_directories(dir.path() / "store");
    pickPorts();
  }

  // Fresh ports for chunkvault, and both configurations written with them.
  void pickPorts() {
    httpPort = freeTcpPortPair();
    pushPort = freeTcpPort();
    writeConfigs();
  }
  void writeConfigs() {
    writeFile(dir.file("chunkvault.json"),
              R"({"http_port":)" + std::to_string(httpPort) + R"(,"tcp_port":)" +
                  std::to_string(pushPort) + R"(,"data_models":[{"id":"d","type":"file","fill_percent":100,"path":")" +
                  dir.file("store") + R"("}]})");
    writeFile(dir.file("feedtap.json"),
              R"({"resources":[{"id":"cam1","url":")" + source +
                  R"(","target_duration":1}],"nodes":[{"id":"vault","server":"127.0.0.1","port":)" +
                  std::to_string(pushPort) + "}]}");
  }

  // chunkvault started and answering. Before feedtap runs, a port taken meanwhile moves both
  // to fresh ports; a restart under a running feedtap keeps them.
  std::unique_ptr<Process> startChunkvault(bool mayMove = true) {
    auto p = startService(
        [&] {
          return std::make_unique<Process>(std::vector<std::string>{chunkvault, "-c", dir.file("chunkvault.json")},
                                           dir.file("chunkvault.log"));
        },
        [&](Process&) { return http("GET", "/ping", "").first == 200; }, [&] { pickPorts(); },
        [](Process& p) { return logSaysPortTaken(p.ownLog()); }, 10s, mayMove ? 5 : 1);
    EXPECT_EQ(http("GET", "/ping", "").first, 200) << p->log();
    return p;
  }

  // A listener on chunkvault's notification port that the server has registered.
  std::unique_ptr<NotificationListener> listen() {
    auto listener = std::make_unique<NotificationListener>(httpPort + 1);
    EXPECT_TRUE(listener->connected());
    PushSender pusher(pushPort);
    EXPECT_TRUE(subscribe(*listener, pusher, sentinelSequence));
    return listener;
  }

  // Status and body of one request to chunkvault.
  std::pair<int, std::string> http(const std::string& method, const std::string& path,
                                   const std::string& body, const std::string& out = "") {
    const std::string id = std::to_string(++requests);
    const std::string bodyFile = out.empty() ? dir.file("answer" + id) : out;
    std::vector<std::string> argv{"curl", "-s", "-X", method, "-o", bodyFile, "-w", "%{http_code}",
                                  "http://127.0.0.1:" + std::to_string(httpPort) + path};
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    auto [code, status] = runLogged(argv, dir.file("curl" + id), 10s);
    return {code == 0 ? std::atoi(status.c_str()) : -1, readFile(bodyFile)};
  }

  std::string dataRequest(uint64_t time, uint64_t duration) {
    return R"({"resource_id":"cam1","has_init":"0","track_id":"0","time":")" + std::to_string(time) +
           R"(","duration":")" + std::to_string(duration) + R"("})";
  }

  // new_entry lines of cam1: sequences rise, durations near the 1 s target (the first
  // runs from where feedtap started to the first keyframe past a line of the 1 s grid).
  void checkEntries(const std::vector<Json::Value>& entries, size_t minimum) {
    ASSERT_GE(entries.size(), minimum);
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i]["rid"].asString(), "cam1");
      EXPECT_EQ(entries[i]["trackId"].asString(), "0");
      if (i > 0) {
        EXPECT_GE(number(entries[i]["duration"]), 9000u);
      }
      EXPECT_LE(number(entries[i]["duration"]), i > 0 ? 11000u : 20000u);
      if (i > 0) {
        EXPECT_GT(number(entries[i]["sequence"]), number(entries[i - 1]["sequence"]));
        EXPECT_GE(number(entries[i]["syncTime"]),
                  number(entries[i - 1]["syncTime"]) + number(entries[i - 1]["duration"]));
      }
    }
  }

  // feedtap reads the file at `path` as its source cam1 (target 1 s).
  void useFileSource(const std::string& path) {
    source = path;
    writeConfigs();
  }

  // ffmpeg writes a synthetic H.264 + AAC MPEG-TS of `seconds` to `path` as fast as it can,
  // with a PCR every 40 ms; `extra` goes before the output (encoder and muxer options).
  void makeStream(const std::string& path, int seconds, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                  "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                  "-t", std::to_string(seconds), "-map", "0:v", "-map", "1:a",
                                  "-c:a", "aac", "-pcr_period", "40"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-f", "mpegts", path});
    auto [code, out] = runLogged(argv, path + ".log");
    ASSERT_EQ(code, 0) << out;
  }

  // The "/time" entries of cam1 from `first` on, into `entries`; returns their bytes in all.
  size_t storedEntries(uint64_t first, std::vector<Json::Value>& entries) {
    const Json::Value times = parseJson(http("POST", "/time", dataRequest(first, uint64_t{1} << 40)).second);
    entries.clear();
    size_t total = 0;
    for (const auto& e : times["entry"]) {
      entries.push_back(e);
      total += static_cast<size_t>(number(e["dataSize"]));
    }
    return total;
  }

  // Runs the whole file through feedtap into chunkvault: feedtap reads it to its end and is
  // stopped, which pushes the segment still open; then everything stored is read back. With
  // `live`, the file is sent to feedtap's UDP port as a live source sends it (paced by its
  // program clock), else feedtap reads the file itself, far faster than real time.
  Stored ingestFile(const std::string& path, bool live = false) {
    Stored stored;
    const std::string sent = readFile(path);
    if (live) {
      source = "udp://127.0.0.1:" + std::to_string(udpPort);
      writeConfigs();
    } else {
      useFileSource(path);
    }
    auto vault = startChunkvault();
    auto listener = listen();
    Process ingest({feedtap, "-c", dir.file("feedtap.json")}, dir.file("feedtap.log"));
    // What may be missing in the end: the datagrams of the last second that a live feedtap
    // had not read yet when it was stopped.
    size_t tail = 0;
    if (live) {
      EXPECT_TRUE(ingest.waitForLog("Stream opened: " + source, 15s)) << ingest.log();
      const std::vector<double> at = testsupport::pcrSendTimes(sent);
      EXPECT_TRUE(testsupport::sendPaced(udpPort, sent, at));
      for (size_t i = at.size(); i > 0 && at[i - 1] >= at.back() - 1.0; --i) tail += 188;
    } else {
      EXPECT_TRUE(ingest.waitForLog("Reached the end of the data so far", 15s)) << ingest.log();
    }
    ingest.signal(SIGTERM);
    EXPECT_EQ(ingest.wait(15s), 0) << ingest.log();
    if (!waitUntil([&] { return !entriesOf(*listener).empty(); }, 5s)) return stored;
    const uint64_t first = number(entriesOf(*listener).front()["syncTime"]);
    // Every byte read is stored once the queue has drained.
    const bool all = waitUntil([&] { return storedEntries(first, stored.entries) == sent.size(); }, live ? 5s : 10s);
    EXPECT_TRUE(all || (live && storedEntries(first, stored.entries) + tail >= sent.size()))
        << storedEntries(first, stored.entries) << " of " << sent.size() << " bytes stored\n"
        << ingest.log() << "--- chunkvault\n" << vault->log();
    auto data = http("POST", "/data", dataRequest(first, uint64_t{1} << 40));
    EXPECT_EQ(data.first, 200);
    stored.data = data.second;
    size_t at = 0;
    for (const auto& e : stored.entries) {
      const size_t n = static_cast<size_t>(number(e["dataSize"]));
      stored.segments.push_back(stored.data.substr(std::min(at, stored.data.size()), n));
      at += n;
    }
    vault->signal(SIGTERM);
    vault->wait(10s);
    return stored;
  }

  std::string udpTarget() const {
    return "udp://127.0.0.1:" + std::to_string(udpPort) + "?pkt_size=1316";
  }

  TempDir dir;
  std::string feedtap, chunkvault;
  std::string source;  // what feedtap reads as cam1
  int httpPort = 0, pushPort = 0, udpPort = 0;
  int requests = 0;
  uint32_t sentinelSequence = 0;
};

TEST_F(FeedtapIntoChunkvault, StoredBytesAreWhatFfmpegSent) {
  auto vault = startChunkvault();
  auto listener = listen();
  Process ingest({feedtap, "-c", dir.file("feedtap.json")}, dir.file("feedtap.log"));
  ASSERT_TRUE(ingest.waitForLog("Successfully connected to TCP server", 10s)) << ingest.log();

  auto [code, out] = runLogged(liveStreamCommand({dir.file("ref.ts"), udpTarget()}, 5), dir.file("ffmpeg.log"));
  ASSERT_EQ(code, 0) << out;
  waitUntil([&] { return entriesOf(*listener).size() >= 4; }, 10s);
  auto entries = entriesOf(*listener);
  ASSERT_NO_FATAL_FAILURE(checkEntries(entries, 3));
  // The storage keeps feedtap's numbers: the cells of the 1 s grid.
  EXPECT_EQ(number(entries[0]["sequence"]), number(entries[0]["syncTime"]) / 10000);

  EXPECT_NE(http("GET", "/list", "").second.find("cam1"), std::string::npos);
  const uint64_t first = number(entries.front()["syncTime"]);
  const uint64_t end = number(entries.back()["syncTime"]) + number(entries.back()["duration"]);
  auto mediainfo = http("POST", "/mediainfo", R"({"resource_id":"cam1","time":")" + std::to_string(first) + R"("})");
  EXPECT_EQ(mediainfo.first, 200);
  EXPECT_NE(mediainfo.second.find("mpegts"), std::string::npos) << mediainfo.second;

  // The stored range is the stream from its first byte (the open segment goes out at the stop).
  auto data = http("POST", "/data", dataRequest(first, end - first));
  ASSERT_EQ(data.first, 200);
  const std::string sent = readFile(dir.file("ref.ts"));
  ASSERT_GT(data.second.size(), 0u);
  ASSERT_LE(data.second.size(), sent.size());
  writeFile(dir.file("prefix.ts"), sent.substr(0, data.second.size()));
  writeFile(dir.file("stored.ts"), data.second);
  auto [cmpCode, cmpOut] = runLogged({"cmp", dir.file("stored.ts"), dir.file("prefix.ts")}, dir.file("cmp.log"));
  EXPECT_EQ(cmpCode, 0) << cmpOut;

  // One stored segment on its own is H.264 + AAC to ffprobe.
  const uint64_t secondStart = number(entries[1]["syncTime"]);
  auto segment = http("POST", "/data", dataRequest(secondStart, number(entries[1]["duration"])),
                      dir.file("segment.ts"));
  ASSERT_EQ(segment.first, 200);
  auto [probeCode, streams] = runLogged({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                   "-of", "csv=p=0", dir.file("segment.ts")},
                                  dir.file("ffprobe.log"));
  EXPECT_EQ(probeCode, 0);
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;

  ingest.signal(SIGTERM);
  EXPECT_EQ(ingest.wait(10s), 0) << ingest.log();
  vault->signal(SIGTERM);
  vault->wait(10s);
}

// chunkvault is away while feedtap pushes a live stream (until feedtap's first reconnect
// has failed: 3 s at least, so segments are cut meanwhile): what was cut meanwhile waits in
// feedtap's queue and is stored once chunkvault is back, after the init frame.
TEST_F(FeedtapIntoChunkvault, ResumesAfterTheStorageServerRestartsAndStoresWhatWasCutMeanwhile) {
  auto vault = startChunkvault();
  auto listener = listen();
  Process ingest({feedtap, "-c", dir.file("feedtap.json")}, dir.file("feedtap.log"));
  ASSERT_TRUE(ingest.waitForLog("Successfully connected to TCP server", 10s)) << ingest.log();
  Process ffmpeg(liveStreamCommand({dir.file("ref.ts"), udpTarget()}, 9), dir.file("ffmpeg.log"));
  ASSERT_TRUE(waitUntil([&] { return entriesOf(*listener).size() >= 2; }, 20s)) << ingest.log();
  const uint64_t first = number(entriesOf(*listener).front()["syncTime"]);

  const size_t attempts = countOf(ingest.log(), "Trying to reconnect TCP server");
  vault->signal(SIGTERM);
  ASSERT_TRUE(vault->wait(10s).has_value());
  listener.reset();
  // Its ports stay its own while it is down: tests running beside pick free ports.
  std::vector<std::unique_ptr<PortHolder>> held;
  for (int port : {httpPort, httpPort + 1, pushPort}) {
    held.push_back(std::make_unique<PortHolder>(port, PortHolder::Kind::Unlistened));
  }
  ASSERT_TRUE(ingest.waitForLog("Trying to reconnect TCP server", 30s, attempts + 1)) << ingest.log();
  held.clear();
  vault = startChunkvault(false);
  listener = listen();
  ASSERT_TRUE(ingest.waitForLog("Successfully connected to TCP server", 30s, 2)) << ingest.log();
  ASSERT_EQ(ffmpeg.wait(30s), 0) << ffmpeg.log();
  waitUntil([&] { return entriesOf(*listener).size() >= 2; }, 10s);
  // After the restart the resource is known again as MPEG-TS: its init frame came first.
  auto announced = entriesOf(*listener);
  ASSERT_NO_FATAL_FAILURE(checkEntries(announced, 1));
  auto mediainfo = http("POST", "/mediainfo",
                        R"({"resource_id":"cam1","time":")" + announced.back()["syncTime"].asString() + R"("})");
  EXPECT_EQ(mediainfo.first, 200);
  EXPECT_NE(mediainfo.second.find("mpegts"), std::string::npos) << mediainfo.second;

  // Stopped, feedtap pushes its open segment; then, back to back from the first segment to
  // the last, nothing is missing.
  ingest.signal(SIGTERM);
  ASSERT_EQ(ingest.wait(15s), 0) << ingest.log();
  const std::string sent = readFile(dir.file("ref.ts"));
  std::vector<Json::Value> entries;
  EXPECT_TRUE(waitUntil([&] { return storedEntries(first, entries) == sent.size(); }, 30s))
      << storedEntries(first, entries) << " of " << sent.size();
  ASSERT_GE(entries.size(), 8u);
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(number(entries[i]["syncTime"]), number(entries[i - 1]["syncTime"]) + number(entries[i - 1]["duration"]))
        << "segment " << i;
  }
  auto data = http("POST", "/data", dataRequest(first, uint64_t{1} << 40));
  EXPECT_TRUE(data.second == sent) << "the stored segments differ from what ffmpeg sent";
  EXPECT_EQ(ingest.log().find("queue overflow"), std::string::npos);
}

// What players need of the stored segments: the segments together are the input; every
// segment after the first opens with a whole video frame and decodes from its first
// keyframe on without an error (`everyOneHasAKeyframe`: and has one); times strictly
// increase without overlap; no duration claims more than the segment's program clock
// covers plus one PCR interval.
void checkSegments(const Stored& stored, const std::string& sent, const std::string& scratch,
                   size_t minimum, bool everyOneHasAKeyframe) {
  ASSERT_GE(stored.entries.size(), minimum);
  EXPECT_EQ(stored.data.size(), sent.size());
  EXPECT_TRUE(stored.data == sent) << "the stored segments differ from the input";
  for (size_t i = 0; i < stored.entries.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    const auto& e = stored.entries[i];
    const uint64_t duration = number(e["duration"]);
    EXPECT_GT(duration, 0u);
    if (i > 0) {
      const auto& before = stored.entries[i - 1];
      EXPECT_GE(number(e["syncTime"]), number(before["syncTime"]) + number(before["duration"]));
    }
    const VideoPackets video = scanVideo(stored.segments[i]);
    // A segment's time runs from the last PCR up to its first packet to the last PCR up to
    // the packet that opens the next one (a keyframe that opens it on the grid carries one
    // itself): at most one 40 ms PCR interval at each end beyond the PCRs it holds
    // (a segment opened by the size limit and closed by a keyframe has both). Durations
    // are whole ms: allow 1 ms beside each.
    EXPECT_LE(duration, video.heldTicks / 9 + 2 * (400 + 10)) << "held " << video.heldTicks / 90 << " ms";
    if (i == 0) continue;
    EXPECT_TRUE(video.startsWithWholeFrame);
    if (everyOneHasAKeyframe) {
      ASSERT_NE(video.firstKeyframe, std::string::npos);
    } else if (video.firstKeyframe == std::string::npos) {
      continue;
    }
    writeFile(scratch, stored.segments[i].substr(video.firstKeyframe));
    auto [code, out] = runLogged({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", scratch, "-map",
                            "0:v:0", "-f", "null", "-"},
                           scratch + ".log");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "") << "decoding segment " << i;
  }
}

// H.264 with B-frames and a GOP of 2 s (twice the target), in three parts: the second
// after 5 s of silence on the program clock, the third after its clock went back an hour
// (an encoder restart). The file is read far faster than real time.
TEST_F(FeedtapIntoChunkvault, BFramesSilenceAndAClockJumpInAFileSource) {
  const std::vector<std::string> encoder{"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "50",
                                         "-sc_threshold", "0"};
  std::string sent;
  const int offsets[] = {3600, 3600 + 3 + 5, 10};
  for (int part = 0; part < 3; ++part) {
    const std::string path = dir.file("part" + std::to_string(part) + ".ts");
    std::vector<std::string> extra = encoder;
    extra.insert(extra.end(), {"-output_ts_offset", std::to_string(offsets[part])});
    ASSERT_NO_FATAL_FAILURE(makeStream(path, 3, extra));
    sent += readFile(path);
  }
  writeFile(dir.file("source.ts"), sent);
  auto stored = ingestFile(dir.file("source.ts"));
  ASSERT_NO_FATAL_FAILURE(checkSegments(stored, sent, dir.file("segment.ts"), 5, true));
  // The breaks closed segments with the time they held: none spans one.
  for (const auto& e : stored.entries) EXPECT_LE(number(e["duration"]), 20000u);
}

// Input lost on the way is a hole in the source's time line, not a new one: a source whose
// second part follows 3 s of its program clock that never arrived is stored in one source
// session (one init), with a hole of those 3 s between two segments, so another storage's
// copy can fill it; a clock that goes back (an encoder restart) opens a second session, with
// no hole. The second part sends its first audio ahead of its first PCR. The stream comes as
// a live source sends it (over UDP, paced by its program clock), so the wall clock moves on
// through the lost 3 s as the program clock does; read from the file, far faster than real
// time, the same step is not lost input but a break.
TEST_F(FeedtapIntoChunkvault, LostInputIsAHoleInTheSameSourceSession) {
  struct Case {
    const char* what;
    int secondOffset;  // -output_ts_offset of the second 3 s part; the first's (5 s) is 3600
    size_t sessions;
    bool hole;
    bool live;
  };
  const Case cases[] = {
      {"3 s of the clock lost", 3600 + 5 + 3, 1, true, true},
      {"the clock went back an hour", 10, 2, false, true},
      {"3 s of the clock in a file read at once", 3600 + 5 + 3, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sent;
    const int offsets[] = {3600, c.secondOffset};
    for (int part = 0; part < 2; ++part) {
      const std::string path = dir.file("part" + std::to_string(part) + ".ts");
      // The first part is longer than the storage's grouping of init data (3 s), so that a
      // new session after it is one of its own.
      ASSERT_NO_FATAL_FAILURE(makeStream(path, part == 0 ? 5 : 3,
                                         {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-output_ts_offset",
                                          std::to_string(offsets[part])}));
      sent += part == 0 ? readFile(path) : audioAhead(readFile(path));
    }
    writeFile(dir.file("source.ts"), sent);
    // Each case starts afresh: a store and logs of its own.
    fs::remove_all(dir.path() / "store");
    fs::create_directories(dir.path() / "store");
    fs::remove(dir.file("feedtap.log"));
    fs::remove(dir.file("chunkvault.log"));
    auto stored = ingestFile(dir.file("source.ts"), c.live);
    ASSERT_GE(stored.entries.size(), 5u);
    std::set<std::string> sessions;
    std::vector<uint64_t> holes;  // ticks between a segment's end and the next one's start
    for (size_t i = 0; i < stored.entries.size(); ++i) {
      sessions.insert(stored.entries[i]["initTime"].asString());
      if (i == 0) continue;
      const uint64_t end = number(stored.entries[i - 1]["syncTime"]) + number(stored.entries[i - 1]["duration"]);
      const uint64_t start = number(stored.entries[i]["syncTime"]);
      ASSERT_GE(start, end) << i;
      if (start - end > 1000) holes.push_back(start - end);
    }
    EXPECT_EQ(sessions.size(), c.sessions);
    // The audio sent ahead of the first PCR after the hole or the restart opens the segment
    // after it: what each segment's PES packets start with lies within its duration (and a
    // second more, for the audio's lead and its last frames).
    ASSERT_EQ(stored.segments.size(), stored.entries.size());
    for (size_t i = 0; i < stored.entries.size(); ++i) {
      const auto range = ptsRange(stored.segments[i]);
      ASSERT_TRUE(range) << i;
      EXPECT_LE(range->second - range->first, number(stored.entries[i]["duration"]) * 9 + 90000) << "segment " << i;
    }
    const std::string log = readFile(dir.file("feedtap.log"));
    if (c.hole) {
      ASSERT_EQ(holes.size(), 1u) << log;
      // 3 s less the last frame's 40 ms, which the segment before holds.
      EXPECT_NEAR(static_cast<double>(holes[0]), 30000.0, 1000.0);
      EXPECT_NE(log.find("Hole of "), std::string::npos) << log;
      EXPECT_EQ(log.find("UTC timestamp reset"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(holes.empty());
      EXPECT_NE(log.find("UTC timestamp reset"), std::string::npos) << log;
    }
  }
}

// One encode whose program clock runs on UTC, sent to two UDP ports, each read by a feedtap
// of its own into one resource each (cam1, cam2), the second feedtap started seconds after
// the first: from the second one's first cut on, both resources hold the same segments
// with the same times, numbers and bytes, as two storages fed by two ingests would.
TEST_F(FeedtapIntoChunkvault, TwoIngestsOfASourceOnUtcStoreTheSameSegmentsUnderTheSameNumbers) {
  const int secondPort = freeUdpPort();
  writeFile(dir.file("feedtap2.json"),
            R"({"resources":[{"id":"cam2","url":"udp://127.0.0.1:)" + std::to_string(secondPort) +
                R"(","target_duration":1}],"nodes":[{"id":"vault","server":"127.0.0.1","port":)" +
                std::to_string(pushPort) + "}]}");
  auto vault = startChunkvault(false);
  auto listener = listen();
  Process first({feedtap, "-c", dir.file("feedtap.json")}, dir.file("feedtap.log"));
  ASSERT_TRUE(first.waitForLog("Successfully connected to TCP server", 10s)) << first.log();

  // The encoder counts its clock from the epoch (modulo 2^33 ticks).
  auto command =
      liveStreamCommand({udpTarget(), "udp://127.0.0.1:" + std::to_string(secondPort) + "?pkt_size=1316"}, 10);
  const auto muxer = std::find(command.end() - 4, command.end(), "-f");
  command.insert(muxer, {"-output_ts_offset", std::to_string(::time(nullptr))});
  Process ffmpeg(command, dir.file("ffmpeg.log"));
  auto entriesOfResource = [&](const std::string& rid) {
    std::vector<Json::Value> out;
    for (const auto& e : entriesOf(*listener)) {
      if (e["rid"].asString() == rid) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return entriesOfResource("cam1").size() >= 2; }, 20s)) << first.log();
  Process second({feedtap, "-c", dir.file("feedtap2.json")}, dir.file("feedtap2.log"));
  ASSERT_EQ(ffmpeg.wait(30s), 0) << ffmpeg.log();
  for (Process* ingest : {&first, &second}) {
    EXPECT_NE(ingest->log().find("Program clock runs on UTC"), std::string::npos) << ingest->log();
    ingest->signal(SIGTERM);
    EXPECT_EQ(ingest->wait(15s), 0) << ingest->log();
  }

  // The "/time" entries of a resource from its first announced one on.
  auto storedOf = [&](const std::string& rid) {
    const auto announced = entriesOfResource(rid);
    if (announced.empty()) return Json::Value();
    std::string request = dataRequest(number(announced.front()["syncTime"]), uint64_t{1} << 40);
    request.replace(request.find("cam1"), 4, rid);
    return parseJson(http("POST", "/time", request).second)["entry"];
  };
  // Every entry of cam2 but its first (from where it started) and its last (open at the
  // stop) is one of cam1, alike in everything; so far as cam1's last entry begins, which
  // holds less when its feedtap was stopped before it read the stream's end.
  Json::Value one, two;
  std::vector<Json::ArrayIndex> compared;  // of cam2's entries
  std::map<std::string, Json::Value> byTime;
  ASSERT_TRUE(waitUntil(
      [&] {
        one = storedOf("cam1");
        two = storedOf("cam2");
        if (one.empty() || two.size() < 4) return false;
        byTime.clear();
        for (const auto& e : one) byTime[e["syncTime"].asString()] = e;
        const uint64_t oneLast = number(one[one.size() - 1]["syncTime"]);
        compared.clear();
        for (Json::ArrayIndex i = 1; i + 1 < two.size() && number(two[i]["syncTime"]) < oneLast; ++i) {
          compared.push_back(i);
        }
        return compared.size() >= 2 && std::all_of(compared.begin(), compared.end(), [&](Json::ArrayIndex i) {
                 return byTime.count(two[i]["syncTime"].asString()) != 0;
               });
      },
      10s))
      << "cam1:\n" << one.toStyledString() << "cam2:\n" << two.toStyledString() << first.log() << "--- second\n"
      << second.log();
  for (const Json::ArrayIndex i : compared) {
    SCOPED_TRACE(i);
    const Json::Value& e = two[i];
    const Json::Value& same = byTime[e["syncTime"].asString()];
    for (const char* field : {"duration", "sequence", "dataSize"}) {
      EXPECT_EQ(e[field].asString(), same[field].asString()) << field;
    }
    EXPECT_EQ(number(e["sequence"]), number(e["syncTime"]) / 10000);  // the cell of the 1 s grid
  }
  // And the bytes of those segments are the same.
  const Json::Value& last = two[compared.back()];
  const uint64_t from = number(two[compared.front()]["syncTime"]);
  const uint64_t to = number(last["syncTime"]) + number(last["duration"]);
  std::string request = dataRequest(from, to - from);
  const auto data = http("POST", "/data", request);
  request.replace(request.find("cam1"), 4, "cam2");
  const auto copy = http("POST", "/data", request);
  ASSERT_EQ(data.first, 200);
  ASSERT_EQ(copy.first, 200);
  EXPECT_GT(data.second.size(), 0u);
  EXPECT_TRUE(data.second == copy.second) << data.second.size() << " and " << copy.second.size() << " bytes";
}

// 80 Mbit/s against a limit of 8 MB per segment of target 1 s: every segment is cut at the
// limit, before a frame, and nothing is dropped.
TEST_F(FeedtapIntoChunkvault, ARateOverTheSizeLimitIsCutNotDropped) {
  ASSERT_NO_FATAL_FAILURE(makeStream(dir.file("source.ts"), 3,
             {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-muxrate", "80000000"}));
  const std::string sent = readFile(dir.file("source.ts"));
  ASSERT_GT(sent.size(), 24000000u);
  auto stored = ingestFile(dir.file("source.ts"));
  ASSERT_NO_FATAL_FAILURE(checkSegments(stored, sent, dir.file("segment.ts"), 4, false));
  for (const auto& s : stored.segments) EXPECT_LE(s.size(), 8000000u);
}

}  // namespace
