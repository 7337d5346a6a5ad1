/*
 * Checks how moof boxes are resolved into samples with absolute offsets, times, sizes and sync
 * flags. Fixture files are compared packet by packet with ffprobe as an independent reader.
 * Hand-built fragments then exercise the order in which values are looked up, trun before tfhd
 * before trex, and a table of damaged ones pins the error code and part of the message. Where an
 * offset depends on the size of its own moof, the test builds the fragment once to measure it and
 * again with the real offset.
 */
#include "mp4/fragment_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "mp4/tests/box_builder.h"
#include "mp4/tests/media_tools.h"

namespace mp4 {
namespace {

using namespace mp4::test;
namespace fs = std::filesystem;

// One packet as ffprobe prints it; pos is a byte offset in the probed file, so it compares
// directly with Sample::offset.
struct Packet {
  uint64_t pts = 0;
  uint64_t dts = 0;
  uint32_t size = 0;
  uint64_t pos = 0;
  bool key = false;
};

// ffprobe's view of the packets of a file: pts, dts, size, pos, flags.
std::vector<Packet> probePackets(const fs::path& file) {
  std::istringstream lines(test::runTool({"ffprobe", "-v", "error", "-show_entries", "packet=pts,dts,size,pos,flags",
                                          "-of", "csv=p=0", file.string()}));
  std::vector<Packet> packets;
  std::string line;
  while (std::getline(lines, line)) {
    Packet p;
    char flags[8] = {};
    // The %llu conversions need unsigned long long, which may be a different type from uint64_t,
    // so the values pass through locals.
    unsigned long long pts = 0, dts = 0, pos = 0;
    // A line without five readable fields, such as one with N/A for a time, is skipped; the
    // caller's comparison of counts then fails. The %7s leaves room for the terminator in flags.
    if (std::sscanf(line.c_str(), "%llu,%llu,%u,%llu,%7s", &pts, &dts, &p.size, &pos, flags) != 5) continue;
    p.pts = pts;
    p.dts = dts;
    p.pos = pos;
    p.key = flags[0] == 'K';
    packets.push_back(p);
  }
  return packets;
}

TEST(FragmentReader, FixtureSamplesAgreeWithFfprobe) {
  TempDir tmp;
  for (const char* name : {"h264_baseline", "h264_high", "hevc", "aac_lc", "ac3"}) {
    SCOPED_TRACE(name);
    const fs::path dir = fs::path(VEXA_FIXTURES_DIR) / name;
    Bytes data = readFile(dir / "init.mp4");
    // Segments are numbered from 0 without gaps, since the loop ends at the first missing file.
    // Appending them to the init segment gives the same bytes to the reader and to ffprobe.
    for (int i = 0; fs::exists(dir / ("seg-" + std::to_string(i) + ".m4s")); ++i) {
      const Bytes seg = readFile(dir / ("seg-" + std::to_string(i) + ".m4s"));
      data.insert(data.end(), seg.begin(), seg.end());
    }
    const fs::path joined = tmp.path() / (std::string(name) + ".mp4");
    // The temporary stream closes at the end of this statement, so the data is on file before
    // ffprobe opens it.
    std::ofstream(joined, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());

    auto fragments = readFragments(data);
    ASSERT_TRUE(fragments) << fragments.error().message;
    std::vector<Sample> samples;
    for (const Fragment& f : *fragments) {
      EXPECT_GT(f.mdatSize, 0u);
      for (const TrackFragment& t : f.tracks) {
        // With a single track, appending the samples fragment by fragment gives one sequence that
        // can be matched to ffprobe's by index.
        EXPECT_EQ(t.trackId, 1u);
        EXPECT_TRUE(t.hasDecodeTime);
        samples.insert(samples.end(), t.samples.begin(), t.samples.end());
      }
    }
    const std::vector<Packet> packets = probePackets(joined);
    // This must stop the test on a mismatch, because the loop below indexes both vectors with the
    // same i.
    ASSERT_EQ(samples.size(), packets.size());
    ASSERT_FALSE(samples.empty());
    for (size_t i = 0; i < samples.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(samples[i].decodeTime, packets[i].dts);
      EXPECT_EQ(samples[i].presentationTime(), packets[i].pts);
      EXPECT_EQ(samples[i].size, packets[i].size);
      EXPECT_EQ(samples[i].offset, packets[i].pos);
      EXPECT_EQ(samples[i].sync, packets[i].key);
    }
  }
}

// A fragment of one track: tfhd with the given flags and fields, tfdt, one trun.
Bytes traf(uint32_t trackId, uint32_t tfhdFlags, const Bytes& tfhdFields, const Bytes& trun, const Bytes& extra = {}) {
  // The extra box, such as a tfdt, goes between tfhd and trun; left empty, it adds no bytes.
  return box("traf", {box("tfhd", cat(fullBox(0, tfhdFlags), u32(trackId), tfhdFields)), extra, trun});
}
// The count is written as given and not checked against the fields, which lets the error cases
// claim more samples than they describe.
Bytes trun(uint8_t version, uint32_t flags, uint32_t count, const Bytes& fields) {
  return box("trun", cat(fullBox(version, flags), u32(count), fields));
}
Bytes tfdt(uint64_t t) { return box("tfdt", cat(fullBox(1, 0), u64(t))); }
Bytes moof(uint32_t sequence, std::initializer_list<Bytes> trafs) {
  return box("moof", cat(box("mfhd", cat(fullBox(0, 0), u32(sequence))), cat(trafs)));
}

TEST(FragmentReader, ResolvesDefaultsFlagsAndBaseOffsets) {
  // The values are track id, description index, duration, size and flags. Flag 0x10000 marks a
  // sample as non-sync, so track 1 defaults to non-sync and track 2 to sync.
  const std::vector<TrackExtends> trex = {{1, 1, 100, 10, 0x10000}, {2, 1, 1024, 7, 0}};
  // Track 1: default-base-is-moof, sizes and composition offsets per sample (version 1, signed),
  // first-sample flags; track 2: sizes from trex, data following track 1's data.
  auto build = [&](uint32_t dataOffset) {
    // The trun flags announce a data offset (0x1), first-sample flags (0x4), and a size (0x200)
    // and composition offset (0x800) per sample. The fields after the offset and the zero flags
    // are therefore the pairs 5/-200, 6/0 and 4/100. No durations are given, so each sample lasts
    // the 100 of trex.
    return moof(7, {traf(1, 0x20000, {},
                         trun(1, 0x1 | 0x4 | 0x200 | 0x800, 3,
                              cat(u32(dataOffset), u32(0), u32(5), u32(static_cast<uint32_t>(-200)), u32(6), u32(0),
                                  u32(4), u32(100))),
                         tfdt(5000)),
                    traf(2, 0, {}, trun(0, 0, 2, {}))});
  };
  // The offset takes four bytes whatever its value, so a moof built with 0 has the final size.
  const size_t moofSize = build(0).size();
  // With default-base-is-moof the offset counts from the start of the moof; 8 more bytes skip the
  // mdat header.
  const Bytes m = build(static_cast<uint32_t>(moofSize + 8));
  const Bytes payload(5 + 6 + 4 + 7 + 7, 0xAB);
  const Bytes data = cat(box("styp", text("msdh")), m, box("mdat", payload));
  // The styp takes 8 header bytes and 4 of text. With the moof away from 0, an offset relative to
  // it cannot pass for an absolute one.
  const uint64_t moofAt = 12;

  auto fragments = readFragments(data, trex);
  ASSERT_TRUE(fragments) << fragments.error().message;
  ASSERT_EQ(fragments->size(), 1u);
  const Fragment& f = fragments->at(0);
  EXPECT_EQ(f.sequenceNumber, 7u);
  EXPECT_EQ(f.moofOffset, moofAt);
  EXPECT_EQ(f.mdatOffset, moofAt + moofSize + 8);
  ASSERT_EQ(f.tracks.size(), 2u);
  const auto& a = f.tracks[0].samples;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].offset, moofAt + moofSize + 8);
  EXPECT_EQ(a[1].offset, a[0].offset + 5);
  EXPECT_EQ(a[2].offset, a[1].offset + 6);
  EXPECT_EQ(a[0].decodeTime, 5000u);
  // Two samples of 100 come before it, 5000 + 2 * 100; its composition offset of 100 then gives
  // 5300.
  EXPECT_EQ(a[2].decodeTime, 5200u);
  EXPECT_EQ(a[0].compositionOffset, -200);
  EXPECT_EQ(a[2].presentationTime(), 5300u);
  EXPECT_TRUE(a[0].sync);    // first-sample flags
  EXPECT_FALSE(a[1].sync);   // trex default: non-sync
  ASSERT_EQ(f.tracks[0].runs.size(), 1u);
  EXPECT_EQ(f.tracks[0].runs[0].sampleCount, 3u);
  EXPECT_EQ(f.tracks[0].runs[0].flags, 0x1u | 0x4 | 0x200 | 0x800);
  // The run's offset points at the trun box itself, whose type follows the 4-byte size.
  EXPECT_EQ(data.at(f.tracks[0].runs[0].offset + 4), 't');
  EXPECT_EQ(f.tracks[1].runs.at(0).firstSample, 0u);
  const auto& b = f.tracks[1].samples;
  ASSERT_EQ(b.size(), 2u);
  EXPECT_FALSE(f.tracks[1].hasDecodeTime);
  EXPECT_EQ(b[0].offset, a[2].offset + 4);  // no base given: after the previous track's data
  EXPECT_EQ(b[0].size, 7u);
  // Without a tfdt or an earlier fragment the track starts at 0, so the second sample comes one
  // trex duration later.
  EXPECT_EQ(b[1].decodeTime, 1024u);
  EXPECT_TRUE(b[1].sync);
}

TEST(FragmentReader, DecodeTimeContinuesWithoutTfdtAndTfhdOverridesTrex) {
  const std::vector<TrackExtends> trex = {{1, 1, 100, 10, 0}};
  const Bytes tfhdFields = cat(u64(0), u32(2), u32(50), u32(3), u32(0x10000));  // base, index, duration, size, flags
  // The tfhd flags announce all five optional fields: base offset, description index, duration,
  // size and sample flags. The trun has no offset of its own, so its data starts at the absolute
  // base, and two samples of 3 bytes fill the 6 bytes of mdat.
  auto frag = [&](uint64_t base) {
    return cat(moof(1, {box("traf", {box("tfhd", cat(fullBox(0, 0x1 | 0x2 | 0x8 | 0x10 | 0x20), u32(1), u64(base),
                                                     u32(2), u32(50), u32(3), u32(0x10000))),
                                     trun(0, 0, 2, {})})}),
               box("mdat", Bytes(6, 0)));
  };
  (void)tfhdFields;
  const size_t len = frag(0).size();
  // Each base is where that fragment's 6 payload bytes start: the end of the first fragment less
  // 6, then the end of the second less 6.
  const Bytes data = cat(frag(len - 6), frag(2 * len - 6));
  auto fragments = readFragments(data, trex);
  ASSERT_TRUE(fragments) << fragments.error().message;
  ASSERT_EQ(fragments->size(), 2u);
  const auto& second = fragments->at(1).tracks.at(0).samples;
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].decodeTime, 100u);  // 2 samples of 50 before
  EXPECT_EQ(second[0].duration, 50u);
  EXPECT_EQ(second[0].size, 3u);
  EXPECT_EQ(second[0].descriptionIndex, 2u);
  EXPECT_FALSE(second[0].sync);
  EXPECT_EQ(second[0].offset, 2 * len - 6);
}

TEST(FragmentReader, BadOffsetsAndCountsAreErrors) {
  const std::vector<TrackExtends> trex = {{1, 1, 100, 10, 0}};
  // The message is only a part of the expected text, but rewording that part in the reader breaks
  // the case.
  struct Case {
    const char* name;
    Bytes data;
    const char* message;
    ErrorCode code;
  };
  // Offsets count from the moof at 0, so 200 lies past the end and -100 before the start. A count
  // of 1000 needs 4000 bytes of sizes where the trun has 4. Samples of size 0 take no data, so
  // there the limit is kMaxImplicitSamplesPerRun, not the data. The short tfhd announces an 8-byte
  // base but has 4 bytes, and the cut moof declares 256 bytes but has 10.
  const Case cases[] = {
      {"sample past the end",
       cat(moof(1, {traf(1, 0x20000, {}, trun(0, 0x1 | 0x200, 2, cat(u32(200), u32(10), u32(10))))}),
           box("mdat", Bytes(20, 0))),
       "sample 0 (offset 200, size 10) runs past the end of the data", ErrorCode::Truncated},
      {"default-sized samples past the end",
       cat(moof(1, {traf(1, 0x20000, {}, trun(0, 0x1, 2, u32(200)))}), box("mdat", Bytes(20, 0))),
       "2 samples do not fit the data", ErrorCode::Truncated},
      {"offset before the data",
       cat(moof(1, {traf(1, 0x20000, {}, trun(0, 0x1, 1, u32(static_cast<uint32_t>(-100))))}), box("mdat", Bytes(20, 0))),
       "points before the data", ErrorCode::Corrupt},
      {"base offset outside the data",
       cat(moof(1, {traf(1, 0x1, u64(1ull << 62), trun(0, 0, 1, {}))}), box("mdat", Bytes(20, 0))),
       "lies outside the data", ErrorCode::Corrupt},
      {"count larger than the box", cat(moof(1, {traf(1, 0x20000, {}, trun(0, 0x200, 1000, u32(1)))})),
       "do not fit the box", ErrorCode::Corrupt},
      {"huge implicit count", cat(moof(1, {traf(1, 0x20000, {}, trun(0, 0, 0xFFFFFFFF, {}))})), "do not fit the data", ErrorCode::Truncated},
      {"huge count of empty samples",
       cat(moof(1, {traf(1, 0x20000 | 0x10, u32(0), trun(0, 0, kMaxImplicitSamplesPerRun + 1, {}))})),
       "do not fit the data", ErrorCode::Corrupt},
      {"traf without tfhd", cat(moof(1, {box("traf", {trun(0, 0, 1, {})})})), "no tfhd", ErrorCode::Corrupt},
      {"short tfhd", cat(moof(1, {box("traf", {box("tfhd", cat(fullBox(0, 0x1), u32(1), u32(0)))})})),
       "too short for its flags", ErrorCode::Corrupt},
      {"truncated moof", Bytes{0, 0, 1, 0, 'm', 'o', 'o', 'f', 0, 0}, "runs past its container", ErrorCode::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = readFragments(c.data, trex);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(c.message), std::string::npos) << result.error().message;
    // Samples past the end of the data are "needs more data", not damage.
    EXPECT_EQ(result.error().code, c.code) << result.error().message;
  }
}

}  // namespace
}  // namespace mp4
