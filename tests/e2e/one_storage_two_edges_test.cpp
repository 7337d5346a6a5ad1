// One feedtap into one chunkvault, read by two edgecasts, the second started a while after
// the first (once the first has listed what the source did: a loss, a restart, a keyframe
// that crossed a line of the grid), as an operator adds an edge (or restarts one) behind a
// balancer. One row per kind of source an operator has: scene cuts, an encoder locked to
// UTC whose frames are re-stamped a few ms either way (on the 2 s and on the 10 s grid),
// an encoder locked to UTC whose multiplex runs at a constant rate with the PCR every 35 ms
// in packets other than its keyframes' (the last PCR before a keyframe trailing it by up to
// a PCR interval), keyframes every 4 s at a target of 2 s, 29.97 frames/s with a keyframe every 60 frames
// (2.002 s, so a keyframe crosses a line of the 2 s grid now and then), 3 s of input lost at
// targets 2 and 6 (before the second edge starts, and while both list), and a source that
// stops and starts over from zero. For every one:
//   - every listed segment begins with a keyframe (ffprobe's packet flags), and its video
//     spans the time it is listed with (no jump inside, no time claimed without media);
//   - no segment is listed longer than the row allows (1.5 x the target where keyframes come
//     every target), and where they come every target every segment lasts the target and
//     every answer of both edges announces it as EXT-X-TARGETDURATION;
//   - both edges list every segment under the same media sequence number, and windows that
//     begin with the same number under the same discontinuity sequence;
//   - what the storage holds has holes adding up to no more than the input lost plus one
//     distance between keyframes (and, where input was lost, to no less than the loss);
//   - no answer lists EXT-X-GAP (with one storage nothing can fill a hole, and a restart is
//     a discontinuity).
// Each source is made once per row by ffmpeg and sent over UDP as a live source sends it,
// paced by its program clock; a UTC-locked one is moved onto the wall clock just before it
// is sent, its first keyframe where the row wants it on the grid. And a pusher whose numbers
// do not follow leaves the storage's numbering going on.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "edgecast/tests/fake_key_server.h"
#include "tests/e2e/road.h"
#include "tests/support/paced_udp.h"
#include "tests/support/push_frames.h"
#include "ts/packet.h"

namespace {

using namespace e2e;

constexpr double kLossSeconds = 3;
constexpr double kStopSeconds = 2;

// What happens to a source on its way, `at` seconds after its first keyframe.
enum class Event {
  kNone,
  kCrossing,          // a keyframe crosses a line of the grid
  kLoss,              // 3 s of input lost
  kLossOnceBothList,  // 3 s of input lost once both edges list (`at` unused)
  kRestart,           // the source stops for 2 s and starts over, its clock from zero
};

struct Source {
  const char* name;
  int target;                      // feedtap's target_duration
  const char* rate;                // of the test picture
  std::vector<std::string> video;  // encoder options
  // UTC-locked: the first keyframe's program clock lies `firstKeyframeMs` from a line of the
  // grid of `alignSeconds`, read on the wall clock. 0: a clock from zero, pinned by feedtap.
  int alignSeconds;
  double firstKeyframeMs;
  double gop;           // the longest distance between keyframes, in seconds
  double longest;       // the longest a listed segment may be, in seconds
  bool everyTarget;     // a keyframe every target: segments of the target, announced as such
  Event event = Event::kNone;
  double at = 0;
  // The multiplexer's options: its PCR period, and a constant rate (bits/s, 0: none).
  int pcrPeriodMs = 40;
  int muxRate = 0;
  // The PCR that ffmpeg writes into each keyframe's first packet is taken out, as by a
  // multiplexer that sends its PCR in packets of its own.
  bool keyframesWithoutPcr = false;
};

void PrintTo(const Source& s, std::ostream* out) { *out << s.name; }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Scene cuts at most 3 s apart with B pictures: from the first keyframe (on a line) a
// keyframe 1.2 s into its segment, in its own cell, and the next 3 s after it, more than two
// targets after the segment began; and so on.
std::vector<std::string> sceneCuts() {
  std::vector<std::string> at;
  for (int i = 0; i < 30; ++i) {
    char a[16], b[16];
    std::snprintf(a, sizeof a, "%.1f", 4.2 * i);
    std::snprintf(b, sizeof b, "%.1f", 4.2 * i + 1.2);
    at.insert(at.end(), {a, b});
  }
  return {"-bf", "3", "-g", "75", "-keyint_min", "12", "-force_key_frames", joined(at)};
}
// Scene cuts 1.2 to 4.8 s apart, each in a later cell of the 2 s grid than the one before
// (so each begins a segment): segments of 1.2 to 4.8 s whose pushed numbers skip cells, which
// the storage numbers one after the other.
std::vector<std::string> sceneCutsUpTo4800Ms() {
  const double gaps[] = {1.2, 4.8, 2.0, 3.6, 1.6, 4.4, 2.8, 2.4, 3.2, 1.2, 4.0, 1.6, 2.2};
  const size_t count = sizeof gaps / sizeof gaps[0];
  auto cell = [](double t) { return static_cast<long>((t + 0.005) / 2); };
  std::vector<std::string> at{"0.0"};
  double t = 0;
  for (size_t i = 0; t < 240;) {
    size_t j = 0;
    while (j + 1 < count && cell(t + gaps[(i + j) % count]) <= cell(t)) ++j;
    t += gaps[(i + j) % count];
    i = (i + j + 1) % count;
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", t);
    at.push_back(text);
  }
  return {"-bf", "3", "-g", "250", "-keyint_min", "12", "-sc_threshold", "0", "-force_key_frames", joined(at)};
}
// A keyframe every 2 s, every video frame re-stamped by -3 to +3 ms (the first by -3 ms).
const std::vector<std::string> kJitter{"-bf", "0", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-bsf:v",
                                       "setts=ts=TS+(mod(N*5\\,7)-3)*90"};
std::vector<std::string> gop(int frames) {
  return {"-g", std::to_string(frames), "-keyint_min", std::to_string(frames), "-sc_threshold", "0"};
}

// Where a stream's first keyframe is: its packet, and the program clock of that packet (of
// the last PCR up to it, `pcrPacket`).
struct Keyframe {
  size_t packet = 0;
  uint64_t pcr = 0;
  bool found = false;
  size_t pcrPacket = 0;
};
Keyframe firstKeyframe(const std::string& stream) {
  Keyframe k;
  std::optional<uint64_t> pcr;
  size_t pcrPacket = 0;
  for (size_t i = 0; (i + 1) * ts::kPacketSize <= stream.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data() + i * ts::kPacketSize);
    if (const auto read = ts::readPcr(ts::PacketSpan(p, ts::kPacketSize))) {
      pcr = read->base;
      pcrPacket = i;
    }
    const bool randomAccess = ts::hasAdaptationField(p) && p[4] > 0 && (p[5] & 0x40) != 0;
    if (ts::payloadUnitStart(p) && randomAccess && pcr) {
      k = {i, *pcr, true, pcrPacket};
      break;
    }
  }
  return k;
}

// Takes the PCR out of the first packet of every keyframe (the adaptation field keeps its
// length, stuffed); how many were taken out.
size_t takeOutKeyframePcrs(std::string& stream) {
  size_t taken = 0;
  for (size_t i = 0; (i + 1) * ts::kPacketSize <= stream.size(); ++i) {
    auto* p = reinterpret_cast<uint8_t*>(stream.data() + i * ts::kPacketSize);
    if (!ts::payloadUnitStart(p) || !ts::hasAdaptationField(p) || p[4] < 7 || (p[5] & 0x50) != 0x50) continue;
    const size_t end = 5 + size_t{p[4]};  // the first byte after the adaptation field
    std::memmove(p + 6, p + 12, end - 12);
    std::memset(p + end - 6, 0xFF, 6);
    p[5] &= static_cast<uint8_t>(~0x10);
    ++taken;
  }
  return taken;
}

// The source of a row as it goes out: the transport stream, when each packet is due (seconds
// from the first), where its first keyframe is, and when what the row does to it is over.
struct Plan {
  std::string stream;
  std::vector<double> at;
  double keyframeAt = 0;  // when the first keyframe goes out
  double settledAt = 0;   // seconds after the first keyframe: the loss, restart or crossing is over
  double lost = 0;        // seconds of input lost
  bool locked = false;    // the program clock runs on UTC
};

// What one edge listed, over all its answers.
struct Listings {
  std::map<std::string, std::set<uint64_t>> numbersOf;
  std::map<uint64_t, std::set<std::string>> urisOf;
  std::map<std::string, std::set<std::string>> durationsOf;  // EXTINF values
  std::map<uint64_t, std::set<uint64_t>> discontinuitySequencesAt;  // by the window's first number
  std::set<int> targetDurations;
  size_t answers = 0, withDiscontinuity = 0;
  std::string withGap;  // an answer that lists EXT-X-GAP

  void add(const std::string& text) {
    const MediaPlaylist playlist = readMediaPlaylist(text);
    if (playlist.targetDuration) targetDurations.insert(*playlist.targetDuration);
    for (const MediaPlaylist::Entry& entry : playlist.entries) {
      if (entry.discontinuityBefore) ++withDiscontinuity;
      if (entry.gap) withGap = text;
    }
    if (playlist.mediaSequence) {
      uint64_t number = *playlist.mediaSequence;
      for (const MediaPlaylist::Entry& entry : playlist.entries) {
        numbersOf[entry.uri].insert(number);
        urisOf[number].insert(entry.uri);
        durationsOf[entry.uri].insert(entry.extinf);
        ++number;
      }
      if (!playlist.entries.empty())
        discontinuitySequencesAt[*playlist.mediaSequence].insert(playlist.discontinuitySequence);
    }
    ++answers;
  }
};

// The storage time (1/10000 s) a segment URI is named by; 0 for another name.
uint64_t timeOf(const std::string& uri) {
  static const std::regex name(R"(time-([0-9]+)\.ts)");
  std::smatch m;
  return std::regex_search(uri, m, name) ? std::stoull(m[1].str()) : 0;
}

uint64_t wallClockTenThousandths() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() /
      100);
}

class OneStorageTwoEdges : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
    ASSERT_EQ(missingTools({"ffmpeg", "ffprobe", "curl"}), "");
  }
  void TearDown() override {
    stopSending = true;
    if (sender.joinable()) sender.join();
    polling = false;
    if (poller.joinable()) poller.join();
  }

  // ffmpeg writing `seconds` of the row's source (320x180, H.264 and AAC) to `name`, its
  // clock from zero; the file's bytes.
  std::string make(const Source& s, const std::string& name, double seconds) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                  "-f", "lavfi", "-i", std::string("testsrc2=size=320x180:rate=") + s.rate,
                                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                  "-t", std::to_string(seconds), "-map", "0:v", "-map", "1:a",
                                  "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    argv.insert(argv.end(), s.video.begin(), s.video.end());
    argv.insert(argv.end(), {"-c:a", "aac", "-f", "mpegts", "-pcr_period", std::to_string(s.pcrPeriodMs)});
    if (s.muxRate > 0) argv.insert(argv.end(), {"-muxrate", std::to_string(s.muxRate)});
    argv.push_back(dir.file(name));
    auto [code, out] = runLogged(argv, dir.file(name + ".log"), 120s);
    EXPECT_EQ(code, 0) << out;
    std::string stream = code == 0 ? readFile(dir.file(name)) : std::string();
    if (s.keyframesWithoutPcr) {
      EXPECT_GT(takeOutKeyframePcrs(stream), 0u) << "no keyframe carried a PCR";
    }
    return stream;
  }

  // The row's source, made long enough for the row on a loaded machine.
  Plan plan(const Source& s, int window, int common) {
    Plan p;
    size_t secondSession = 0;  // the first packet after the restart
    const double event =
        s.at + (s.event == Event::kLoss ? kLossSeconds : s.event == Event::kRestart ? kStopSeconds : 0);
    const double seconds = event + (window + common + 2) * s.target + 30;
    if (s.event != Event::kRestart) {
      p.stream = make(s, "source.ts", seconds);
      p.at = testsupport::pcrSendTimes(p.stream);
    } else {
      // Both sessions' clocks start from zero; the second goes out after a stop.
      const std::string before = make(s, "before.ts", s.at), after = make(s, "after.ts", seconds - s.at);
      secondSession = before.size() / ts::kPacketSize;
      p.stream = before + after;
      p.at = testsupport::pcrSendTimes(before);
      const double resume = (p.at.empty() ? 0 : p.at.back()) + kStopSeconds;
      for (double t : testsupport::pcrSendTimes(after)) p.at.push_back(resume + t);
    }
    const Keyframe k = firstKeyframe(p.stream);
    EXPECT_TRUE(k.found && !p.at.empty()) << "no keyframe in the source";
    if (!k.found || p.at.empty()) return p;
    p.keyframeAt = p.at[k.packet];
    p.settledAt = event;
    if (s.event == Event::kRestart) p.settledAt = p.at[secondSession] - p.keyframeAt;
    if (s.event == Event::kLoss) loss.from = p.keyframeAt + s.at;
    if (s.event == Event::kLoss || s.event == Event::kLossOnceBothList) p.lost = kLossSeconds;
    p.locked = s.alignSeconds > 0;
    return p;
  }

  // Sends the planned source to feedtap from its own thread. A UTC-locked one is moved so
  // that its first keyframe lies `firstKeyframeMs` from the next line of the row's alignment
  // grid (at a constant rate: its first packet, as the rate times it after the last PCR;
  // otherwise the last PCR up to it), and goes out when the wall clock reaches its program
  // clock. The storage time of the
  // first keyframe (for a clock from zero: the wall clock as it goes out, which feedtap pins
  // it to within half a second), or 0 when the clock would wrap its 33 bits meanwhile.
  uint64_t send(const Source& s, Plan& p) {
    const Keyframe k = firstKeyframe(p.stream);
    uint64_t origin = 0;  // 1/10000 s since the epoch
    auto start = std::chrono::system_clock::now();
    if (p.locked) {
      const uint64_t align = static_cast<uint64_t>(s.alignSeconds) * 10000;
      const uint64_t line = (wallClockTenThousandths() + 5000 + align - 1) / align * align;
      origin = static_cast<uint64_t>(static_cast<int64_t>(line) + static_cast<int64_t>(s.firstKeyframeMs * 10));
      if (s.muxRate > 0) {
        origin -= static_cast<uint64_t>((k.packet - k.pcrPacket) * ts::kPacketSize * 8 * 10000 / s.muxRate);
      }
      const uint64_t ticks = origin * 9 % kProgramClockWrap;
      const uint64_t span = static_cast<uint64_t>((p.at.back() + 60) * 90000);
      if (ticks < 60 * 90000 || ticks + span >= kProgramClockWrap) return 0;
      testsupport::shiftTimestamps(p.stream, 0, p.at.size(),
                                   static_cast<int64_t>((ticks + kProgramClockWrap - k.pcr) % kProgramClockWrap));
      start = std::chrono::system_clock::time_point(std::chrono::microseconds(origin * 100)) -
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::duration<double>(p.keyframeAt));
    } else {
      origin = wallClockTenThousandths() + static_cast<uint64_t>(p.keyframeAt * 10000);
    }
    sendStart = start;
    sender = std::thread([this, start, &p] {
      std::this_thread::sleep_until(start);
      testsupport::sendPaced(road.udpPort, p.stream, p.at, &stopSending, &loss);
    });
    return origin;
  }

  // The chunkvault, the first edgecast with `resources` and the feedtap, then the planned
  // source sent (`origin`: as send answers).
  void startRoad(const Source& s, const std::string& resources, uint64_t& origin) {
    ASSERT_TRUE(road.startVault()) << road.logs();
    ASSERT_TRUE(road.startEdge(resources)) << road.logs();
    ASSERT_TRUE(road.startFeedtap("cam1", s.target)) << road.logs();
    ASSERT_TRUE(waitUntil([&] { return road.feedtapLog().find("Stream opened") != std::string::npos; }, 20s))
        << road.logs();
    origin = send(s, planned);
  }

  // Reads both edges' live playlists over and over (the second once it runs).
  void poll() {
    poller = std::thread([this] {
      while (polling) {
        for (Road* edge : {&road, &second}) {
          if (edge == &second && !e2Running) continue;
          HttpAnswer answer = edge->get(kLive);
          if (answer.status != 200) continue;
          std::lock_guard<std::mutex> lock(mutex);
          (edge == &road ? listedE1 : listedE2).add(answer.body);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  // How many segments the first edge listed, and how many of them begin at `from` or later.
  std::pair<size_t, size_t> listedByE1(uint64_t from) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t later = 0;
    for (const auto& [uri, numbers] : listedE1.numbersOf) later += timeOf(uri) >= from;
    return {listedE1.numbersOf.size(), later};
  }
  // URIs that both edges listed.
  size_t common() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& [uri, numbers] : listedE2.numbersOf) n += listedE1.numbersOf.count(uri);
    return n;
  }

  // What the storage holds of the track from `from` on: the holes between its segments
  // within one source session, in seconds, one line each; their sum in `total`. Segments
  // that overlap are said too.
  std::string storedHoles(uint64_t from, double& total) {
    const uint64_t duration = wallClockTenThousandths() - from + 100000;
    const Json::Value entries =
        parseJson(curlRequest(dir, road.vaultHttp, "POST", "/time",
                              R"({"resource_id":"cam1","track_id":0,"time":)" + std::to_string(from) +
                                  R"(,"duration":)" + std::to_string(duration) + "}")
                      .body)["entry"];
    std::ostringstream out;
    total = 0;
    for (Json::ArrayIndex i = 1; i < entries.size(); ++i) {
      const Json::Value& a = entries[i - 1];
      const Json::Value& b = entries[i];
      const int64_t end = std::stoll(a["syncTime"].asString()) + std::stoll(a["duration"].asString());
      const int64_t begin = std::stoll(b["syncTime"].asString());
      if (begin < end) out << "segment at " << begin << " overlaps the one before, which ends at " << end << "\n";
      if (a["initTime"] != b["initTime"] || begin <= end) continue;
      total += static_cast<double>(begin - end) / 10000;
      out << "hole of " << static_cast<double>(begin - end) / 10000 << " s before " << begin << "\n";
    }
    if (entries.size() < 4) out << "only " << entries.size() << " segments stored\n";
    return out.str();
  }

  // What is wrong with the segment `uri` (from the first edge), listed as `listed` seconds
  // long, for a player: its first video packet is no keyframe (a decoder skips what comes
  // before one), or its video spans another time than it was listed with (a jump in its
  // timestamps, or time it holds no media for). Empty when nothing is.
  std::string segmentFault(const std::string& uri, double listed) {
    const std::string path = uri.front() == '/' ? uri : "/cam1/tracks-t0/" + uri;
    const HttpAnswer segment = road.get(path);
    if (segment.status != 200) return path + ": answered " + std::to_string(segment.status);
    const ToolResult packets = runTool({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                        "packet=pts_time,duration_time,flags", "-of", "compact=p=0", segment.bodyFile});
    static const std::regex packet(R"(pts_time=([0-9.]+)\|duration_time=([0-9.]+)\|flags=(\S+))");
    double first = 0, end = 0;
    std::string flags;
    for (auto m = std::sregex_iterator(packets.out.begin(), packets.out.end(), packet); m != std::sregex_iterator();
         ++m) {
      const double pts = std::stod((*m)[1].str()), duration = std::stod((*m)[2].str());
      if (flags.empty()) {
        flags = (*m)[3].str();
        first = pts;
      }
      first = std::min(first, pts);
      end = std::max(end, pts + duration);
    }
    if (!packets.ok() || flags.empty()) return path + ": no video packets read: " + packets.out;
    if (flags[0] != 'K') return path + ": its first video packet is no keyframe: " + flags;
    if (std::abs(end - first - listed) > 0.1)
      return path + ": its video spans " + std::to_string(end - first) + " s, listed as " + std::to_string(listed);
    return "";
  }

  static inline const std::string kLive = "/cam1/tracks-t0/index.m3u8";
  TempDir dir{"vexa-one-storage"}, dirE2{"vexa-one-storage-e2"};
  // road: the chunkvault, its feedtap and the first edgecast; second: the second edgecast.
  Road road{dir}, second{dirE2};
  std::mutex mutex;
  Listings listedE1, listedE2;
  Plan planned;  // the row's source, sent by `sender` from `sendStart` on
  testsupport::PacedLoss loss{kLossSeconds};
  std::chrono::system_clock::time_point sendStart;
  std::atomic<bool> polling{true}, e2Running{false}, stopSending{false};
  std::thread poller, sender;
};

TEST_P(OneStorageTwoEdges, EverySegmentBeginsWithAKeyframeAndHasOneNumberOnBothEdges) {
  const Source& source = GetParam();
  // The live window, and how many segments both edges must have listed alike (some 12 s).
  const int window = source.target >= 10 ? 2 : 3;
  const double segment = std::max<double>(source.target, source.gop);
  const size_t alike = static_cast<size_t>(std::max(window, static_cast<int>(12 / segment)));
  planned = plan(source, window, static_cast<int>(alike));
  ASSERT_FALSE(planned.stream.empty());
  const std::string resources = R"([{"id":"cam1","segment_count":)" + std::to_string(window) + "}]";
  uint64_t origin = 0;
  ASSERT_NO_FATAL_FAILURE(startRoad(source, resources, origin));
  if (origin == 0) GTEST_SKIP() << "the 33-bit program clock of a source locked to UTC would wrap during the row";
  poll();

  // The first edge lists more segments than a window holds, and one that begins after what
  // the row does to the source, before the second starts: the second's first window begins
  // later than the first's did, and holds the segment after a loss or a restart, which the
  // first listed as it came. After a keyframe crossed a line the first lists a whole window
  // more: the second's first window begins after the cell the crossing left out, which the
  // first numbered as it came.
  const uint64_t settled = origin + static_cast<uint64_t>(planned.settledAt * 10000);
  const size_t after = source.event == Event::kCrossing ? static_cast<size_t>(window) : 1;
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto [listed, later] = listedByE1(settled);
        return listed > static_cast<size_t>(window) && later >= after;
      },
      std::chrono::seconds(static_cast<int>(planned.settledAt) + (window + 4) * source.target * 2 + 30)))
      << road.logs();
  second.edgeStorages = {road.vaultHttp};
  ASSERT_TRUE(second.startEdge(resources)) << second.logs();
  e2Running = true;
  uint64_t lossEnd = 0;  // where the input came back, when it is lost now
  if (source.event == Event::kLossOnceBothList) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now() - sendStart).count();
    loss.from = now + 0.2;
    lossEnd = origin + static_cast<uint64_t>((now + 0.2 + kLossSeconds - planned.keyframeAt) * 10000);
  }
  // Both go on listing until they have listed enough segments alike (and the first one
  // that follows the loss).
  ASSERT_TRUE(waitUntil([&] { return common() >= alike && listedByE1(lossEnd).second > 0; },
                        std::chrono::seconds((static_cast<int>(alike) + window) * source.target * 2 + 30)))
      << road.logs() << second.logs();
  polling = false;
  poller.join();
  stopSending = true;
  sender.join();
  if (planned.locked) {
    EXPECT_NE(road.feedtapLog().find("Program clock runs on UTC"), std::string::npos) << road.feedtapLog();
  }

  // Both edges: one number per segment and one segment per number; the same discontinuity
  // sequence for windows that begin alike; no gap entry.
  std::ostringstream numbering;
  for (const auto& [uri, numbers] : listedE2.numbersOf) {
    auto e1 = listedE1.numbersOf.find(uri);
    if (e1 != listedE1.numbersOf.end() && e1->second != numbers)
      numbering << uri << ": E1 " << *e1->second.begin() << ", E2 " << *numbers.begin() << "\n";
  }
  for (const auto& [first, sequences] : listedE2.discontinuitySequencesAt) {
    auto e1 = listedE1.discontinuitySequencesAt.find(first);
    if (e1 != listedE1.discontinuitySequencesAt.end() && e1->second != sequences)
      numbering << "window at " << first << ": discontinuity sequence E1 " << *e1->second.begin() << ", E2 "
                << *sequences.begin() << "\n";
  }
  for (const Listings* edge : {&listedE1, &listedE2}) {
    const char* name = edge == &listedE1 ? "E1" : "E2";
    for (const auto& [uri, numbers] : edge->numbersOf)
      if (numbers.size() > 1) numbering << uri << " listed under " << numbers.size() << " numbers by " << name << "\n";
    for (const auto& [number, uris] : edge->urisOf)
      if (uris.size() > 1) numbering << number << " names " << uris.size() << " segments on " << name << "\n";
    for (const auto& [number, sequences] : edge->discontinuitySequencesAt)
      if (sequences.size() > 1)
        numbering << "window at " << number << ": two discontinuity sequences on " << name << "\n";
    EXPECT_EQ(edge->withGap, "") << name << " listed a gap entry";
  }
  EXPECT_EQ(numbering.str(), "") << road.logs() << second.logs();
  if (source.event == Event::kRestart) {
    EXPECT_GT(listedE1.withDiscontinuity, 0u) << "the restart was listed as no discontinuity";
  }
  if (source.event == Event::kCrossing) {
    // The source did what the row is for: the pushed numbers skipped a cell.
    EXPECT_NE(road.vaultLog().find("where its segments meet"), std::string::npos) << road.vaultLog();
  }

  // Durations as listed, by both edges; the first segment may be a partial one.
  std::ostringstream durations;
  for (const Listings* edge : {&listedE1, &listedE2}) {
    const uint64_t firstTime = timeOf(listedE1.numbersOf.begin()->first);
    for (const auto& [uri, listed] : edge->durationsOf) {
      if (listed.size() > 1) durations << uri << " listed with " << listed.size() << " durations\n";
      const double d = std::stod(*listed.begin());
      if (d > source.longest + 0.01) durations << uri << " lasts " << d << " s\n";
      if (source.everyTarget && timeOf(uri) > firstTime && std::abs(d - source.target) > 0.015)
        durations << uri << " lasts " << d << " s, not the target\n";
    }
    if (source.everyTarget && edge->targetDurations != std::set<int>{source.target})
      durations << "EXT-X-TARGETDURATION " << *edge->targetDurations.begin() << " to "
                << *edge->targetDurations.rbegin() << " on " << (edge == &listedE1 ? "E1" : "E2") << "\n";
  }
  EXPECT_EQ(durations.str(), "") << road.feedtapLog();

  // Every listed segment begins with a keyframe and holds the time it is listed with.
  std::map<std::string, double> uris;
  for (const Listings* edge : {&listedE2, &listedE1})
    for (const auto& [uri, listed] : edge->durationsOf) uris[uri] = std::stod(*listed.begin());
  const std::vector<std::pair<std::string, double>> all(uris.begin(), uris.end());
  std::vector<std::string> faults(all.size());
  std::vector<std::thread> checkers;  // three at a time
  for (size_t w = 0; w < 3; ++w)
    checkers.emplace_back([&, w] {
      for (size_t i = w; i < all.size(); i += 3) faults[i] = segmentFault(all[i].first, all[i].second);
    });
  for (auto& checker : checkers) checker.join();
  std::string keyframes;
  for (const auto& fault : faults)
    if (!fault.empty()) keyframes += fault + "\n";
  EXPECT_EQ(keyframes, "") << road.feedtapLog();

  // The holes the storage holds, from the first segment listed on.
  double holes = 0;
  const std::string stored = storedHoles(timeOf(listedE1.numbersOf.begin()->first), holes);
  EXPECT_LE(holes, planned.lost + source.gop + 0.05) << stored << road.feedtapLog();
  if (planned.lost > 0) {
    EXPECT_GE(holes, planned.lost - 0.1) << stored << road.feedtapLog();
  }
  EXPECT_EQ(stored.find("overlaps"), std::string::npos) << stored;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, OneStorageTwoEdges,
    ::testing::Values(
        // Scene cuts with B pictures: segments of 4.2 s, up to the end of the cell plus the
        // longest distance between keyframes.
        Source{"SceneCuts", 2, "25", sceneCuts(), 2, 0, 3.0, 5.0, false},
        // An encoder locked to UTC with its keyframes on the lines, re-stamped a few ms.
        Source{"JitterOnTheTwoSecondGrid", 2, "25", kJitter, 2, -3, 2.0, 3.0, true},
        Source{"JitterOnTheTenSecondGrid", 10, "25", kJitter, 2, -3, 2.0, 15.0, true},
        // An encoder locked to UTC with a keyframe on every line, multiplexed at a constant
        // rate with a PCR every 35 ms in packets other than the keyframes' (the PCR each
        // keyframe's first packet carried taken out): the last PCR before a keyframe trails
        // it by 0 to 35 ms, by 5 ms more from one keyframe to the next.
        Source{"ConstantRatePcrEvery35MsNoneOnKeyframes", 2, "25", gop(50), 2, 0, 2.0, 3.0, true, Event::kNone, 0, 35,
               2000000, true},
        // A keyframe every 4 s at a target of 2 s: every segment fills two grid cells.
        Source{"FourSecondGopAtTargetTwo", 2, "25", gop(100), 2, 0, 4.0, 4.05, false},
        // 29.97 frames/s with a keyframe every 60 frames: each keyframe lies 2 ms later on the
        // grid than the one before. The first 14 ms before a line, the sixth 4 ms before one
        // (on it): the cell before that line holds no keyframe.
        Source{"NtscGopOfSixtyAcrossALine", 2, "30000/1001", gop(60), 2, -14, 2.002, 3.0, true, Event::kCrossing,
               10.0},
        // A keyframe every second; 3 s lost from 5.5 s on, the input back in the middle of
        // a cell, a keyframe in that cell, before the second edge starts.
        Source{"ThreeSecondLossAtTargetTwo", 2, "25", gop(25), 2, 0, 1.0, 3.0, false, Event::kLoss, 5.5},
        // The same lost while both edges list, from a source whose clock feedtap pins to
        // the wall clock.
        Source{"ThreeSecondLossAtTargetTwoWhileBothEdgesList", 2, "25", gop(25), 0, 0, 1.0, 3.0, false,
               Event::kLossOnceBothList},
        // 3 s lost 1.5 s into a cell of 6 s, the input back within it: the segment after it
        // stands for the next cell too.
        Source{"ThreeSecondLossAtTargetSix", 6, "25", gop(25), 6, 0, 1.0, 9.0, false, Event::kLoss, 13.5},
        // A source that stops for 2 s and starts over with its clock from zero.
        Source{"SourceRestart", 2, "25", gop(25), 0, 0, 1.0, 3.0, false, Event::kRestart, 8}),
    [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

// Two entries of one stored resource on one edge, one clear and one AES-128 (its IV is the
// media sequence), each first read at another moment, and a second edge with both entries
// started later: every segment has one media sequence on all four playlists. A number comes
// from what the storage holds, not from what an entry or an edge happened to list before.
// Their scene cuts raise the target: every answer lasts three of the one it announces, and
// answers that end with one segment begin with one, on every entry and edge.
class TwoEntriesOfOneResource : public OneStorageTwoEdges {
 protected:
  // The storage time a segment URI is named by, clear or encrypted; 0 for another name.
  static uint64_t segmentTime(const std::string& uri) {
    static const std::regex name(R"(time-([0-9]+)\.)");
    std::smatch m;
    return std::regex_search(uri, m, name) ? std::stoull(m[1].str()) : 0;
  }
  // Every playlist read: its numbers by segment time.
  struct Read {
    Read(const char* what, Road* edge, std::string path) : what(what), edge(edge), path(std::move(path)) {}
    const char* what;
    Road* edge;
    std::string path;
    std::atomic<bool> on{false};
    // Read only once `after`'s window begins past the newest segment this one listed: a
    // player that stops for a window and comes back, whose window then begins with the
    // segment after the last one it was given.
    const Read* after = nullptr;
    std::map<uint64_t, std::set<uint64_t>> numbersAt;
    size_t answers = 0;
    uint64_t head = 0, newest = 0;  // of the last window read
    // Each answer's EXT-X-TARGETDURATION, by its newest segment's time, the longest EXTINF
    // it listed, its EXTINF lines added up and its first segment's time.
    struct Target {
      uint64_t newest = 0;
      int target = 0;
      double longest = 0;
      double total = 0;
      uint64_t head = 0;
    };
    std::vector<Target> targets;
  };
  void readAll(std::vector<Read*> reads) {
    poller = std::thread([this, reads] {
      while (polling) {
        for (Read* read : reads) {
          if (!read->on) continue;
          if (read->after != nullptr) {
            std::lock_guard<std::mutex> lock(mutex);
            if (read->newest != 0 && read->after->head <= read->newest) continue;
          }
          const HttpAnswer answer = read->edge->get(read->path);
          if (answer.status != 200) continue;
          const MediaPlaylist playlist = readMediaPlaylist(answer.body);
          if (!playlist.mediaSequence || playlist.entries.empty()) continue;
          {
            std::lock_guard<std::mutex> lock(mutex);
            uint64_t number = *playlist.mediaSequence;
            double longest = 0, total = 0;
            for (const MediaPlaylist::Entry& entry : playlist.entries) {
              read->numbersAt[segmentTime(entry.uri)].insert(number++);
              longest = std::max(longest, std::stod(entry.extinf));
              total += std::stod(entry.extinf);
            }
            read->targets.push_back({segmentTime(playlist.entries.back().uri), playlist.targetDuration.value_or(0),
                                     longest, total, segmentTime(playlist.entries.front().uri)});
            ++read->answers;
            read->head = segmentTime(playlist.entries.front().uri);
            read->newest = segmentTime(playlist.entries.back().uri);
          }
          // A player fetches the newest segment, which the edge numbers alone.
          const std::string base = read->path.substr(0, read->path.rfind('/') + 1);
          read->edge->get(base + playlist.entries.back().uri);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  size_t listed(const Read& read) {
    std::lock_guard<std::mutex> lock(mutex);
    return read.numbersAt.size();
  }
  // What is wrong with the answers of `reads` (once they are read no more), the first time in
  // each read and how often: an answer shorter than three of the target it announces (its
  // EXTINF lines added up) that does not list the first segment stored (at `origin`), and an
  // answer that ends with the segment another read's answer ends with but begins elsewhere.
  static std::string shortOrApart(const std::vector<Read*>& reads, uint64_t origin) {
    auto at = [origin](uint64_t time) {
      return std::to_string((static_cast<double>(time) - static_cast<double>(origin)) / 10000) + " s";
    };
    std::ostringstream faults;
    for (const Read* read : reads) {
      std::map<std::string, std::pair<std::string, size_t>> wrong;  // kind -> first, how many
      auto fault = [&](const char* kind, const std::string& what) {
        auto& [first, count] = wrong[kind];
        if (count++ == 0) first = what;
      };
      for (const Read::Target& answer : read->targets) {
        if (answer.total + 0.001 < 3.0 * answer.target && answer.head > origin + 5000)
          fault("short", std::to_string(answer.total) + " s under three targets of " + std::to_string(answer.target) +
                             " from " + at(answer.head) + " to " + at(answer.newest));
        for (const Read* other : reads) {
          const auto beside = std::find_if(other->targets.begin(), other->targets.end(), [&](const Read::Target& t) {
            return t.newest == answer.newest && t.head != answer.head;
          });
          if (beside == other->targets.end()) continue;
          fault("apart", "to " + at(answer.newest) + " from " + at(answer.head) + " where " + other->what +
                             " begins at " + at(beside->head));
          break;
        }
      }
      for (const auto& [kind, first] : wrong)
        faults << read->what << ": " << kind << " " << first.first << " (" << first.second << " of "
               << read->targets.size() << " answers)\n";
    }
    return faults.str();
  }
  // Segments both reads listed.
  size_t inCommon(const Read& a, const Read& b) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& [time, numbers] : a.numbersAt) n += b.numbersAt.count(time);
    return n;
  }
  edgecast::testsupport::FakeKeyServer keys;
};

TEST_P(TwoEntriesOfOneResource, ClearAndEncryptedEntriesOfEveryEdgeGiveEverySegmentOneNumber) {
  const Source& source = GetParam();
  keys.setFallback([](const std::string&) {
    return std::optional<edgecast::testsupport::FakeKeyServer::Answer>(
        {200, "000102030405060708090a0b0c0d0e0f\n", {}});
  });
  constexpr int kWindow = 4;
  constexpr size_t kAlike = 10;
  planned = plan(source, kWindow, static_cast<int>(kAlike) * 3);
  ASSERT_FALSE(planned.stream.empty());
  const std::string resources =
      R"([{"id":"cam1","segment_count":)" + std::to_string(kWindow) + R"(},{"id":"cam1aes","storage_id":"cam1",)" +
      R"("segment_count":)" + std::to_string(kWindow) + R"(,"encrypt":true,"encrypt_key_server":")" +
      keys.urlTemplate() + R"("}])";
  uint64_t origin = 0;
  ASSERT_NO_FATAL_FAILURE(startRoad(source, resources, origin));
  if (origin == 0) GTEST_SKIP() << "the 33-bit program clock of a source locked to UTC would wrap during the row";

  Read e1Clear{"E1 clear", &road, "/cam1/tracks-t0/index.m3u8"};
  Read e1Aes{"E1 AES-128", &road, "/cam1aes/tracks-t0/index.m3u8"};
  Read e2Clear{"E2 clear", &second, "/cam1/tracks-t0/index.m3u8"};
  Read e2Aes{"E2 AES-128", &second, "/cam1aes/tracks-t0/index.m3u8"};
  // The encrypted entries' players come back each time their window has passed.
  e1Aes.after = &e1Clear;
  e2Aes.after = &e2Clear;
  const std::vector<Read*> reads{&e1Clear, &e1Aes, &e2Aes, &e2Clear};
  e1Clear.on = true;
  readAll(reads);
  const auto limit = std::chrono::seconds(kAlike * 5 * 2 + 60);
  // The encrypted entry is first read some segments later, the second edge later still, its
  // encrypted entry first.
  ASSERT_TRUE(waitUntil([&] { return listed(e1Clear) >= kWindow + 3; }, limit)) << road.logs();
  e1Aes.on = true;
  ASSERT_TRUE(waitUntil([&] { return listed(e1Clear) >= kWindow + 9; }, limit)) << road.logs();
  second.edgeStorages = {road.vaultHttp};
  ASSERT_TRUE(second.startEdge(resources)) << second.logs();
  e2Aes.on = true;
  ASSERT_TRUE(waitUntil([&] { return listed(e2Aes) >= 3; }, limit)) << second.logs();
  e2Clear.on = true;
  ASSERT_TRUE(waitUntil([&] { return inCommon(e1Clear, e2Clear) >= kAlike && inCommon(e1Clear, e2Aes) >= kAlike; },
                        limit))
      << road.logs() << second.logs();
  polling = false;
  poller.join();

  // One number per segment across the four playlists.
  std::map<uint64_t, std::map<uint64_t, std::string>> numbersAt;  // time -> number -> who
  for (const Read* read : reads)
    for (const auto& [time, numbers] : read->numbersAt)
      for (uint64_t number : numbers) numbersAt[time][number] += std::string(numbersAt[time][number].empty() ? "" : ", ") + read->what;
  std::ostringstream apart;
  size_t shared = 0;
  for (const auto& [time, numbers] : numbersAt) {
    shared += numbers.size() == 1 && numbers.begin()->second.find(',') != std::string::npos;
    if (numbers.size() < 2) continue;
    apart << "time-" << time << ":";
    for (const auto& [number, who] : numbers) apart << " " << number << " (" << who << ")";
    apart << "\n";
  }
  EXPECT_EQ(apart.str(), "") << road.logs() << second.logs();
  EXPECT_GE(shared, kAlike);
  EXPECT_EQ(shortOrApart(reads, origin), "") << road.logs() << second.logs();
  // What the row is for: segments of 1.2 to 4.8 s, whose storage numbers are off the grid.
  double shortest = 1e9, longest = 0;
  uint64_t previous = 0;
  for (const auto& [time, numbers] : e1Clear.numbersAt) {
    if (previous != 0) {
      shortest = std::min(shortest, static_cast<double>(time - previous) / 10000);
      longest = std::max(longest, static_cast<double>(time - previous) / 10000);
    }
    previous = time;
  }
  EXPECT_LE(shortest, 1.6) << "no short segment listed";
  EXPECT_GE(longest, 4.0) << "no long segment listed";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TwoEntriesOfOneResource,
    ::testing::Values(Source{"SceneCutsUpTo4800Ms", 2, "25", sceneCutsUpTo4800Ms(), 2, 0, 4.8, 5.0, false}),
    [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

// Keyframes every 2 s but twice 4 s apart, 6 s in and 76 s later (as at the restart point of
// a file played in a loop), at a target of 2: segments of 2 s and two of 4 s.
std::vector<std::string> twoLongGops() {
  std::vector<std::string> at;
  for (int t = 0; t <= 240; t += 2)
    if (t != 8 && t != 84) at.push_back(std::to_string(t));
  return {"-bf", "0", "-g", "250", "-keyint_min", "12", "-sc_threshold", "0", "-force_key_frames", joined(at)};
}

// The clear and the AES-128 entry of one stored resource on one edge, and both on a second
// edge started later, each entry first read after the first 4 s segment has left the
// window: from the first answer that lists a 4 s segment on, every answer of every entry and
// edge announces one EXT-X-TARGETDURATION, also more than a minute of the stream after that
// segment; no read ever sees it come down, and every answer's covers its EXTINF lines. Every
// answer lasts three of the target it announces (its EXTINF lines added up; more segments
// than the count of four then) unless it lists all the storage holds, and answers that end
// with one segment begin with one, on every entry and edge.
class OneTargetDuration : public TwoEntriesOfOneResource {};

TEST_P(OneTargetDuration, EveryEntryAndEdgeAnnouncesOneTargetThatStaysWhileRead) {
  const Source& source = GetParam();
  keys.setFallback([](const std::string&) {
    return std::optional<edgecast::testsupport::FakeKeyServer::Answer>(
        {200, "000102030405060708090a0b0c0d0e0f\n", {}});
  });
  constexpr int kWindow = 4;
  planned = plan(source, kWindow, 50);
  ASSERT_FALSE(planned.stream.empty());
  const std::string resources =
      R"([{"id":"cam1","segment_count":)" + std::to_string(kWindow) + R"(},{"id":"cam1aes","storage_id":"cam1",)" +
      R"("segment_count":)" + std::to_string(kWindow) + R"(,"encrypt":true,"encrypt_key_server":")" +
      keys.urlTemplate() + R"("}])";
  uint64_t origin = 0;  // the first keyframe's storage time
  ASSERT_NO_FATAL_FAILURE(startRoad(source, resources, origin));

  Read e1Clear{"E1 clear", &road, "/cam1/tracks-t0/index.m3u8"};
  Read e1Aes{"E1 AES-128", &road, "/cam1aes/tracks-t0/index.m3u8"};
  Read e2Clear{"E2 clear", &second, "/cam1/tracks-t0/index.m3u8"};
  Read e2Aes{"E2 AES-128", &second, "/cam1aes/tracks-t0/index.m3u8"};
  const std::vector<Read*> reads{&e1Clear, &e1Aes, &e2Aes, &e2Clear};
  e1Clear.on = true;
  readAll(reads);
  auto newestOf = [&](const Read& read) {
    std::lock_guard<std::mutex> lock(mutex);
    return read.newest;
  };
  auto streamAt = [&](double seconds) { return origin + static_cast<uint64_t>(seconds * 10000); };
  const auto limit = std::chrono::seconds(240);
  // The first 4 s segment (6 to 10 s) has left a window of four.
  ASSERT_TRUE(waitUntil([&] { return newestOf(e1Clear) >= streamAt(20); }, limit)) << road.logs();
  e1Aes.on = true;
  ASSERT_TRUE(waitUntil([&] { return newestOf(e1Clear) >= streamAt(30); }, limit)) << road.logs();
  second.edgeStorages = {road.vaultHttp};
  ASSERT_TRUE(second.startEdge(resources)) << second.logs();
  e2Aes.on = true;
  e2Clear.on = true;
  // Past a minute of the stream after the first 4 s segment, and the second one listed.
  ASSERT_TRUE(waitUntil(
      [&] {
        return std::all_of(reads.begin(), reads.end(), [&](const Read* read) { return newestOf(*read) >= streamAt(92); });
      },
      limit))
      << road.logs() << second.logs();
  polling = false;
  poller.join();

  // Where the first 4 s segment entered the first edge's window, and what it announced then.
  std::optional<Read::Target> entered;
  for (const Read::Target& answer : e1Clear.targets)
    if (answer.longest >= 3.5) {
      entered = answer;
      break;
    }
  ASSERT_TRUE(entered) << "no 4 s segment listed\n" << road.feedtapLog();
  // What is wrong, the first time in each read (and how often), with its newest segment's
  // time in seconds of the stream.
  std::ostringstream faults, changes;
  for (const Read* read : reads) {
    int before = 0;
    size_t changed = 0;
    std::map<std::string, std::pair<std::string, size_t>> wrong;  // kind -> first, how many
    auto fault = [&](const char* kind, const Read::Target& answer, const std::string& what) {
      auto& [first, count] = wrong[kind];
      if (count++ == 0)
        first = what + " at " + std::to_string((static_cast<double>(answer.newest) - static_cast<double>(origin)) / 10000) + " s";
    };
    for (const Read::Target& answer : read->targets) {
      if (answer.target < std::lround(answer.longest))
        fault("under", answer, std::to_string(answer.target) + " under an EXTINF of " + std::to_string(answer.longest));
      if (answer.target < before)
        fault("lowered", answer, std::to_string(before) + " lowered to " + std::to_string(answer.target));
      if (answer.newest >= entered->newest && answer.target != entered->target)
        fault("beside", answer, std::to_string(answer.target) + " where the first edge's clear entry announced " +
                                    std::to_string(entered->target));
      changed += before != 0 && answer.target != before;
      before = answer.target;
    }
    for (const auto& [kind, first] : wrong)
      faults << read->what << ": " << first.first << " (" << first.second << " answers)\n";
    changes << " " << read->what << " " << changed << " of " << read->targets.size();
  }
  std::cout << "EXT-X-TARGETDURATION changes:" << changes.str() << std::endl;
  EXPECT_EQ(faults.str(), "") << road.logs() << second.logs();
  EXPECT_EQ(entered->target, 4);
  EXPECT_EQ(shortOrApart(reads, origin), "") << road.logs() << second.logs();
  // Four segments of 2 s would be 8 s: the window lasts 12 s once the 4 s segment raised it.
  EXPECT_GE(e1Clear.targets.back().total, 12.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, OneTargetDuration,
    ::testing::Values(Source{"TwoGopsOfFourSeconds", 2, "25", twoLongGops(), 0, 0, 4.0, 4.0, false}),
    [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

// A pusher whose numbers do not follow (the top of the 32-bit range and a wrap to 0, zeros,
// a jump, a number back, a jump of 2^31), its fragments meeting one after the other: the
// storage numbers them one after the other from 1, and the live playlist lists the newest.
TEST(PushedNumbers, NumbersThatDoNotFollowAreNumberedOnAndTheLivePlaylistGoesOn) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"curl"}), "");
  TempDir dir{"vexa-pushed-numbers"};
  Road road(dir);
  ASSERT_TRUE(road.startVault()) << road.logs();
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 600) * 10000;
  const std::vector<uint32_t> pushed{4294967294u, 4294967295u, 0, 0, 7, 3, 2147483655u, 0};
  {
    testsupport::PushSender pusher(road.pushPort);
    ASSERT_TRUE(pusher.connected());
    ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", 0, t0, 0, "init.mp4"));
    for (size_t i = 0; i < pushed.size(); ++i) {
      const std::string segment = "seg-" + std::to_string(i % 3) + ".m4s";
      ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", pushed[i], t0 + i * 10000, 10000, segment));
    }
  }
  // What the storage holds of each track, in time order.
  const std::string query = R"({"resource_id":"cam1","track_ids":[1,2],"time":)" + std::to_string(t0) +
                            R"(,"duration":)" + std::to_string(pushed.size() * 10000) + "}";
  Json::Value tracks;
  ASSERT_TRUE(waitUntil(
      [&] {
        tracks = parseJson(curlRequest(dir, road.vaultHttp, "POST", "/time", query).body)["tracks"];
        return tracks["1"].size() == pushed.size() && tracks["2"].size() == pushed.size();
      },
      15s))
      << tracks.toStyledString() << road.logs();
  for (const char* track : {"1", "2"}) {
    std::vector<uint64_t> numbers;
    for (const auto& entry : tracks[track]) numbers.push_back(std::stoull(entry["sequence"].asString()));
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "track " << track;
  }
  EXPECT_NE(road.vaultLog().find("Pushed media sequence 2147483655 of res: cam1 track: 1"), std::string::npos)
      << road.vaultLog();

  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":3}])")) << road.logs();
  HttpAnswer live;
  // The pusher is quiet: the window ends with the newest segment pushed.
  const std::string newest = "time-" + std::to_string(t0 + 70000) + ".ts";
  ASSERT_TRUE(waitUntil(
      [&] {
        live = road.get("/cam1/tracks-v1a2/index.m3u8");
        return live.status == 200 && live.body.find(newest) != std::string::npos;
      },
      15s))
      << live.status << live.body << road.logs();
  EXPECT_NE(live.body.find("#EXT-X-MEDIA-SEQUENCE:6\n"), std::string::npos) << live.body;
}

}  // namespace
