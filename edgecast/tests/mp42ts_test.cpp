#include "edgecast/src/muxer/mp42ts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <limits>
#include <map>
#include <sstream>

#include "edgecast/src/muxer/adts.h"
#include "mp4/tests/media_tools.h"
#include "ts/packet.h"
#include "ts/pes.h"
#include "tests/support/tool.h"

namespace edgecast::muxer {
namespace {

namespace fs = std::filesystem;
using ::testsupport::TempDir;
using ::testsupport::toolOutput;
using Bytes = std::vector<char>;

Bytes toChars(const std::vector<uint8_t>& v) { return Bytes(v.begin(), v.end()); }
Bytes readBytes(const fs::path& path) { return toChars(mp4::test::readFile(path)); }
// A track as stored: the init segment followed by one fragment.
Bytes stored(const std::string& fixture, int segment) { return toChars(mp4::test::fixtureSegment(fixture, segment)); }
void writeBytes(const fs::path& path, std::span<const uint8_t> data) {
  mp4::test::writeFile(path, std::vector<uint8_t>(data.begin(), data.end()));
}
// Standard output and error of a tool.

std::vector<uint8_t> mux(Bytes video, Bytes audio) {
  Mp42Ts muxer(std::move(video), std::move(audio));
  EXPECT_TRUE(muxer.mux()) << muxer.error().message << ": " << muxer.error().detail;
  return muxer.takeOutput();
}

// What a test-side reader finds in our stream, packet by packet.
struct Parsed {
  std::map<uint16_t, std::vector<uint8_t>> counters;
  std::vector<uint64_t> pcrs;
  std::map<uint16_t, std::vector<ts::PesHeader>> pes;
  std::vector<std::pair<uint64_t, uint64_t>> pcrAndDts;  // of PES packets that start with a PCR
  std::vector<uint16_t> order;  // PIDs of the units (sections, PES packets) in stream order
  size_t packets = 0;
};

Parsed parse(std::span<const uint8_t> stream) {
  Parsed p;
  EXPECT_EQ(stream.size() % ts::kPacketSize, 0u);
  for (size_t at = 0; at + ts::kPacketSize <= stream.size(); at += ts::kPacketSize) {
    const ts::PacketSpan packet(stream.data() + at, ts::kPacketSize);
    EXPECT_EQ(packet[0], ts::kSyncByte);
    ++p.packets;
    const uint16_t pid = ts::packetPid(packet.data());
    p.counters[pid].push_back(ts::continuityCounter(packet.data()));
    const auto pcr = ts::readPcr(packet);
    if (pcr) p.pcrs.push_back(pcr->base);
    if (ts::payloadUnitStart(packet.data())) p.order.push_back(pid);
    if (pid == ts::kPatPid || pid == Mp42Ts::kPmtPid || !ts::payloadUnitStart(packet.data())) continue;
    const auto header = ts::readPesHeader(ts::packetPayload(packet));
    EXPECT_TRUE(header);
    if (!header) continue;
    p.pes[pid].push_back(*header);
    if (pcr) p.pcrAndDts.emplace_back(pcr->base, header->dts.value_or(*header->pts));
  }
  return p;
}

struct Pair {
  const char* video;  // fixture or empty
  const char* audio;
  const char* codecs;  // ffprobe's codec_name list in PID order (audio first)
  const char* tags;    // codec tags (stream types)
};

std::string traceName(const Pair& pair) { return std::string(pair.video) + "+" + pair.audio; }

// Problems tsreport finds in a stream: its "###" and "!!!" lines (continuity counter
// breaks, PCRs that step back or leave gaps over 0.1 s, timestamps behind the PCR).
std::string tsreportFaults(const fs::path& ts) {
  std::istringstream lines(toolOutput({"tsreport", "-b", ts.string()}));
  std::string faults;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("###", 0) == 0 || line.rfind("!!!", 0) == 0) faults += line + "\n";
  }
  return faults;
}

void PrintTo(const Pair& pair, std::ostream* os) { *os << traceName(pair); }

class Mp42TsFixtures : public ::testing::TestWithParam<Pair> {};

// Every segment made from the fixtures passes the outside tools: ffprobe sees our PIDs and
// stream types, ffmpeg decodes without a word, the frames match the source's frame for
// frame, and tstools finds no continuity or PCR fault.
TEST_P(Mp42TsFixtures, SegmentsPassOutsideTools) {
  const Pair& pair = GetParam();
  TempDir dir;
  for (int segment = 0; segment < 3; ++segment) {
    const std::string name = traceName(pair) + "-" + std::to_string(segment);
    SCOPED_TRACE(name);
    const Bytes video = *pair.video ? stored(pair.video, segment) : Bytes{};
    const Bytes audio = *pair.audio ? stored(pair.audio, segment) : Bytes{};
    const auto out = mux(video, audio);
    ASSERT_FALSE(out.empty());
    const fs::path ts = dir.path() / (name + ".ts");
    writeBytes(ts, out);

    const std::string programs =
        toolOutput({"ffprobe", "-v", "error", "-show_entries", "program=pmt_pid,pcr_pid", "-of", "compact=nk=0", ts.string()});
    EXPECT_NE(programs.find("pmt_pid=256"), std::string::npos) << programs;
    EXPECT_NE(programs.find(*pair.video ? "pcr_pid=258" : "pcr_pid=257"), std::string::npos) << programs;
    const std::string streams =
        toolOutput({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,codec_tag,id", "-of", "csv=p=0", ts.string()});
    std::string codecs, tags;
    std::istringstream lines(streams);
    std::vector<std::string> seen;  // the program lists the streams once more
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
      seen.push_back(line);
      const auto c1 = line.find(','), c2 = line.rfind(',');  // codec_name,codec_tag,id
      codecs += (codecs.empty() ? "" : ",") + line.substr(0, c1);
      tags += (tags.empty() ? "" : ",") + line.substr(c1 + 1, c2 - c1 - 1);
    }
    EXPECT_EQ(codecs, pair.codecs) << streams;
    EXPECT_EQ(tags, pair.tags) << streams;

    EXPECT_EQ(toolOutput({"ffmpeg", "-nostdin", "-v", "error", "-i", ts.string(), "-f", "null", "-"}), "");

    for (const auto& [fixture, stream] : {std::pair{pair.video, "v"}, std::pair{pair.audio, "a"}}) {
      if (!*fixture) continue;
      const fs::path source = dir.path() / (name + "-" + stream + ".mp4");
      const Bytes bytes = stored(fixture, segment);
      writeBytes(source, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      const auto expected = mp4::test::frameHashes(source, {}, std::string("0:") + stream);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(mp4::test::frameHashes(ts, {}, std::string("0:") + stream), expected) << stream;
    }
    EXPECT_EQ(tsreportFaults(ts), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, Mp42TsFixtures,
                         ::testing::Values(Pair{"h264_high", "aac_lc", "aac,h264", "0x000f,0x001b"},
                                           Pair{"hevc", "ac3", "ac3,hevc", "0x0081,0x0024"},
                                           Pair{"h264_baseline", "", "h264", "0x001b"},
                                           Pair{"", "aac_lc", "aac", "0x000f"}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.video) + "_" + info.param.audio;
                           std::replace(name.begin(), name.end(), '+', '_');
                           return name;
                         });

// The samples of a stored track with their 90 kHz times, as the TS should carry them.
struct SourceSample {
  int64_t dts = 0;
  int64_t pts = 0;
};

std::vector<SourceSample> sourceSamples(const Bytes& bytes, mp4::TrackType type) {
  auto input = TrackInput::open(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), type);
  EXPECT_TRUE(input);
  std::vector<SourceSample> samples;
  mp4::Sample sample;
  std::span<const uint8_t> data;
  while ((*input)->reader().readSample(sample, data) == kSuccess) {
    const uint32_t ts = (*input)->timescale();
    samples.push_back({to90kHz(static_cast<int64_t>(sample.decodeTime), ts),
                       to90kHz(static_cast<int64_t>(sample.decodeTime) + sample.compositionOffset, ts)});
  }
  return samples;
}

// PES timestamps are the source times in 90 kHz plus the PCR offset; every PCR is the
// decode time of the video PES it starts; video goes first on a tie.
TEST(Mp42Ts, TimestampsFollowTheSourceAndThePcr) {
  for (int segment = 0; segment < 3; ++segment) {
    SCOPED_TRACE(segment);
    const Bytes video = stored("h264_high", segment), audio = stored("aac_lc", segment);
    const auto out = mux(video, audio);
    const Parsed parsed = parse(out);

    const auto v = sourceSamples(video, mp4::TrackType::Video);
    const auto& vpes = parsed.pes.at(Mp42Ts::kVideoPid);
    ASSERT_EQ(vpes.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(*vpes[i].pts, static_cast<uint64_t>(v[i].pts) + Mp42Ts::kPcrOffset) << i;
      EXPECT_EQ(vpes[i].dts.value_or(*vpes[i].pts), static_cast<uint64_t>(v[i].dts) + Mp42Ts::kPcrOffset) << i;
      EXPECT_EQ(vpes[i].streamId, 0xE0);
    }
    const auto a = sourceSamples(audio, mp4::TrackType::Audio);
    const auto& apes = parsed.pes.at(Mp42Ts::kAudioPid);
    ASSERT_EQ(apes.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(*apes[i].pts, static_cast<uint64_t>(a[i].dts) + Mp42Ts::kPcrOffset) << i;  // on the 48 kHz grid
      EXPECT_FALSE(apes[i].dts);
      EXPECT_EQ(apes[i].streamId, 0xC0);
    }
    ASSERT_EQ(parsed.pcrAndDts.size(), v.size());  // one PCR per video PES, none on audio
    for (const auto& [pcr, dts] : parsed.pcrAndDts) EXPECT_EQ(pcr + Mp42Ts::kPcrOffset, dts);
    EXPECT_EQ(parsed.order.front(), ts::kPatPid);
    EXPECT_EQ(parsed.order[1], Mp42Ts::kPmtPid);
    if (segment == 0) {
      EXPECT_EQ(parsed.order[2], Mp42Ts::kVideoPid) << "video first on a tie at 0";
    }
  }
}

// Consecutive segments of one stream read as one stream: no counter break on any PID, PCR
// and timestamps rising.
TEST(Mp42Ts, ConsecutiveSegmentsJoinWithoutBreaks) {
  TempDir dir;
  std::vector<uint8_t> joined;
  for (int segment = 0; segment < 3; ++segment) {
    const auto out = mux(stored("h264_high", segment), stored("aac_lc", segment));
    joined.insert(joined.end(), out.begin(), out.end());
  }
  const fs::path ts = dir.path() / "joined.ts";
  writeBytes(ts, joined);
  EXPECT_EQ(tsreportFaults(ts), "");
  const std::string debug = toolOutput({"ffmpeg", "-nostdin", "-v", "debug", "-i", ts.string(), "-f", "null", "-"});
  EXPECT_EQ(debug.find("Continuity check failed"), std::string::npos);
  const Parsed parsed = parse(joined);
  for (const auto& [pid, counters] : parsed.counters) {
    for (size_t i = 1; i < counters.size(); ++i) {
      if (pid == ts::kPatPid || pid == Mp42Ts::kPmtPid) continue;  // flagged as discontinuous
      EXPECT_EQ(counters[i], (counters[i - 1] + 1) & 0x0F) << pid << " " << i;
    }
  }
  EXPECT_TRUE(std::is_sorted(parsed.pcrs.begin(), parsed.pcrs.end()));
  for (const auto& [pid, headers] : parsed.pes) {
    for (size_t i = 1; i < headers.size(); ++i) {
      EXPECT_LT(headers[i - 1].dts.value_or(*headers[i - 1].pts), headers[i].dts.value_or(*headers[i].pts));
    }
  }
}

// When one track ends first, the rest of the other is still written.
TEST(Mp42Ts, TrailingSamplesOfTheLongerTrackAreWritten) {
  struct Case {
    int videoSegment, audioSegment;
  };
  for (const Case c : {Case{2, 3}, Case{0, 2}, Case{2, 0}}) {
    const Bytes video = stored("h264_high", c.videoSegment), audio = stored("aac_lc", c.audioSegment);
    const Parsed parsed = parse(mux(video, audio));
    EXPECT_EQ(parsed.pes.at(Mp42Ts::kVideoPid).size(), sourceSamples(video, mp4::TrackType::Video).size());
    EXPECT_EQ(parsed.pes.at(Mp42Ts::kAudioPid).size(), sourceSamples(audio, mp4::TrackType::Audio).size());
  }
}

// A track as stored over several fragments: the init segment, then fragments 0 to last.
Bytes storedRun(const std::string& fixture, int last) {
  Bytes bytes = stored(fixture, 0);
  for (int i = 1; i <= last; ++i) {
    const Bytes more = readBytes(fs::path(VEXA_FIXTURES_DIR) / fixture / ("seg-" + std::to_string(i) + ".m4s"));
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  return bytes;
}

// Cut against the video, the audio gives the samples of the video's span: the fixture's
// audio fragments (47 frames, 1.0027 s) do not line up with its one-second video fragments.
TEST(Mp42Ts, CutAudioKeepsTheSamplesOfTheVideoSpan) {
  const Bytes allAudio = storedRun("aac_lc", 3);
  const auto audio = sourceSamples(allAudio, mp4::TrackType::Audio);
  // 90 kHz decode times of the audio samples within [from, to) seconds.
  auto within = [&](double from, double to) {
    std::vector<uint64_t> out;
    for (const auto& a : audio) {
      if (a.dts >= from * 90000 && a.dts < to * 90000) out.push_back(static_cast<uint64_t>(a.dts) + Mp42Ts::kPcrOffset);
    }
    return out;
  };
  struct Case {
    const char* name;
    Bytes video;
    Bytes audio;
    AudioCut cut;
    std::vector<uint64_t> expected;  // audio PES timestamps
    bool covers;
  } cases[] = {
      {"all of it", stored("h264_baseline", 1), allAudio, AudioCut::All, within(-1, 1e9), true},
      {"the span", stored("h264_baseline", 1), allAudio, AudioCut::VideoSpan, within(1, 2), true},
      {"up to the end", stored("h264_baseline", 1), allAudio, AudioCut::UpToVideoEnd, within(-1, 2), true},
      {"audio that stops short", storedRun("h264_baseline", 1), stored("aac_lc", 0), AudioCut::VideoSpan,
       within(0, 1.0026), false},
      {"no audio in the span", stored("h264_baseline", 2), stored("aac_lc", 0), AudioCut::VideoSpan, {}, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t pictures = sourceSamples(c.video, mp4::TrackType::Video).size();
    Mp42Ts muxer(std::move(c.video), std::move(c.audio), c.cut);
    ASSERT_TRUE(muxer.mux()) << muxer.error().message << ": " << muxer.error().detail;
    const Parsed parsed = parse(muxer.output());
    std::vector<uint64_t> heard;
    if (parsed.pes.count(Mp42Ts::kAudioPid)) {
      for (const auto& h : parsed.pes.at(Mp42Ts::kAudioPid)) heard.push_back(*h.pts);
    }
    EXPECT_EQ(heard, c.expected);
    EXPECT_EQ(parsed.pes.at(Mp42Ts::kVideoPid).size(), pictures);
    EXPECT_EQ(muxer.audioCoversVideo(), c.covers);
  }
  EXPECT_EQ(within(0, 1.0026).size(), 47u);  // the first audio fragment

  // Consecutive segments cut from the same stored audio hold every sample before the last
  // video's end once, in order, and join without a counter or clock fault.
  TempDir dir;
  std::vector<uint8_t> joined;
  std::vector<uint64_t> heard;
  for (int segment = 0; segment < 3; ++segment) {
    Mp42Ts muxer(stored("h264_baseline", segment), Bytes(allAudio),
                 segment == 0 ? AudioCut::UpToVideoEnd : AudioCut::VideoSpan);
    ASSERT_TRUE(muxer.mux());
    const Parsed parsed = parse(muxer.output());
    for (const auto& h : parsed.pes.at(Mp42Ts::kAudioPid)) heard.push_back(*h.pts);
    joined.insert(joined.end(), muxer.output().begin(), muxer.output().end());
  }
  EXPECT_EQ(heard, within(-1, 3));
  const fs::path ts = dir.path() / "joined.ts";
  writeBytes(ts, joined);
  EXPECT_EQ(tsreportFaults(ts), "");
  const Parsed parsed = parse(joined);
  for (const auto& [pid, counters] : parsed.counters) {
    if (pid == ts::kPatPid || pid == Mp42Ts::kPmtPid) continue;
    for (size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i], (counters[i - 1] + 1) & 0x0F) << pid << " " << i;
  }
}

TEST(Mp42Ts, AacIsSnappedToTheFrameGridOnlyAt48kHz) {
  struct Case {
    uint64_t offset, expected;
  };
  const uint64_t first = 1'000'000;
  for (const Case c : {Case{0, 0}, Case{30, 0}, Case{49, 0}, Case{50, 50}, Case{1000, 1000}, Case{1860, 1860},
                       Case{1861, 1920}, Case{1870, 1920}, Case{5 * 1920 + 7, 5 * 1920}}) {
    EXPECT_EQ(snapToAacGrid(first + c.offset, first), first + c.expected) << c.offset;
  }
  EXPECT_EQ(snapToAacGrid(first - 30, first), first - 30);  // before the first frame: no snap

  // 44.1 kHz frames are 2089.8 ticks apart and would be pulled onto a 1920 grid: they stay.
  TempDir dir;
  const fs::path source = dir.path() / "aac44.mp4";
  ASSERT_EQ(toolOutput({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1",
                 "-c:a", "aac", "-b:a", "64k", "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                 source.string()}),
            "");
  const Bytes audio = readBytes(source);
  const Parsed parsed = parse(mux({}, audio));
  const auto a = sourceSamples(audio, mp4::TrackType::Audio);
  const auto& apes = parsed.pes.at(Mp42Ts::kAudioPid);
  ASSERT_EQ(apes.size(), a.size());
  ASSERT_GT(a.size(), 40u);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(*apes[i].pts, static_cast<uint64_t>(a[i].dts) + Mp42Ts::kPcrOffset);
}

TEST(Mp42Ts, TimeConversionRoundsAndKeepsAbsurdTimesInRange) {
  EXPECT_EQ(to90kHz(1, 48000), 2);  // 1.875 ticks
  EXPECT_EQ(to90kHz(-1, 48000), -2);
  EXPECT_EQ(to90kHz(12800, 12800), 90000);
  EXPECT_EQ(to90kHz(5, 0), 0);
  // Forged decode times far beyond 2^63 ticks: no overflow, a value inside the 33-bit range.
  for (const int64_t t : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    EXPECT_LT(std::llabs(to90kHz(t, 1)), static_cast<long long>(ts::kTimestampWrap));
  }
}

// Replaces the first `from` after `after` with `to`.
void patch(Bytes& bytes, std::string_view after, std::string_view from, std::string_view to) {
  const std::string_view view(bytes.data(), bytes.size());
  const size_t start = view.find(after);
  ASSERT_NE(start, std::string_view::npos);
  const size_t at = view.find(from, start);
  ASSERT_NE(at, std::string_view::npos);
  std::copy(to.begin(), to.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
}

TEST(Mp42Ts, RefusedInputsAnswerAnErrorAndNoOutput) {
  const Bytes h264 = stored("h264_high", 0), aac = stored("aac_lc", 0);
  Bytes vp09 = h264;
  patch(vp09, "stsd", "avc1", "vp09");
  Bytes mp3 = aac;
  patch(mp3, "esds", std::string_view("\x40\x15", 2), std::string_view("\x6B\x15", 2));
  Bytes emptyAudio = readBytes(fs::path(VEXA_FIXTURES_DIR) / "aac_lc" / "init.mp4");
  Bytes noMovie(1000, '\0');
  struct Case {
    const char* name;
    Bytes video, audio;
    MuxError::Level level;
    const char* message;
  };
  const Case cases[] = {
      {"both empty", {}, {}, MuxError::Level::Error, "ERROR: failed to write samples (-10)"},
      {"audio as video", aac, aac, MuxError::Level::Debug, "no suitable tracks found"},
      {"no movie", h264, noMovie, MuxError::Level::Debug, "no movie in file"},
      {"vp09", vp09, aac, MuxError::Level::Error, "ERROR: video codec not supported"},
      {"video as audio", h264, h264, MuxError::Level::Debug, "no suitable tracks found"},
      {"init only", h264, emptyAudio, MuxError::Level::Error, "ERROR: failed to write samples (-10)"},
      {"mp3 in mp4a", h264, mp3, MuxError::Level::Error, "ERROR: failed to write samples (-18)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp42Ts muxer(Bytes(c.video), Bytes(c.audio));
    EXPECT_FALSE(muxer.mux());
    EXPECT_EQ(muxer.error().level, c.level);
    EXPECT_EQ(muxer.error().message, c.message);
    EXPECT_TRUE(muxer.output().empty());
  }
}

// Truncated, bit-flipped and forged fragments fail cleanly or mux whole; never a crash or
// a partial segment (run under the sanitizers by `make test SANITIZE=address`).
TEST(Mp42Ts, DamagedFragmentsNeverYieldAPartialSegment) {
  const Bytes h264 = stored("h264_high", 1), aac = stored("aac_lc", 1);
  const size_t init = readBytes(fs::path(VEXA_FIXTURES_DIR) / "h264_high" / "init.mp4").size();
  for (size_t cut = init + 1; cut < h264.size(); cut += 97) {
    Mp42Ts muxer(Bytes(h264.begin(), h264.begin() + static_cast<ptrdiff_t>(cut)), Bytes(aac));
    EXPECT_FALSE(muxer.mux()) << cut;
    EXPECT_TRUE(muxer.output().empty());
  }

  Bytes forged = h264;  // a trun that claims 2^31 samples
  {
    const std::string_view view(forged.data(), forged.size());
    const size_t trun = view.find("trun");
    ASSERT_NE(trun, std::string_view::npos);
    forged[trun + 8] = 0x7F;
  }
  Mp42Ts forgedMuxer{Bytes(forged), Bytes(aac)};
  EXPECT_FALSE(forgedMuxer.mux());
  EXPECT_TRUE(forgedMuxer.output().empty());

  uint32_t seed = 12345;
  const auto random = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 300; ++i) {
    Bytes v = h264, a = aac;
    Bytes& target = i % 2 == 0 ? v : a;
    for (int flips = 0; flips < 4; ++flips) target[random() % target.size()] ^= static_cast<char>(1u << (random() % 8));
    Mp42Ts muxer(std::move(v), std::move(a));
    if (muxer.mux()) {
      EXPECT_EQ(muxer.output().size() % ts::kPacketSize, 0u);
      EXPECT_FALSE(muxer.output().empty());
    } else {
      EXPECT_TRUE(muxer.output().empty());
    }
  }
}

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Adts, HeadersCarryTheRealProfileAndChannels) {
  struct Case {
    const char* asc;
    size_t frame;
    const char* header;  // empty: refused
  };
  const Case cases[] = {
      {"11 90 ", 371, "FF F1 4C 80 2F 5F FC "},  // LC, 48 kHz, stereo
      {"12 08 ", 200, "FF F1 50 40 19 FF FC "},  // LC, 44.1 kHz, mono
      {"09 90 ", 371, "FF F1 0C 80 2F 5F FC "},  // Main: profile 0, not forced to LC
      {"11 B8 ", 371, "FF F1 4D C0 2F 5F FC "},  // 7.1: channel configuration 7, not the count 8
      {"2B 11 88 00 ", 371, "FF F1 58 80 2F 5F FC "},  // SBR over LC at 24 kHz core (explicit, hierarchical)
      {"11 80 ", 371, ""},   // channel configuration 0 (a program config element)
      {"19 90 ", 371, ""},   // object type 3 (SSR) is not carried
      {"11 90 ", 8185, ""},  // longer than the 13-bit frame length
      {"11 90 ", 8184, "FF F1 4C 83 FF FF FC "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asc) + "/" + std::to_string(c.frame));
    const auto config = adtsConfig(hex(c.asc));
    const auto header = config ? adtsHeader(*config, c.frame) : std::nullopt;
    if (*c.header == '\0') {
      EXPECT_FALSE(header);
      continue;
    }
    ASSERT_TRUE(header);
    EXPECT_EQ(std::vector<uint8_t>(header->begin(), header->end()), hex(c.header));
  }
}

}  // namespace
}  // namespace edgecast::muxer
