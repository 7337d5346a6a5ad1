#pragma once
// What the process tests share beyond tests/support: JSON answers and a live ffmpeg
// stream. The support helpers are visible in namespace e2e.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>

#include "tests/support/http.h"
#include "tests/support/notification_listener.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/push_frames.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"
#include "tests/support/wait.h"

namespace e2e {

using namespace ::testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parses a JSON answer; a text that does not parse gives a null value.
inline Json::Value parseJson(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

// The picture of a live ffmpeg source: its lavfi video input and x264's options.
struct LivePicture {
  std::string input = "testsrc2=size=320x240:rate=25";
  std::vector<std::string> encoder = {"-preset", "ultrafast", "-g", "25"};  // a keyframe every second
};

// ffmpeg making `seconds` of a synthetic H.264 + AAC MPEG-TS in real time (-re), written to
// every output of the tee list ("[f=mpegts:pcr_period=40]<target>" each). `outputOptions`
// go before the output (e.g. epochLockedOptions()).
inline std::vector<std::string> liveStreamCommand(const std::vector<std::string>& targets,
                                                  int seconds,
                                                  const std::vector<std::string>& outputOptions = {},
                                                  const LivePicture& picture = {}) {
  std::string tee;
  for (const auto& t : targets) {
    if (!tee.empty()) tee += "|";
    tee += "[f=mpegts:pcr_period=40]" + t;
  }
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                                "-f", "lavfi", "-i", picture.input,
                                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                "-t", std::to_string(seconds), "-map", "0:v", "-map", "1:a",
                                "-c:v", "libx264"};
  argv.insert(argv.end(), picture.encoder.begin(), picture.encoder.end());
  argv.insert(argv.end(), {"-c:a", "aac", "-flush_packets", "1"});
  argv.insert(argv.end(), outputOptions.begin(), outputOptions.end());
  argv.insert(argv.end(), {"-f", "tee", tee});
  return argv;
}

// The segment names (URI lines) of a media playlist, in order.
inline std::vector<std::string> segmentUris(const std::string& playlist) {
  std::vector<std::string> names;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

// The lines of a media playlist that the process tests compare between answers and edges.
struct MediaPlaylist {
  struct Entry {
    std::string uri;
    std::string extinf;               // as written, without the comma and title
    bool discontinuityBefore = false;  // an EXT-X-DISCONTINUITY stands before it
    bool gap = false;                  // marked EXT-X-GAP
  };
  std::optional<uint64_t> mediaSequence;
  uint64_t discontinuitySequence = 0;
  std::optional<int> targetDuration;
  std::vector<Entry> entries;
  bool hasDiscontinuity() const {
    for (const Entry& e : entries)
      if (e.discontinuityBefore) return true;
    return false;
  }
  bool hasGap() const {
    for (const Entry& e : entries)
      if (e.gap) return true;
    return false;
  }
};

inline MediaPlaylist readMediaPlaylist(const std::string& text) {
  MediaPlaylist playlist;
  MediaPlaylist::Entry next;
  std::istringstream lines(text);
  auto value = [](const std::string& line, const char* tag) { return line.substr(std::strlen(tag)); };
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
      playlist.mediaSequence = std::stoull(value(line, "#EXT-X-MEDIA-SEQUENCE:"));
    } else if (line.rfind("#EXT-X-DISCONTINUITY-SEQUENCE:", 0) == 0) {
      playlist.discontinuitySequence = std::stoull(value(line, "#EXT-X-DISCONTINUITY-SEQUENCE:"));
    } else if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) {
      playlist.targetDuration = std::stoi(value(line, "#EXT-X-TARGETDURATION:"));
    } else if (line.rfind("#EXTINF:", 0) == 0) {
      const std::string rest = value(line, "#EXTINF:");
      next.extinf = rest.substr(0, rest.find(','));
    } else if (line == "#EXT-X-DISCONTINUITY") {
      next.discontinuityBefore = true;
    } else if (line.rfind("#EXT-X-GAP", 0) == 0) {
      next.gap = true;
    } else if (!line.empty() && line[0] != '#') {
      next.uri = line;
      playlist.entries.push_back(std::move(next));
      next = MediaPlaylist::Entry{};
    }
  }
  return playlist;
}

// What the answers of one or more edges told of each segment of a live playlist: its media
// sequence and its discontinuity number (EXT-X-DISCONTINUITY-SEQUENCE plus the tags before
// it in the window). A player that reads any answer must find one of each per segment: a
// count that moves while no tagged segment leaves, or two edges counting apart, breaks it.
// Gap entries are counted too. Not thread-safe: one poller adds.
//
//   SegmentCounts counts;
//   counts.add("E1 at 250 ms", answer.body); ...
//   EXPECT_EQ(counts.faults(), "");
class SegmentCounts {
 public:
  void add(const std::string& who, const std::string& text) {
    const MediaPlaylist playlist = readMediaPlaylist(text);
    if (!playlist.mediaSequence || playlist.entries.empty()) return;
    ++answers_[edgeOf(who)];
    if (playlist.hasGap() && gapAnswers_[edgeOf(who)]++ == 0) firstGap_ += who + " lists a gap entry:\n" + text;
    uint64_t number = *playlist.mediaSequence;
    uint64_t discontinuity = playlist.discontinuitySequence;
    for (const MediaPlaylist::Entry& entry : playlist.entries) {
      if (entry.discontinuityBefore) ++discontinuity;
      numbers_[entry.uri].try_emplace(number++, who);
      discontinuities_[entry.uri].try_emplace(discontinuity, who + "\n" + text);
    }
    auto [newest, added] = newest_.try_emplace(edgeOf(who), discontinuity, discontinuity);
    newest->second.second = discontinuity;
  }
  // Every segment told apart, and the first answer with gap entries; empty when none.
  std::string faults() const {
    std::ostringstream out;
    for (const auto& [uri, said] : numbers_)
      if (said.size() > 1)
        out << uri << " has media sequences " << said.begin()->first << " (" << said.begin()->second << ") and "
            << said.rbegin()->first << " (" << said.rbegin()->second << ")\n";
    for (const auto& [uri, said] : discontinuities_)
      if (said.size() > 1)
        out << uri << " has discontinuity numbers " << said.begin()->first << " by " << said.begin()->second
            << "\nand " << said.rbegin()->first << " by " << said.rbegin()->second << "\n";
    out << firstGap_;
    return out.str();
  }
  // Answers of the edge named by the first word of `who` ("E1"), and those with gap entries.
  size_t answers(const std::string& edge) const { return valueOr(answers_, edge); }
  size_t gapAnswers(const std::string& edge) const { return valueOr(gapAnswers_, edge); }
  // How far the edge's count of its newest segment moved from its first answer to its last.
  uint64_t countMoved(const std::string& edge) const {
    auto it = newest_.find(edge);
    return it == newest_.end() ? 0 : it->second.second - it->second.first;
  }

 private:
  static std::string edgeOf(const std::string& who) { return who.substr(0, who.find(' ')); }
  static size_t valueOr(const std::map<std::string, size_t>& counts, const std::string& edge) {
    auto it = counts.find(edge);
    return it == counts.end() ? 0 : it->second;
  }
  std::map<std::string, std::map<uint64_t, std::string>> numbers_, discontinuities_;
  std::map<std::string, size_t> answers_, gapAnswers_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> newest_;  // edge -> first, last
  std::string firstGap_;
};

// Whether the first video packet of the media file `path` is a keyframe (ffprobe's packet
// flags): a player that starts there can decode it.
inline bool firstVideoPacketIsKeyframe(const std::string& path) {
  const ToolResult first = runTool({"ffprobe", "-v", "error", "-select_streams", "v", "-read_intervals", "%+#1",
                                    "-show_entries", "packet=flags", "-of", "csv=p=0", path});
  return first.ok() && first.out.substr(0, 1) == "K";
}

// The 33-bit program clock of MPEG-TS (90 kHz) wraps every 2^33 ticks.
inline constexpr uint64_t kProgramClockWrap = uint64_t{1} << 33;

// The wall clock now on the 90 kHz program clock: UTC seconds * 90000, modulo 2^33.
inline uint64_t wallClockTicks() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<uint64_t>(us) * 9 / 100 % kProgramClockWrap;
}

// Signed distance a - b of two program clock values, the shorter way round the wrap.
inline int64_t programClockDistance(uint64_t a, uint64_t b) {
  int64_t d = static_cast<int64_t>((a - b) % kProgramClockWrap);
  if (d >= static_cast<int64_t>(kProgramClockWrap / 2)) d -= static_cast<int64_t>(kProgramClockWrap);
  return d;
}

// Output options that make an ffmpeg source started now "epoch-locked": its PCR (and its
// timestamps) count UTC seconds * 90000 modulo 2^33, as a source locked to the wall clock
// sends them. ffmpeg's PCR runs its mux delay (0.7 s) behind the timestamps, which the offset
// makes up for; its start-up (a second or more on a loaded machine) puts the PCR behind the
// wall clock by that much: check what arrives with firstPcr().
inline std::vector<std::string> epochLockedOptions() {
  constexpr uint64_t kMuxDelay = 63000;  // 0.7 s
  char offset[32];
  std::snprintf(offset, sizeof offset, "%.6f",
                static_cast<double>((wallClockTicks() + kMuxDelay) % kProgramClockWrap) / 90000.0);
  return {"-output_ts_offset", offset};
}

// Output options that keep a plain ffmpeg source (its PCR starts near 1.4 s) away from the wall
// clock on the program clock: within an hour either side of the moment UTC * 90000 wraps 2^33
// (every 26.5 hours), such a source lies near the wall clock and an ingest may take it as
// locked to UTC; then its timestamps move half the clock's cycle (13.25 h) on. Elsewhere, none.
inline std::vector<std::string> clearOfWallClockOptions() {
  constexpr uint64_t kHour = 3600 * 90000;
  const uint64_t now = wallClockTicks();
  if (now > kHour && now < kProgramClockWrap - kHour) return {};
  return {"-output_ts_offset", std::to_string(kProgramClockWrap / 2 / 90000)};
}

// The first PCR (in 90 kHz ticks) in whole transport packets of `data`, if any.
inline std::optional<uint64_t> firstPcr(const unsigned char* data, size_t size) {
  for (size_t at = 0; at + 188 <= size; at += 188) {
    const unsigned char* p = data + at;
    if (p[0] != 0x47 || (p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) continue;
    return (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) | (uint64_t{p[9]} << 1) |
           (p[10] >> 7);
  }
  return std::nullopt;
}

// chunkvault run from `dir` with <dir>/chunkvault.json, its output in <dir>/chunkvault.log,
// ready when GET "/ping" on `httpPort` answers. When a port was taken meanwhile, `repick`
// writes the configuration again with fresh ports (`httpPort` included) before the next try.
inline std::unique_ptr<Process> startChunkvault(const TempDir& dir, const std::string& program, const int& httpPort,
                                                const std::function<void()>& repick) {
  return startService(
      [&] {
        return std::make_unique<Process>(std::vector<std::string>{program, "-c", dir.file("chunkvault.json")},
                                         dir.file("chunkvault.log"));
      },
      [&](Process&) { return curlRequest(dir, httpPort, "GET", "/ping").status == 200; }, repick);
}

// edgecast run from `dir` with <dir>/edgecast.json, whose "log_folder" is <dir>/logs; ready
// on its "Listening on port" line. When its port was taken meanwhile, the log is removed and
// `repick` writes the configuration again with a fresh port before the next try.
inline std::string edgecastLog(const TempDir& dir) { return readFile(dir.file("logs/edgecast.log")); }
inline std::unique_ptr<Process> startEdgecast(const TempDir& dir, const std::string& program,
                                              const std::function<void()>& repick) {
  return startService(
      [&] {
        return std::make_unique<Process>(std::vector<std::string>{program, "-c", dir.file("edgecast.json")},
                                         dir.file("edgecast.out"));
      },
      [&](Process&) { return edgecastLog(dir).find("Listening on port") != std::string::npos; },
      [&] {
        fs::remove(dir.file("logs/edgecast.log"));
        repick();
      },
      [&](Process&) { return logSaysPortTaken(edgecastLog(dir)); });
}

// The resource a listener barrier pushes (see subscribe).
inline constexpr char kSentinel[] = "sentinel";

// A file of the stored fixtures: tests/fixtures/<kind>/<name>.
inline std::string fixture(const std::string& kind, const std::string& name) {
  return readFile(std::string(VEXA_FIXTURES_DIR) + "/" + kind + "/" + name);
}

// Pushes one fragment of `rid` on both of its tracks: track 1 the H.264 fixture `name`, track
// 2 the AAC one ("init.mp4" with sequence 0 and duration 0, or "seg-N.m4s").
inline bool pushVideoAndAudio(PushSender& pusher, const std::string& rid, uint32_t sequence, uint64_t time,
                              uint64_t duration, const std::string& name) {
  return pusher.push(rid, 1, sequence, time, duration, fixture("h264_baseline", name)) &&
         pusher.push(rid, 2, sequence, time, duration, fixture("aac_lc", name));
}

// A notification listener's connect returns before chunkvault has registered it, and what
// is announced in between never reaches it. The barrier: push fragments of the sentinel
// resource (an hour back, away from the tests' own times) until the listener gets a line of
// one; such lines are left out of its lines(). `sequence` counts the sentinel fragments of
// one chunkvault.
inline bool subscribe(NotificationListener& listener, PushSender& pusher, uint32_t& sequence) {
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 3600) * 10000;
  const std::string fixtures = VEXA_FIXTURES_DIR;
  if (sequence == 0 && !pusher.push(kSentinel, 0, 0, t0, 0, readFile(fixtures + "/h264_baseline/init.mp4"))) {
    return false;
  }
  const std::string segment = readFile(fixtures + "/h264_baseline/seg-0.m4s");
  return listener.waitSubscribed(
      [&] {
        ++sequence;
        pusher.push(kSentinel, 0, sequence, t0 + sequence * 10000, 10000, segment);
      },
      [](const std::string& line) { return line.find(R"("rid":")" + std::string(kSentinel) + "\"") != std::string::npos; });
}

// ffmpeg playing a live playlist as a player does, its progress written to a file; with
// `seconds`, it ends once it has read that much media (-t).
class LivePlayer {
 public:
  LivePlayer(TempDir& dir, const std::string& name, const std::string& url, int seconds = 0)
      : progress_(dir.file(name + ".progress")), process_(command(url, seconds, progress_), dir.file(name + ".log")) {}
  // The media time played so far, in seconds.
  double played() const {
    const std::string text = readFile(progress_);
    const size_t at = text.rfind("out_time_us=");
    if (at == std::string::npos) return 0;
    return std::atof(text.c_str() + at + 12) / 1e6;
  }
  Process& process() { return process_; }

 private:
  static std::vector<std::string> command(const std::string& url, int seconds, const std::string& progress) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-i", url};
    if (seconds > 0) argv.insert(argv.end(), {"-t", std::to_string(seconds)});
    argv.insert(argv.end(), {"-c", "copy", "-f", "null", "-progress", progress, "-"});
    return argv;
  }

  std::string progress_;
  Process process_;
};

// The output options of ffmpeg's live fMP4 HLS of one track into <dir>/hls/<track>/ (1 s
// segments, six listed, the older ones deleted), as a packager writes what fmp4push follows.
inline std::vector<std::string> fmp4HlsOutput(const TempDir& dir, const std::string& track) {
  return {"-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags", "delete_segments",
          "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
          dir.file("hls/" + track + "/seg-%d.m4s"), dir.file("hls/" + track + "/index.m3u8")};
}

// ffmpeg encoding a live test picture (640x360, 25 frames/s, a keyframe every second) and a
// tone for `seconds` in real time into fMP4 HLS of video and of audio (fmp4HlsOutput), as a
// live encoder does: what fmp4pushCommand follows. Makes the two output directories.
inline std::vector<std::string> fmp4EncoderCommand(const TempDir& dir, int seconds) {
  for (const char* track : {"video", "audio"}) fs::create_directories(dir.path() / "hls" / track);
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
                                "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds), "-map",
                                "0:v", "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main", "-pix_fmt",
                                "yuv420p", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-b:v", "400k"};
  for (const auto& a : fmp4HlsOutput(dir, "video")) argv.push_back(a);
  for (const auto& a : std::vector<std::string>{"-map", "1:a", "-c:a", "aac", "-b:a", "64k", "-ac", "2"})
    argv.push_back(a);
  for (const auto& a : fmp4HlsOutput(dir, "audio")) argv.push_back(a);
  return argv;
}

// fmp4push following <dir>/hls/video and <dir>/hls/audio (tracks 1 and 2) with the subtitle
// fixture as track 3, into the chunkvault taking pushes on `pushPort` as resource `id`.
inline std::vector<std::string> fmp4pushCommand(const std::string& program, const TempDir& dir, int pushPort,
                                                const std::string& id) {
  return {program, "--storage", "127.0.0.1:" + std::to_string(pushPort), "--resource", id, "--track",
          "1=" + dir.file("hls/video/index.m3u8"), "--track", "2=" + dir.file("hls/audio/index.m3u8"), "--subtitles",
          "3=" + std::string(VEXA_FIXTURES_DIR) + "/subtitles/init.mp4"};
}

}  // namespace e2e
