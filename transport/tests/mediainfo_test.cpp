/*
 * Exercises MediaInfo from two directions: built from the bytes of an init segment, where the
 * result is a property tree, and built from a JSON answer, where the result is an entry with a
 * list of streams. The init tests write the tree as JSON or read single keys, and compare them
 * with golden files, ffprobe and ffmpeg output, and literals for boxes assembled by hand. The
 * answer tests flatten the entry with describe() and also check exceptions and log texts. The last
 * test joins both directions: trees built from fixtures are wrapped into an answer and read back,
 * so the keys written and the keys read must agree.
 */
#include "transport/resource/mediainfo.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "common/logger.h"
#include "mp4/tests/box_builder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace resource {
namespace {

using namespace mp4::test;
using boost::property_tree::ptree;
namespace fs = std::filesystem;

// Both roots come from macros that the build must define. Each fixture is a directory here with an
// init.mp4 and, where fragments are needed, seg-0.m4s, seg-1.m4s and so on.
const fs::path kFixtures = VEXA_FIXTURES_DIR;
const fs::path kGolden = fs::path(VEXA_SOURCE_DIR) / "transport/tests/golden";
// A name serves as fixture directory and as stem of the golden JSON file, so a new entry needs
// both. The order matters too: the round-trip test at the end hands out ids by position, counting
// down from 10.
const char* const kFixtureNames[] = {"h264_baseline", "h264_high", "hevc", "aac_lc", "ac3"};

// A file that can't be opened gives empty Bytes and no error, so a wrong path shows up later as a
// failed comparison.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compact output drops a final line feed so that it can be compared with one-line literals. Pretty
// output is left untouched, so a golden file has to match to the last byte, including its ending.
// The writer puts every value in quotes and writes an empty node as "", which is why expected
// texts hold "tracks":"" and not an empty array.
std::string json(const ptree& tree, bool pretty = false) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, pretty);
  std::string text = out.str();
  if (!pretty && !text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

using ::testsupport::TempDir;

// The init segment followed by all fragments, as one playable file.
fs::path joinedFixture(const std::string& name, const fs::path& dir) {
  Bytes data = readFile(kFixtures / name / "init.mp4");
  // Numbering starts at 0 and the loop ends at the first missing number, so a gap would silently
  // drop the later segments.
  for (int i = 0; fs::exists(kFixtures / name / ("seg-" + std::to_string(i) + ".m4s")); ++i) {
    const Bytes seg = readFile(kFixtures / name / ("seg-" + std::to_string(i) + ".m4s"));
    data.insert(data.end(), seg.begin(), seg.end());
  }
  const fs::path out = dir / (name + ".mp4");
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before its path goes to ffmpeg.
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  return out;
}

MediaInfo fromFixture(const std::string& name) { return MediaInfo(readFile(kFixtures / name / "init.mp4")); }

// ---------------------------------------------------------------- from init data

TEST(MediaInfoFromInit, FixturesMatchTheirGoldenJson) {
  for (const char* name : kFixtureNames) {
    SCOPED_TRACE(name);
    const Bytes bytes = readFile(kFixtures / name / "init.mp4");
    // A copy is passed in so that the original bytes remain for the check that MediaInfo keeps its
    // input unchanged.
    MediaInfo mi{Bytes(bytes)};
    EXPECT_EQ(mi.data, bytes);
    EXPECT_EQ(json(mi.info, true), readText(kGolden / (std::string(name) + ".json")));
  }
}

TEST(MediaInfoFromInit, FixturesAgreeWithFfprobe) {
  for (const char* name : kFixtureNames) {
    SCOPED_TRACE(name);
    const MediaInfo mi = fromFixture(name);
    ptree probe;
    std::istringstream probeText(
        ::testsupport::runTool({"ffprobe", "-v", "error", "-show_streams", "-of", "json", (kFixtures / name / "init.mp4").string()}).out);
    boost::property_tree::read_json(probeText, probe);
    // JSON arrays become child nodes with empty keys, so the first element is reached through
    // begin() and not through a path. The fixtures are compared by their first stream, first track
    // and first description.
    const ptree& stream = probe.get_child("streams").begin()->second;
    const ptree& track = mi.info.get_child("tracks").begin()->second;
    const ptree& description = track.get_child("sampleDescriptor").begin()->second;
    EXPECT_EQ(description.get<std::string>("coding"), stream.get<std::string>("codec_tag_string"));
    EXPECT_EQ(track.get<std::string>("language"), stream.get<std::string>("tags.language"));
    // The colon belongs to the key "id:". ffprobe gives the id in hexadecimal, so "0x1" loses its
    // prefix and becomes "1"; the same text stands in when ffprobe reports no id. The comparison
    // is textual, which works for ids below 10, where decimal and hexadecimal look alike.
    EXPECT_EQ(track.get<std::string>("id:"), stream.get<std::string>("id", "0x1").substr(2));
    // time_base is a fraction such as "1/90000"; cutting the first two characters leaves the
    // timescale.
    EXPECT_EQ(track.get<std::string>("media.timescale"), stream.get<std::string>("time_base").substr(2));
    if (stream.get<std::string>("codec_type") == "video") {
      EXPECT_EQ(track.get<std::string>("type"), "Video");
      EXPECT_EQ(description.get<std::string>("width"), stream.get<std::string>("width"));
      EXPECT_EQ(description.get<std::string>("height"), stream.get<std::string>("height"));
      // media.width comes from the track header and the description's width from the sample entry,
      // two separate places in the file, so both are checked.
      EXPECT_EQ(track.get<std::string>("media.width"), stream.get<std::string>("width"));
    } else {
      EXPECT_EQ(track.get<std::string>("type"), "Audio");
      EXPECT_EQ(description.get<std::string>("sample_rate"), stream.get<std::string>("sample_rate"));
      EXPECT_EQ(description.get<std::string>("channels"), stream.get<std::string>("channels"));
    }
  }
}

// Uses ffmpeg as an independent source: it remuxes the joined fixture to HLS without re-encoding,
// and the CODECS attribute of the master playlist is compared with the string that MediaInfo
// derives from the init segment alone.
TEST(MediaInfoFromInit, AvcAndAacCodecStringsMatchFfmpegHlsMaster) {
  TempDir tmp;
  for (const char* name : {"h264_baseline", "h264_high", "aac_lc"}) {
    SCOPED_TRACE(name);
    const fs::path input = joinedFixture(name, tmp.path());
    const fs::path out = tmp.path() / name;
    fs::create_directory(out);
    // ffmpeg forms the AVC string only from Annex-B parameter sets, hence the filter.
    const bool video = std::string(name).rfind("h264", 0) == 0;
    std::vector<std::string> args{"ffmpeg", "-v", "error", "-y", "-i", input.string(), "-c", "copy"};
    if (video) args.insert(args.end(), {"-bsf:v", "h264_mp4toannexb"});
    args.insert(args.end(), {"-f", "hls", "-hls_time", "1", "-master_pl_name", "master.m3u8", (out / "media.m3u8").string()});
    const auto made = ::testsupport::runTool(args, {.withStderr = true});
    // Stops here when ffmpeg fails, since the playlist read below would not exist. The tool's
    // output is added to the failure message.
    ASSERT_TRUE(made.ok()) << made.out;
    std::smatch match;
    // The match object keeps iterators into this string, so it has to be a named variable that
    // lives until match[1] is read.
    const std::string master = readText(out / "master.m3u8");
    ASSERT_TRUE(std::regex_search(master, match, std::regex("CODECS=\"([^\"]+)\""))) << master;
    const MediaInfo mi = fromFixture(name);
    const ptree& description = mi.info.get_child("tracks").begin()->second.get_child("sampleDescriptor").begin()->second;
    // The hexadecimal digits may differ in case between the two writers, as in avc1.64001F and
    // avc1.64001f, so both sides are lowered first.
    EXPECT_EQ(boost::algorithm::to_lower_copy(description.get<std::string>("codecs_string")),
              boost::algorithm::to_lower_copy(match[1].str()));
  }
}

TEST(MediaInfoFromInit, HevcCodecStringFollowsIso14496Part15) {
  // Main profile (1), compatibility flags for Main and Main 10 (0x60000000 reversed = 6),
  // Main tier level 2 (60), progressive and frame-only constraint flags (0x90).
  const MediaInfo mi = fromFixture("hevc");
  const ptree& description = mi.info.get_child("tracks").begin()->second.get_child("sampleDescriptor").begin()->second;
  EXPECT_EQ(description.get<std::string>("codecs_string"), "hvc1.1.6.L60.90");
}

// A lone 0x47 byte stands for MPEG-TS and gets a fixed brand. The length counts as well as the
// value: two such bytes, another single byte or no bytes at all give an empty "file" node and no
// exception. The data is kept as given in each case.
TEST(MediaInfoFromInit, TransportStreamInitFrameIsDescribedWithoutParsing) {
  MediaInfo ts{Bytes{0x47}};
  EXPECT_EQ(json(ts.info), R"({"file":{"major_brand":"mpegts"}})");
  EXPECT_EQ(ts.data, Bytes{0x47});
  for (const Bytes& other : {Bytes{0x47, 0x47}, Bytes{0x00}, Bytes{}}) {
    MediaInfo mi{Bytes(other)};
    EXPECT_EQ(json(mi.info), R"({"file":""})");
    EXPECT_EQ(mi.data, other);
  }
}

// A minimal AVC configuration: version 1, profile 100, compatibility 0, level 31. The low two bits
// of 0xFF are 3, which means NAL lengths of 3 + 1 = 4 bytes; the low five bits of 0xE1 announce
// one SPS, here two bytes long, followed by one PPS of one byte. Profile, compatibility and level
// in hexadecimal are 64, 00 and 1F, hence "avc1.64001F" in the expected JSON.
Bytes avcC() { return box("avcC", cat(Bytes{1, 100, 0, 31, 0xFF, 0xE1}, u16(2), Bytes{0x67, 100}, u8(1), u16(1), Bytes{0x68})); }

// Covers durations, which are turned into milliseconds with different rounding. With timescale 3,
// a movie duration of 1 gives 333, a track duration of 2 is cut from 666.67 to 666, and the same 2
// in the media header is rounded to 667. A movie timescale of 0 gives duration 0 instead of a
// division, as the audio case shows with mvhd(0, 5), while its media duration is 96000 / 48000 =
// 2000 ms.
TEST(MediaInfoFromInit, HandMadeSegments) {
  // Flags 1, track id 2, no duration and no picture size. With a size of zero the expected "media"
  // node has no width or height at all.
  const Bytes audioHeader = tkhd(1, 2, 0, 0, 0);
  // One init segment and the exact compact JSON it must produce. The comparison is on text, so the
  // order of keys counts as much as their values.
  struct Case {
    const char* name;
    Bytes data;
    const char* expected;
  };
  // Packed values in these cases: 0x00018000 is 16.16 fixed point, so 1.5. Language 0x15C7 splits
  // into the five-bit numbers 5, 14 and 7, and adding 0x60 to each gives "eng"; 0 therefore gives
  // three backquotes, while 0x7FFF is reported as "und". The dac3 bytes 10 3D C0 hold, bit by bit,
  // fscod 0, bsid 8, bsmod 0, acmod 7, lfeon 1 and rate code 14, reported as 384. The config 11 90
  // starts with the five bits 00010, the 2 in "mp4a.40.2". Encrypted entries (enca, encv) report
  // their coding only, even with a configuration box inside.
  const Case cases[] = {
      {"file type only", ftyp("iso6", 512), R"({"file":{"major_brand":"iso6","minor_version":"512"}})"},
      {"no file type, damaged box", cat(u32(100), text("moov")), R"({"file":""})"},
      {"file type after the movie is not read", cat(box("moov", {mvhd(1000, 1234)}), ftyp("iso6", 1)),
       R"({"file":"","movie":{"duration":"1234","time scale":"1000","fragments":"no"},"tracks":""})"},
      {"movie without header, fragmented", cat(ftyp("iso5", 0), box("moov", {box("mvex", {trex(1, 0, 0, 0)})})),
       R"({"file":{"major_brand":"iso5","minor_version":"0"},"movie":{"duration":"0","time scale":"0","fragments":"yes"},"tracks":""})"},
      {"durations round and truncate, fractional picture size",
       cat(box("moov", {mvhd(3, 1), trak(tkhd(0, 5, 2, 0x00018000, 1080u << 16), mdhd(3, 2, 0x15C7), "vide",
                                        stsd({visualEntry("avc1", 1920, 1080, avcC())}))})),
       R"({"file":"","movie":{"duration":"333","time scale":"3","fragments":"no"},"tracks":[{"flags":"0","flag_names":"",)"
       R"("id:":"5","type":"Video","duration":"666","language":"eng","media":{"sample count":"0","timescale":"3",)"
       R"("duration":"667","width":"1.5","height":"1080"},"sampleDescriptor":[{"coding":"avc1","coding_name":"H.264",)"
       R"("width":"1920","height":"1080","depth":"24","avc_profile":"100","avc_profile_name":"High",)"
       R"("avc_profile_compat":"0","avc_level":"31","avc_nalu_length_size":"4","codecs_string":"avc1.64001F"}]}]})"},
      {"audio families",
       cat(box("moov", {mvhd(0, 5), trak(audioHeader, mdhd(48000, 96000, 0x7FFF), "soun",
                                        stsd({audioEntry("mp4a", 2, 44100, esds(0x6B, 5, {})),
                                              audioEntry("mp4a", 1, 22050, Bytes{}),
                                              audioEntry("mp4a", 2, 48000, esds(0x40, 5, {0x11, 0x90})),
                                              audioEntry("ec-3", 6, 48000, Bytes{}),
                                              audioEntry("ac-3", 2, 48000, box("dac3", Bytes{0x10, 0x3D, 0xC0})),
                                              audioEntry("enca", 2, 48000, esds(0x40, 5, {0x11, 0x90}))}))})),
       R"({"file":"","movie":{"duration":"0","time scale":"0","fragments":"no"},"tracks":[{"flags":"1",)"
       R"("flag_names":["ENABLED"],"id:":"2","type":"Audio","duration":"0","language":"und","media":{"sample count":"0",)"
       R"("timescale":"48000","duration":"2000"},"sampleDescriptor":[)"
       R"({"coding":"mp4a","coding_name":"MPEG-4 Audio","stream_type":"5","stream_type_name":"Audio","object_type":"107",)"
       R"("object_type_name":"MPEG-1 Audio","max_bitrate":"128000","average_bitrate":"96000","buffer_size":"0",)"
       R"("sample_rate":"44100","sample_size":"16","channels":"2"},)"
       R"({"coding":"mp4a","coding_name":"MPEG-4 Audio","stream_type":"0","stream_type_name":"INVALID","object_type":"0",)"
       R"("object_type_name":"UNKNOWN","max_bitrate":"0","average_bitrate":"0","buffer_size":"0",)"
       R"("sample_rate":"22050","sample_size":"16","channels":"1"},)"
       R"({"coding":"mp4a","coding_name":"MPEG-4 Audio","stream_type":"5","stream_type_name":"Audio","object_type":"64",)"
       R"("object_type_name":"MPEG-4 Audio","max_bitrate":"128000","average_bitrate":"96000","buffer_size":"0",)"
       R"("codecs_string":"mp4a.40.2","sample_rate":"48000","sample_size":"16","channels":"2"},)"
       R"j({"coding":"ec-3","coding_name":"Dolby Digital Plus (Enhanced AC-3)","sample_rate":"48000","sample_size":"16",)j"
       R"("channels":"6"},)"
       R"j({"coding":"ac-3","coding_name":"Dolby Digital (AC-3)","sample_rate":"48000","sample_size":"16","channels":"2",)j"
       R"("dolby_digital_info":{"data_rate":"384","fscod":"0","bsid":"8","bsmod":"0","acmod":"7","lfeon":"1"}},)"
       R"({"coding":"enca"}]}]})"},
      {"video families",
       cat(box("moov", {mvhd(1000, 0), trak(tkhd(7, 1, 0, 0, 0), mdhd(90000, 0, 0), "vide",
                                           stsd({visualEntry("hev1", 64, 32, Bytes{}),
                                                 visualEntry("encv", 64, 32, avcC()),
                                                 visualEntry("vp09", 64, 32, Bytes{})}))})),
       R"({"file":"","movie":{"duration":"0","time scale":"1000","fragments":"no"},"tracks":[{"flags":"7",)"
       R"("flag_names":["ENABLED","IN-MOVIE","IN-PREVIEW"],"id:":"1","type":"Video","duration":"0","language":"```",)"
       R"("media":{"sample count":"0","timescale":"90000","duration":"0"},"sampleDescriptor":[)"
       R"({"coding":"hev1","coding_name":"H.265","width":"64","height":"32","depth":"24","hevc_profile_space":"0",)"
       R"("hevc_profile":"0","hevc_profile_compat":"0","hevc_constraints":"0","hevc_level":"0","hevc_tier":"0",)"
       R"("hevc_chroma_format":"0","hevc_chroma_format_name":"Monochrome","hevc_chroma_bit_depth":"8",)"
       R"("hevc_lunma_bit_depth":"8","hevc_average_frame_rate":"0","hevc_constant_frame_rate":"0",)"
       R"("hevc_nalu_length_size":"4","codecs_string":"hev1.0.0.L0.0"},)"
       R"({"coding":"encv"},)"
       R"({"coding":"vp09","coding_name":"VP9","width":"64","height":"32","depth":"24"}]}]})"},
      {"track types from handlers",
       cat(box("moov", {mvhd(1000, 0), trak(tkhd(3, 1, 0, 0, 0), mdhd(1000, 0, 0), "subt", stsd({})),
                        trak(tkhd(3, 2, 0, 0, 0), mdhd(1000, 0, 0), "text", stsd({box("wvtt", zeros(8))})),
                        box("trak", {tkhd(3, 3, 0, 0, 0), box("mdia", {mdhd(1000, 0, 0)})})})),
       R"({"file":"","movie":{"duration":"0","time scale":"1000","fragments":"no"},"tracks":[)"
       R"({"flags":"3","flag_names":["ENABLED","IN-MOVIE"],"id:":"1","type":"Subtitles","duration":"0","language":"```",)"
       R"("media":{"sample count":"0","timescale":"1000","duration":"0"},"sampleDescriptor":""},)"
       R"({"flags":"3","flag_names":["ENABLED","IN-MOVIE"],"id:":"2","type":"Text","duration":"0","language":"```",)"
       R"("media":{"sample count":"0","timescale":"1000","duration":"0"},"sampleDescriptor":[{"coding":"wvtt"}]},)"
       R"({"flags":"3","flag_names":["ENABLED","IN-MOVIE"],"id:":"3","type":"Unknown","duration":"0","language":"```",)"
       R"("media":{"sample count":"0","timescale":"1000","duration":"0"},"sampleDescriptor":""}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaInfo mi{Bytes(c.data)};
    EXPECT_EQ(json(mi.info), c.expected);
  }
}

// A missing mdhd is an error even though the handler is there, unlike a missing mvhd, which the
// hand-made cases show as zeros. The second half catches by the base class because that is how
// callers see it, and makes sure that there is a text to log.
TEST(MediaInfoFromInit, TrackWithoutMediaHeaderThrows) {
  const Bytes data = cat(ftyp("iso6", 0), box("moov", {mvhd(1000, 0), box("trak", {tkhd(3, 1, 0, 0, 0),
                                                                                   box("mdia", {hdlr("vide")})})}));
  EXPECT_THROW(MediaInfo{Bytes(data)}, boost::property_tree::ptree_bad_data);
  // The storage engine catches std::exception and logs its text.
  try {
    MediaInfo mi{Bytes(data)};
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STRNE(e.what(), "");
  }
}

TEST(MediaInfoFromInit, DumpWritesThreeDebugRecords) {
  std::string text;
  {
    ::testsupport::LogCapture log;
    // The text is fetched inside this block, while the capture still exists; the checks below work
    // on the copy. The JSON in the dump is the pretty form, so the codec string is searched with a
    // space after the colon.
    fromFixture("aac_lc").dump();
    text = log.text();
  }
  EXPECT_NE(text.find("[D] "), std::string::npos);
  EXPECT_NE(text.find("MediaInfo :\n"), std::string::npos);
  EXPECT_NE(text.find(" - json : {\n"), std::string::npos);
  EXPECT_NE(text.find("\"codecs_string\": \"mp4a.40.2\""), std::string::npos);
  EXPECT_NE(text.find(" - data :\n"), std::string::npos);
}

// ---------------------------------------------------------------- from a "/mediainfo" answer

// One stream element around a media-information tree text.
std::string stream(const std::string& id, const std::string& mediainfo) {
  // The id is inserted as raw JSON, so the caller decides on quotes: "1" yields a number and
  // "\"x\"" yields a string. The same goes for mediainfo, which must be a complete JSON value.
  return R"({"id":)" + id + R"(,"mediainfo":)" + mediainfo + "}";
}
// Builds a tree with one track, using the same keys as the trees made from init data, "id:" with
// its colon included. The description goes in raw: it may be one object, several separated by
// commas, or empty for an empty array.
std::string track(const std::string& type, const std::string& language, const std::string& description) {
  return R"({"tracks":[{"id:":"1","type":")" + type + R"(","language":")" + language +
         R"(","sampleDescriptor":[)" + description + "]}]}";
}
const std::string kVideo =
    R"({"coding":"avc1","coding_name":"H.264","width":"1920","height":"1080","depth":"24","codecs_string":"avc1.64001F"})";
// Carries a language of its own, "fra", while the tests set "eng" on the track. The expected
// "aeng" proves that the track's value is the one used.
const std::string kAudio =
    R"({"coding":"mp4a","coding_name":"MPEG-4 Audio","stream_type":"5","stream_type_name":"Audio","object_type":"64",)"
    R"("object_type_name":"MPEG-4 Audio","max_bitrate":"128000","average_bitrate":"96000","buffer_size":"1536",)"
    R"("codecs_string":"mp4a.40.2","sample_rate":"48000","sample_size":"16","channels":"2","language":"fra"})";
// Lacks stream_type and the other MPEG fields, which is enough for the reader to skip an audio
// stream.
const std::string kAc3 =
    R"j({"coding":"ac-3","coding_name":"Dolby Digital (AC-3)","sample_rate":"48000","sample_size":"16","channels":"2"})j";

// The streams are joined by the caller with commas and land inside the array unchanged; an empty
// string gives an empty array.
std::string answer(const std::string& streams) {
  return R"({"create_time":"1700000000000","resource_id":"cam1","streams":[)" + streams + "]}";
}

// A short text of an entry: per stream "id:type:coding:codecs:info".
std::string describe(const MediaInfo& mi) {
  // "no entry" keeps an answer without a "streams" key apart from an answer whose streams were
  // empty or all skipped, which yields an empty string.
  auto entry = mi.getEntry();
  if (!entry) return "no entry";
  std::string out;
  for (const MediaStream& s : entry->streams) {
    if (!out.empty()) out += " ";
    out += std::to_string(s.id) + ":" + std::to_string(static_cast<int>(s.type)) + ":" + s.coding + ":" +
           s.codecsString + ":" + s.codingName + ":";
    // The letter tells which alternative the variant holds, not the stream's type. The two can
    // differ: MPEG-TS streams and an audio track without descriptions both keep a default
    // VideoInfo and print as v0x0x0.
    if (const auto* v = std::get_if<MediaStream::VideoInfo>(&s.info)) {
      out += "v" + std::to_string(v->width) + "x" + std::to_string(v->height) + "x" + std::to_string(v->depth);
    } else if (const auto* a = std::get_if<MediaStream::AudioInfo>(&s.info)) {
      out += "a" + a->language + "," + std::to_string(a->streamType) + "," + a->streamTypeName + "," +
             a->objectTypeName + "," + std::to_string(a->maxBitrate) + "," + std::to_string(a->averageBitrate) + "," +
             std::to_string(a->bufferSize) + "," + std::to_string(a->sampleRate) + "," +
             std::to_string(a->sampleSize) + "," + std::to_string(a->channels);
    } else {
      out += "s" + std::get<std::string>(s.info);
    }
  }
  return out;
}

// How construction ended: without an exception, or with one of the three kinds that the table test
// catches separately.
enum class Outcome { Built, RuntimeError, JsonError, BadPath };

// One answer text and what must come of it. The streams text is compared only for Outcome::Built,
// whereas the log texts are checked after exceptions as well.
struct AnswerCase {
  const char* name;
  std::string text;
  Outcome outcome;
  std::string streams;  // describe() when built
  std::vector<std::string> logs;  // texts expected in the log, in order
};

// The cases draw the line between errors that reject the whole answer and errors that cost one
// stream. A missing or malformed create_time, broken JSON, a stream without mediainfo and a track
// without sampleDescriptor all throw. A bad id, absent tracks, an unknown type or an unreadable
// number logs a warning and drops just that stream, leaving its neighbours in the entry. Type
// names are matched exactly: "audio" and "Text" are refused.
TEST(MediaInfoFromAnswer, Table) {
  const std::string video = track("Video", "und", kVideo);
  const std::string ts = R"({"file":{"major_brand":"mpegts"}})";
  // What describe() prints for kAudio inside a track whose language is "eng".
  const std::string audioOk = "aeng,5,Audio,MPEG-4 Audio,128000,96000,1536,48000,16,2";
  const std::vector<AnswerCase> cases = {
      {"no streams: no entry", R"({"create_time":"5","resource_id":"cam1"})", Outcome::Built, "no entry", {}},
      {"empty streams", R"({"create_time":"5","resource_id":"cam1","streams":""})", Outcome::Built, "", {}},
      {"empty text", "", Outcome::RuntimeError, "", {}},
      {"no create_time", R"({"resource_id":"cam1","streams":[)" + stream("1", video) + "]}", Outcome::RuntimeError, "",
       {"[E] ", "Config[error] : can`t read start_time\n"}},
      {"create_time with a letter", R"({"create_time":"12a"})", Outcome::RuntimeError, "",
       {"Config[error] : can`t read start_time\n"}},
      {"not JSON", "{\"create_time\":", Outcome::JsonError, "", {}},
      {"nested too deeply for the reader", "{\"create_time\":\"5\",\"x\":" + std::string(1000000, '['),
       Outcome::RuntimeError, "", {}},
      {"stream without mediainfo", answer(R"({"id":"1"})"), Outcome::BadPath, "", {}},
      {"track without sampleDescriptor", answer(stream("1", R"({"tracks":[{"type":"Video"}]})")), Outcome::BadPath, "",
       {}},
      {"sorted by id, MPEG-TS first",
       answer(stream("3", track("Audio", "eng", kAudio)) + "," + stream("1", video) + "," +
              stream("2", track("Subtitles", "deu", R"({"coding":"wvtt"})")) + "," + R"({"mediainfo":)" + ts + "}"),
       Outcome::Built,
       "0:3::::v0x0x0 1:1:avc1:avc1.64001F:H.264:v1920x1080x24 2:2:wvtt:::sdeu 3:0:mp4a:mp4a.40.2:MPEG-4 Audio:" +
           audioOk,
       {}},
      {"MPEG-TS with another brand is read as MP4",
       answer(stream("4", R"({"file":{"major_brand":"iso6"},"tracks":[{"type":"Video","sampleDescriptor":[)" + kVideo +
                              "]}]}")),
       Outcome::Built, "4:1:avc1:avc1.64001F:H.264:v1920x1080x24", {}},
      {"bad id skips only that stream", answer(stream("\"x\"", video) + "," + stream("2", video)), Outcome::Built,
       "2:1:avc1:avc1.64001F:H.264:v1920x1080x24",
       {"[E] ", "Mediastream: Can`t read id\n", "[D] ", "Warning : cant parse media stream\n"}},
      {"no tracks", answer(stream("1", R"({"file":""})")), Outcome::Built, "",
       {"Mediastream: can`t read tracks\n", "Warning : cant parse media stream\n"}},
      {"tracks without element: no type, skipped", answer(stream("1", R"({"file":"","tracks":""})")), Outcome::Built,
       "", {"Mediastream: can`t read tracks\n"}},
      {"lower-case type", answer(stream("1", track("audio", "", kAudio))), Outcome::Built, "",
       {"UNKNOWN type = audio\n", "Warning : cant parse media stream\n"}},
      {"Text type", answer(stream("1", track("Text", "", R"({"coding":"wvtt"})"))), Outcome::Built, "",
       {"UNKNOWN type = Text\n"}},
      {"only the first track and description count",
       answer(stream("1", R"({"tracks":[{"type":"Video","sampleDescriptor":[)" + kVideo + "," + kAudio + "]}," +
                              R"({"type":"Audio","sampleDescriptor":[)" + kAudio + "]}]}")),
       Outcome::Built, "1:1:avc1:avc1.64001F:H.264:v1920x1080x24", {}},
      {"width with a decimal point",
       answer(stream("1", track("Video", "", R"({"coding":"avc1","width":"1.5","height":"2","depth":"24"})"))),
       Outcome::Built, "", {"MediaStream : can`t read width\n"}},
      {"no depth", answer(stream("1", track("Video", "", R"({"coding":"avc1","width":"2","height":"2"})"))),
       Outcome::Built, "", {"MediaStream : can`t read depth\n"}},
      {"protected video without size", answer(stream("1", track("Video", "", R"({"coding":"encv"})"))),
       Outcome::Built, "", {"MediaStream : can`t read width\n"}},
      {"AC-3 without MPEG fields", answer(stream("1", track("Audio", "eng", kAc3))), Outcome::Built, "",
       {"MediaStream : can`t read stream_type\n"}},
      {"language comes from the track", answer(stream("7", track("Audio", "eng", kAudio))), Outcome::Built,
       "7:0:mp4a:mp4a.40.2:MPEG-4 Audio:" + audioOk, {}},
      {"missing names stay empty",
       answer(stream("1", track("Video", "", R"({"coding":"vp09","width":"64","height":"32","depth":"24"})"))),
       Outcome::Built, "1:1:vp09:::v64x32x24", {}},
      {"known type without descriptions",
       answer(stream("1", R"({"tracks":[{"type":"Audio","language":"eng","sampleDescriptor":""}]})")),
       Outcome::Built, "1:0::::v0x0x0", {}},
      {"all streams fail", answer(stream("1", track("Hint", "", "")) + "," + stream("2", track("JPEG", "", ""))),
       Outcome::Built, "", {"Warning : cant parse media stream\n", "Warning : cant parse media stream\n"}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before MediaInfo so that messages logged by the constructor are captured, and kept
    // alive until the text is read after the try block.
    const ::testsupport::LogCapture log;
    Outcome outcome = Outcome::Built;
    std::string described;
    // The order of the handlers matters: ptree_bad_path and json_parser_error both derive from
    // std::runtime_error, so the general handler must come last or it would swallow the other two
    // and report RuntimeError for them.
    try {
      MediaInfo mi(c.text);
      described = describe(mi);
      // An answer fills the entry only; the tree and the raw bytes belong to the init-data
      // constructor and stay empty here.
      EXPECT_TRUE(mi.info.empty());
      EXPECT_TRUE(mi.data.empty());
      if (mi.getEntry()) {
        // create_time from the answer isn't copied to the entry's start time, which remains 0.
        EXPECT_EQ(mi.getEntry()->startTime, 0u);
      }
    } catch (const boost::property_tree::ptree_bad_path& e) {
      outcome = Outcome::BadPath;
      EXPECT_NE(std::string(e.what()).find("No such node"), std::string::npos);
    } catch (const boost::property_tree::json_parser_error&) {
      outcome = Outcome::JsonError;
    } catch (const std::runtime_error& e) {
      outcome = Outcome::RuntimeError;
      // An empty text, an unusable create_time and input nested a million levels deep all end in
      // this same message; the log tells them apart where a text is expected there.
      EXPECT_STREQ(e.what(), "Cann`t parse mediaInfo from json string");
    }
    const std::string text = log.text();
    EXPECT_EQ(outcome, c.outcome);
    if (c.outcome == Outcome::Built) {
      EXPECT_EQ(described, c.streams);
    }
    // Each search starts behind the previous hit, so the texts must appear in the listed order,
    // and a text listed twice must occur twice, as in "all streams fail". After a miss the
    // position stays put, so the remaining texts are still looked up. Additional log records are
    // tolerated.
    size_t at = 0;
    for (const std::string& expected : c.logs) {
      const size_t found = text.find(expected, at);
      EXPECT_NE(found, std::string::npos) << "missing " << expected << " in:\n" << text;
      if (found != std::string::npos) at = found + expected.size();
    }
    // Records that end with their own line feed get no second one.
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
  }
}

TEST(MediaInfoFromAnswer, NumbersReadLikeLexicalCast) {
  MediaInfo minusOne(R"({"create_time":"-1","resource_id":"r"})");
  // Reading "-1" into an unsigned 64-bit number succeeds and wraps around to 2^64 - 1, just as
  // boost::lexical_cast does; it is not rejected like "12a".
  EXPECT_EQ(minusOne.createTime, 18446744073709551615ull);
  EXPECT_EQ(minusOne.resourceId, "r");
  EXPECT_FALSE(minusOne.getEntry());
  MediaInfo plain(R"({"create_time":1700000000000})");  // a JSON number reads as its text
  EXPECT_EQ(plain.createTime, 1700000000000ull);
  // Unlike create_time, a missing resource_id is no error and reads as an empty string.
  EXPECT_EQ(plain.resourceId, "");
  // A 32-bit field that overflows skips the stream.
  MediaInfo overflow(answer(stream(
      "1", track("Video", "", R"({"coding":"avc1","width":"4294967296","height":"2","depth":"24"})"))));
  // 4294967296 is 2^32, one more than 32 bits can hold. The entry itself still exists; only its
  // stream list is empty.
  EXPECT_TRUE(overflow.getEntry()->streams.empty());
}

TEST(MediaInfoFromAnswer, ReadsWhatTheStorageServerWrites) {
  // The trees built from init data, as the storage server puts them into its answer.
  std::string streams;
  // Ids count down from 10, so the streams arrive in the reverse of the order expected back.
  // Crossing from 10 to 9 also shows that sorting is numeric: as text, "10" would come before "7".
  uint64_t id = 10;
  for (const char* name : kFixtureNames) {
    if (!streams.empty()) streams += ",";
    // The ids are quoted here, so string ids are read as well as the bare numbers used in the
    // table. In fixture order they are 10 and 9 for H.264, 8 for HEVC, 7 for AAC and 6 for AC-3,
    // which is why 6 is absent from the result.
    streams += stream("\"" + std::to_string(id--) + "\"", json(fromFixture(name).info));
  }
  // The single byte 0x47 yields the MPEG-TS tree, which has no tracks; it must still come back as
  // a stream, with type 3 and empty names.
  streams += "," + stream("\"0\"", json(MediaInfo(Bytes{0x47}).info));
  MediaInfo mi(answer(streams));
  EXPECT_EQ(mi.createTime, 1700000000000ull);
  EXPECT_EQ(mi.resourceId, "cam1");
  // The AC-3 stream has no MPEG fields and is skipped.
  EXPECT_EQ(describe(mi),
            "0:3::::v0x0x0 "
            "7:0:mp4a:mp4a.40.2:MPEG-4 Audio:aund,5,Audio,MPEG-4 Audio,64000,64000,0,48000,16,2 "
            "8:1:hvc1:hvc1.1.6.L60.90:H.265:v320x180x24 "
            "9:1:avc1:avc1.64000C:H.264:v320x180x24 "
            "10:1:avc1:avc1.42C00C:H.264:v320x180x24");
}

}  // namespace
}  // namespace resource
