/*
 * Checks the typed box descriptions by reading a box with readBox and writing it back with
 * writeBox, expecting identical bytes. Fixture files are walked recursively through a table from
 * box type to rewrite function, while boxes for encryption are filled in by hand and passed
 * through roundTrip. Further tests feed short or unsupported payloads and expect errors that name
 * the offset, and build nested containers with beginBox and endBox, whose sizes are known only
 * once the contents have been written.
 */
#include "mp4/boxes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "mp4/tests/box_builder.h"
#include "mp4/tests/media_tools.h"

namespace mp4 {
namespace {

using test::readFile;

namespace fs = std::filesystem;

// Reads a box through its description and writes it again.
template <typename B>
Result<Bytes> rewrite(const Box& box) {
  // A read failure is passed on as the error of the result, so the caller sees a single outcome
  // for both steps.
  auto read = readBox<B>(box);
  if (!read) return read.error();
  return writeBox(*read);
}

using Rewriter = std::function<Result<Bytes>(const Box&)>;

// Maps a box type to the rewrite instance for its description, which lets the tree walk choose a
// C++ type from a runtime value. A type without an entry here is passed over by expectRoundTrip,
// so a new description needs a row to be covered by the fixtures.
const std::map<uint32_t, Rewriter>& catalogue() {
  static const std::map<uint32_t, Rewriter> table = {
      {FileType::kType, rewrite<FileType>},
      {MovieHeader::kType, rewrite<MovieHeader>},
      {TrackExtends::kType, rewrite<TrackExtends>},
      {TrackHeader::kType, rewrite<TrackHeader>},
      {MediaHeader::kType, rewrite<MediaHeader>},
      {HandlerReference::kType, rewrite<HandlerReference>},
      {VideoMediaHeader::kType, rewrite<VideoMediaHeader>},
      {SoundMediaHeader::kType, rewrite<SoundMediaHeader>},
      {DataReference::kType, rewrite<DataReference>},
      {DataEntryUrl::kType, rewrite<DataEntryUrl>},
      {SampleDescription::kType, rewrite<SampleDescription>},
      {TimeToSample::kType, rewrite<TimeToSample>},
      {CompositionOffset::kType, rewrite<CompositionOffset>},
      {SampleToChunk::kType, rewrite<SampleToChunk>},
      {SampleSize::kType, rewrite<SampleSize>},
      {ChunkOffset::kType, rewrite<ChunkOffset>},
      {MovieFragmentHeader::kType, rewrite<MovieFragmentHeader>},
      {TrackFragmentHeader::kType, rewrite<TrackFragmentHeader>},
      {TrackFragmentDecodeTime::kType, rewrite<TrackFragmentDecodeTime>},
      {TrackRunBox::kType, rewrite<TrackRunBox>},
      {SegmentIndex::kType, rewrite<SegmentIndex>},
  };
  return table;
}

// Lists the boxes whose payload is walked as child boxes from its first byte. A box with fixed
// fields ahead of its children, such as stsd, must not be added: the walk would read those fields
// as a box header. It belongs in the catalogue instead.
bool isContainer(uint32_t type) {
  static const std::set<uint32_t> containers = {fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"),
                                                fourcc("dinf"), fourcc("stbl"), fourcc("mvex"), fourcc("moof"),
                                                fourcc("traf"), fourcc("edts")};
  return containers.count(type) != 0;
}

// Every catalogue box in the tree gives back its own bytes; `seen` collects their types.
void expectRoundTrip(BoxReader level, std::set<uint32_t>& seen) {
  while (auto box = level.next()) {
    if (isContainer(box->type)) {
      // A fatal assertion in the nested call leaves that call alone; the walk at this level goes
      // on, though the test is already marked as failed.
      expectRoundTrip(level.children(*box), seen);
      continue;
    }
    auto it = catalogue().find(box->type);
    // Boxes without a description, such as mdat, are skipped and do not reach `seen`.
    if (it == catalogue().end()) continue;
    SCOPED_TRACE(fourccPrintable(box->type));
    seen.insert(box->type);
    auto written = it->second(*box);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, Bytes(box->bytes.begin(), box->bytes.end()));
  }
  // The loop also ends on damage, so without this check a broken file would pass with part of its
  // boxes unread.
  ASSERT_FALSE(level.error()) << level.error().message;
}

TEST(Boxes, FixturesReadAndWriteToTheSameBytes) {
  std::set<uint32_t> seen;
  for (const char* name : {"h264_baseline", "h264_high", "hevc", "aac_lc", "ac3"}) {
    SCOPED_TRACE(name);
    const fs::path dir = fs::path(VEXA_FIXTURES_DIR) / name;
    for (const fs::path& file : {dir / "init.mp4", dir / "seg-0.m4s", dir / "seg-1.m4s"}) {
      const Bytes data = readFile(file);
      ASSERT_FALSE(data.empty()) << file;
      expectRoundTrip(BoxReader(data), seen);
    }
  }
  // The fixtures carry the boxes the readers and writers of this layer depend on.
  for (const char* type : {"ftyp", "mvhd", "tkhd", "mdhd", "hdlr", "trex", "stsd", "stts", "stsc", "stsz", "stco",
                           "vmhd", "smhd", "dref", "mfhd", "tfhd", "tfdt", "trun", "sidx"}) {
    // Packs the characters with the first in the top byte, so "ftyp" becomes 0x66747970. Going
    // through uint8_t keeps a signed char from spreading its sign bit over the other bytes.
    const uint32_t code = (uint32_t(uint8_t(type[0])) << 24) | (uint32_t(uint8_t(type[1])) << 16) |
                          (uint32_t(uint8_t(type[2])) << 8) | uint32_t(uint8_t(type[3]));
    // Since unknown boxes are skipped silently, this proves that the comparison really ran for
    // each listed type.
    EXPECT_TRUE(seen.count(code)) << type;
  }
}

// Writes, reads back and writes again: the bytes and the fields must survive.
template <typename B>
B roundTrip(const B& box) {
  // Comparing the second writing with the first finds fields that the reader drops, while the
  // returned box lets the caller compare single fields. The checks are EXPECT because the fatal
  // ASSERT macros cannot be used in a function that returns a value.
  const Bytes first = writeBox(box);
  BoxReader reader(first);
  auto header = reader.next();
  EXPECT_TRUE(header && header->type == B::kType && header->size() == first.size());
  auto back = readBox<B>(*header);
  EXPECT_TRUE(back) << back.error().message;
  // A default box keeps the caller going after a failed read; the failure has been recorded above.
  if (!back) return B{};
  EXPECT_EQ(writeBox(*back), first);
  return *back;
}

TEST(Boxes, EncryptionBoxesRoundTrip) {
  TrackEncryption cenc;
  cenc.kid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Header 8, version and flags 4, four single-byte fields, and the 16-byte key id: 32 bytes.
  EXPECT_EQ(writeBox(cenc).size(), 8u + 4 + 4 + 16);
  EXPECT_EQ(roundTrip(cenc).kid, cenc.kid);

  TrackEncryption cbcs;
  cbcs.version = 1;
  cbcs.cryptByteBlock = 1;
  cbcs.skipByteBlock = 9;
  // With no IV per sample, the constant IV has to be in the box itself.
  cbcs.perSampleIvSize = 0;
  cbcs.constantIv = Bytes(16, 0xA5);
  const Bytes cbcsBytes = writeBox(cbcs);
  // Byte 5 of the payload follows version, flags and one reserved byte. It holds the crypt count
  // in the high and the skip count in the low four bits: 1 and 9 give 0x19.
  EXPECT_EQ(cbcsBytes.at(8 + 5), 0x19);  // pattern byte
  const TrackEncryption cbcsBack = roundTrip(cbcs);
  EXPECT_EQ(cbcsBack.cryptByteBlock, 1);
  EXPECT_EQ(cbcsBack.skipByteBlock, 9);
  EXPECT_EQ(cbcsBack.constantIv, cbcs.constantIv);

  ProtectionSystemHeader pssh;
  pssh.version = 1;
  // The same id twice on purpose: the list must keep duplicates, so two entries are expected back.
  pssh.kids = {cenc.kid, cenc.kid};
  pssh.data = {9, 8, 7};
  EXPECT_EQ(roundTrip(pssh).kids.size(), 2u);

  SampleEncryption senc;
  senc.flags = SampleEncryption::kUseSubsamples;
  senc.ivSize = 16;
  // The clear count is a 16-bit field, so 70000 is reduced to 4464. The second sample has an empty
  // subsample table, which must survive as well.
  senc.entries = {{Bytes(16, 1), {{5, 32}, {70000 % 65536, 0}}}, {Bytes(16, 2), {}}};
  SampleEncryption sencBack = senc;  // carries the IV size into the read
  {
    const Bytes bytes = writeBox(senc);
    BoxReader reader(bytes);
    auto box = reader.next();
    // The box does not say how long its IVs are, so the reader starts from an object that holds
    // ivSize. Its old entries must be replaced rather than added to, hence the count of two below.
    auto back = readBox<SampleEncryption>(*box, sencBack);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->entries.size(), 2u);
    EXPECT_EQ(back->entries[0].subsamples.size(), 2u);
    EXPECT_EQ(back->entries[0].subsamples[0].protectedBytes, 32u);
    EXPECT_EQ(back->entries[1].iv, Bytes(16, 2));
    // IV 16, subsample count 2, and two subsamples of 2 + 4 bytes: 30 in total. The second entry
    // has no subsamples and takes 18; these are the two sizes given to saiz below.
    EXPECT_EQ(senc.entrySize(senc.entries[0]), 16u + 2 + 12);
    EXPECT_EQ(writeBox(*back), bytes);
  }

  SampleAuxInfoSizes saiz;
  saiz.sizes = {30, 18};
  EXPECT_EQ(roundTrip(saiz).sampleCount, 2u);
  SampleAuxInfoOffsets saio;
  saio.version = 1;
  // This offset does not fit in 32 bits, so it survives only with the 64-bit entries of version 1.
  saio.offsets = {1ull << 40};
  EXPECT_EQ(roundTrip(saio).offsets, saio.offsets);
  SchemeType schm;
  schm.schemeType = fourcc("cbcs");
  EXPECT_EQ(roundTrip(schm).schemeType, fourcc("cbcs"));
  EXPECT_EQ(roundTrip(OriginalFormat{fourcc("avc1")}).dataFormat, fourcc("avc1"));
}

TEST(Boxes, ShortPayloadsAndUnknownVersionsAreErrors) {
  using namespace mp4::test;
  struct Case {
    const char* name;
    Bytes data;
    std::function<Error(const Box&)> read;
    ErrorCode code;
  };
  // Turns a box type into a reader that returns just the error. The argument's value is unused; it
  // is there so that decltype can name the type.
  auto as = [](auto tag) {
    using B = decltype(tag);
    return [](const Box& box) { return readBox<B>(box).error(); };
  };
  // The counts are chosen to exceed the bytes present. The trun promises 1000 sizes and holds one;
  // the stsz count of 0x40000000 times 4 bytes is 2^32, which would wrap to 0 in 32-bit
  // arithmetic; the sidx promises two references of 12 bytes and holds one. Unknown versions have
  // to be reported as Unsupported, not as Corrupt.
  const Case cases[] = {
      {"tkhd cut inside the matrix", box("tkhd", cat(fullBox(0, 3), zeros(50))), as(TrackHeader{}), ErrorCode::Corrupt},
      {"tkhd version 2", box("tkhd", cat(fullBox(2, 3), zeros(80))), as(TrackHeader{}), ErrorCode::Unsupported},
      {"mdhd without language", box("mdhd", cat(fullBox(0, 0), zeros(16))), as(MediaHeader{}), ErrorCode::Corrupt},
      {"trun count beyond its box", box("trun", cat(fullBox(0, 0x200), u32(1000), u32(5))), as(TrackRunBox{}),
       ErrorCode::Corrupt},
      {"stsz table beyond its box", box("stsz", cat(fullBox(0, 0), u32(0), u32(0x40000000))), as(SampleSize{}),
       ErrorCode::Corrupt},
      {"pssh data beyond its box", box("pssh", cat(fullBox(0, 0), zeros(16), u32(100), zeros(4))),
       as(ProtectionSystemHeader{}), ErrorCode::Corrupt},
      {"sidx references beyond its box", box("sidx", cat(fullBox(0, 0), zeros(16), u32(2), zeros(12))),
       as(SegmentIndex{}), ErrorCode::Corrupt},
      {"sidx version 2", box("sidx", cat(fullBox(2, 0), zeros(28))), as(SegmentIndex{}), ErrorCode::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxReader reader(c.data);
    auto b = reader.next();
    ASSERT_TRUE(b);
    const Error e = c.read(*b);
    EXPECT_EQ(e.code, c.code) << e.message;
    // Each test box is the first in its data, so its error has to name offset 0.
    EXPECT_NE(e.message.find("at offset 0"), std::string::npos) << e.message;
  }
}

TEST(Boxes, ContainersGetTheirComputedSizes) {
  // One foreign byte in front shows that the box functions work from positions in the buffer and
  // do not assume that it starts empty.
  Bytes out = {0xEE};
  const size_t moov = beginBox(out, fourcc("moov"));
  appendBox(out, MovieHeader{});
  const size_t trak = beginBox(out, fourcc("trak"));
  // Boxes are closed from the inside out, and moov last, so that its size covers everything
  // appended: 8 + 108 + 8 = 124 bytes.
  endBox(out, trak);
  endBox(out, moov);
  BoxReader top(std::span<const uint8_t>(out).subspan(1));
  auto box = top.next();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), out.size() - 1);
  BoxReader kids = top.children(*box);
  auto mvhd = kids.next();
  ASSERT_TRUE(mvhd);
  EXPECT_EQ(mvhd->size(), 108u);  // version 0 movie header
  auto emptyTrak = kids.next();
  ASSERT_TRUE(emptyTrak);
  EXPECT_EQ(emptyTrak->size(), 8u);
  EXPECT_FALSE(kids.next());
  EXPECT_FALSE(kids.error());
}

}  // namespace
}  // namespace mp4
