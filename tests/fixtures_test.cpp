// Checks that the committed test media is what the other tests assume, using ffprobe
// as the outside judge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace {

const std::filesystem::path kFixtures = VEXA_FIXTURES_DIR;

// ffprobe's output (and errors) for `args` (no shell).
std::string ffprobe(std::vector<std::string> args) {
  // Callers pass only what differs. With "-v error" ffprobe prints no banner, so the merged stderr
  // adds text only when something went wrong.
  args.insert(args.begin(), {"ffprobe", "-v", "error"});
  return ::testsupport::runTool(args, {.withStderr = true}).out;
}

// Gives one line per stream, its key=value fields joined by '|'; nk=0 keeps the keys, which the
// tests search for.
std::string probe(const std::string& input) {
  return ffprobe({"-show_entries", "stream=codec_name,profile,codec_tag_string", "-of", "compact=nk=0", input});
}

struct FragmentedTrack {
  const char* dir;
  // Matched as one substring, so fields must be adjacent and in ffprobe's order; "codec_name=ac3"
  // alone leaves profile and tag unchecked.
  const char* expected;  // text the ffprobe line must contain
};

// GoogleTest finds this by argument-dependent lookup and shows the directory for a failing
// parameter instead of its raw bytes.
void PrintTo(const FragmentedTrack& t, std::ostream* os) { *os << t.dir; }

class FragmentedFixture : public ::testing::TestWithParam<FragmentedTrack> {};

TEST_P(FragmentedFixture, InitPlusFirstFragmentIsReadable) {
  const auto& p = GetParam();
  auto dir = kFixtures / p.dir;
  ASSERT_TRUE(std::filesystem::exists(dir / "init.mp4"));
  ASSERT_TRUE(std::filesystem::exists(dir / "seg-0.m4s"));
  ::testsupport::TempDir tmp;
  // The fragment relies on the codec setup in the init segment, so the init bytes must come first.
  const std::string joined = tmp.write("joined.mp4", ::testsupport::readFile(dir / "init.mp4") +
                                                         ::testsupport::readFile(dir / "seg-0.m4s"));
  auto out = probe(joined);
  EXPECT_NE(out.find(p.expected), std::string::npos) << out;
}

// The directory becomes the test name's suffix, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tracks, FragmentedFixture,
    ::testing::Values(FragmentedTrack{"h264_baseline", "codec_name=h264|profile=Constrained Baseline|codec_tag_string=avc1"},
                      FragmentedTrack{"h264_high", "codec_name=h264|profile=High|codec_tag_string=avc1"},
                      FragmentedTrack{"hevc", "codec_name=hevc|profile=Main|codec_tag_string=hvc1"},
                      FragmentedTrack{"aac_lc", "codec_name=aac|profile=LC|codec_tag_string=mp4a"},
                      FragmentedTrack{"ac3", "codec_name=ac3"}),
    [](const auto& info) { return std::string(info.param.dir); });

TEST(TransportStreamFixture, HasH264AndAacWithPcrOnVideo) {
  auto ts = (kFixtures / "h264_aac.ts").string();
  auto streams = probe(ts);
  EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
  auto pcr = ffprobe({"-show_entries", "program=pcr_pid", "-of", "csv=p=0", ts});
  EXPECT_EQ(pcr.substr(0, 3), "256") << pcr;
  // Transport stream packets are 188 bytes, so a remainder would mean a truncated packet.
  EXPECT_EQ(std::filesystem::file_size(ts) % 188, 0u);
}

// getline drops only the newline, so a byte order mark or a CRLF ending would fail the comparison.
TEST(SubtitleFixture, StartsWithWebVttSignature) {
  std::ifstream in(kFixtures / "subtitles.vtt");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "WEBVTT");
}

}  // namespace
