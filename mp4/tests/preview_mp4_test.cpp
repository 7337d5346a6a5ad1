/*
 * Tests makePreviewMp4, which turns an init segment plus a fragment into a small MP4 with a single
 * frame. One test compares the output with its source twice: through ffmpeg and ffprobe, and
 * through the project's own box reader. The other feeds inputs that each lack one needed part and
 * checks the start of the error message. Fixture bytes go in directly, and files are written to a
 * temporary directory only because the outside tools need a path.
 */
#include "mp4/preview_mp4.h"

#include <gtest/gtest.h>

#include "mp4/box_reader.h"
#include "mp4/fragment_reader.h"
#include "mp4/init_segment.h"
#include "mp4/tests/box_builder.h"
#include "mp4/tests/media_tools.h"

namespace mp4 {
namespace {

using test::fixtureSegment;
using test::frameHashes;
using test::TempDir;

// The first box of `type` found by walking the given path of containers.
std::optional<Box> findPath(std::span<const uint8_t> data, std::initializer_list<const char*> path) {
  BoxReader level(data);
  std::optional<Box> found;
  for (const char* step : path) {
    // Each step must have at least four characters. Going through uint8_t first keeps a character
    // above 0x7F from being sign-extended and setting the higher bytes of the code.
    const uint32_t code = (uint32_t(uint8_t(step[0])) << 24) | (uint32_t(uint8_t(step[1])) << 16) |
                          (uint32_t(uint8_t(step[2])) << 8) | uint32_t(uint8_t(step[3]));
    // Descends only once a box has been found, so the first step searches the top level and each
    // later one searches inside the previous match. The last box is returned without being
    // entered.
    if (found) level = level.children(*found);
    found = level.find(code);
    if (!found) return std::nullopt;
  }
  return found;
}

TEST(PreviewMp4, DecodesToTheFirstFrameOfTheSource) {
  TempDir tmp;
  for (const char* name : {"h264_high", "h264_baseline", "hevc"}) {
    SCOPED_TRACE(name);
    const Bytes source = fixtureSegment(name, 1);
    auto preview = makePreviewMp4(source);
    ASSERT_TRUE(preview) << preview.error().message;
    test::writeFile(tmp.path() / "source.mp4", source);
    test::writeFile(tmp.path() / "preview.mp4", *preview);

    const auto previewFrames = frameHashes(tmp.path() / "preview.mp4");
    const auto sourceFrames = frameHashes(tmp.path() / "source.mp4");
    ASSERT_EQ(previewFrames.size(), 1u);
    ASSERT_FALSE(sourceFrames.empty());
    // The hashes cover decoded frames, so equal values mean the same picture even though the two
    // containers differ.
    EXPECT_EQ(previewFrames[0], sourceFrames[0]);

    // Our own reader: the sample entry is the input's, byte for byte, and stco points
    // at the mdat payload, which holds the source's first sample.
    const InitSegment in = parseInitSegment(source);
    const InitSegment out = parseInitSegment(*preview);
    ASSERT_TRUE(out.movie && !out.damage) << out.damage.message;
    const SampleEntry& inEntry = in.movie->tracks.at(0).sampleEntries.at(0);
    const SampleEntry& outEntry = out.movie->tracks.at(0).sampleEntries.at(0);
    // Each offset counts from the start of its own file, so the two entries lie at different
    // places and only their bytes can be compared.
    EXPECT_EQ(Bytes(preview->begin() + outEntry.offset, preview->begin() + outEntry.offset + outEntry.size),
              Bytes(source.begin() + inEntry.offset, source.begin() + inEntry.offset + inEntry.size));
    EXPECT_EQ(out.movie->tracks[0].sampleCount, 1u);
    // 7 is the sum of the track header flags enabled (1), in movie (2) and in preview (4).
    EXPECT_EQ(out.movie->tracks[0].header->flags, 7u);
    // With the movie and the track on one timescale, durations in both headers count the same
    // unit.
    EXPECT_EQ(out.movie->header->timescale, in.movie->tracks[0].timescale());
    auto stco = findPath(*preview, {"moov", "trak", "mdia", "minf", "stbl", "stco"});
    auto mdat = findPath(*preview, {"mdat"});
    ASSERT_TRUE(stco && mdat);
    auto offsets = readBox<ChunkOffset>(*stco);
    ASSERT_TRUE(offsets);
    // Chunk offsets count from the start of the file. A preview whose boxes before mdat change
    // size has to have this value recomputed, or players would read the sample from the wrong
    // bytes.
    EXPECT_EQ(offsets->offsets, std::vector<uint32_t>{static_cast<uint32_t>(mdat->offset + mdat->headerSize)});
    // An mvex box would announce fragments to come, while here the sample is described fully in
    // moov.
    EXPECT_FALSE(findPath(*preview, {"moov", "mvex"}));

    // The one sample decodes at 0 and is shown 3600 ticks later: our reader finds the
    // composition offset, and ffprobe reads the packet's times from it.
    auto ctts = findPath(*preview, {"moov", "trak", "mdia", "minf", "stbl", "ctts"});
    ASSERT_TRUE(ctts);
    auto composition = readBox<CompositionOffset>(*ctts);
    ASSERT_TRUE(composition);
    ASSERT_EQ(composition->entries.size(), 1u);
    EXPECT_EQ(composition->entries[0].count, 1u);
    EXPECT_EQ(composition->entries[0].value, kPreviewCompositionOffset);
    const std::string packets =
        test::runTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts,pts",
                       "-of", "csv=p=0", (tmp.path() / "preview.mp4").string()});
    // ffprobe prints pts before dts whatever order was asked for, so 3600 is the display time and
    // 0 the decode time.
    EXPECT_EQ(packets, "3600,0\n");
  }
}

TEST(PreviewMp4, FailuresSayWhatIsMissing) {
  using namespace mp4::test;
  const Bytes video = test::readFile(fs::path(VEXA_FIXTURES_DIR) / "h264_high" / "init.mp4");
  const Bytes fragment = test::readFile(fs::path(VEXA_FIXTURES_DIR) / "h264_high" / "seg-0.m4s");
  // The fixture's fragment with every sample size set to 0 (one-track fragment, trun sizes).
  Bytes emptySamples = cat(video, fragment);
  {
    auto frags = readFragments(emptySamples);
    ASSERT_TRUE(frags);
    const TrackRun& run = frags->at(0).tracks.at(0).runs.at(0);
    // 0x200 means the run stores a size per sample. Without it the sizes would come from defaults
    // elsewhere, and the zeros set below would not be what a reader uses.
    ASSERT_TRUE(run.flags & 0x200);
    // The run's offset is the position of its trun box in the whole input, so the first box read
    // from there is that trun.
    BoxReader at(std::span<const uint8_t>(emptySamples).subspan(run.offset));
    auto trunBox = at.next();
    auto trun = readBox<TrackRunBox>(*trunBox);
    ASSERT_TRUE(trun);
    for (auto& e : trun->entries) e.size = 0;
    const Bytes rewritten = writeBox(*trun);
    // Overwriting in place works because only values changed: the flags and the entry count, and
    // so the box length, stay the same. A longer box would run over the bytes after it.
    std::copy(rewritten.begin(), rewritten.end(), emptySamples.begin() + run.offset);
  }
  const Bytes audio = fixtureSegment("aac_lc", 0);
  const Bytes noEntries = cat(ftyp("isom", 0), box("moov", {mvhd(1000, 0), trak(tkhd(3, 1, 0, 0, 0),
                                                                               mdhd(90000, 0, 0), "vide", stsd({}))}));
  struct Case {
    const char* name;
    Bytes data;
    const char* message;
  };
  // The rows go from the outermost missing part to the innermost: movie, video track, sample
  // description, sample. The last two share a message, so a first sample of size 0 counts the same
  // as none.
  const Case cases[] = {
      {"no movie", fragment, "No movie"},
      {"audio only", audio, "No track"},
      {"empty sample description", noEntries, "No sample description"},
      {"init without a fragment", video, "No sample"},
      {"empty first sample", emptySamples, "No sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = makePreviewMp4(c.data);
    ASSERT_FALSE(preview);
    // rfind with position 0 can match only at the very start, so this is a prefix test and the
    // rest of the message may vary.
    EXPECT_EQ(preview.error().message.rfind(c.message, 0), 0u) << preview.error().message;
  }
}

}  // namespace
}  // namespace mp4
