/*
 * Encrypts fixture and synthetic segments with encryptCenc and checks the output from several
 * sides. ffmpeg decrypts it and the frame hashes are compared with those of the clear input;
 * readProtected parses it so that samples, IVs and auxiliary boxes can be checked against one
 * another; decryptCbcs undoes 'cbcs' without ffmpeg. 'cenc' builds choose part of their IVs at
 * random, so the tests that compare whole outputs set fixedIv. The remaining tests cover segment
 * indexes, parallel calls, init segments alone, refused input and subsample limits.
 */
#include "mp4/cenc.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "crypto/aes.h"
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

const Key16 kKid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const Key16 kKey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
// The same bytes as kKey in the form ffmpeg takes on its command line; the two must be changed
// together.
const char* kKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
const Key16 kIv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Leaves fixedIv unset. Under 'cbcs' the iv given here becomes the constant IV in tenc, while
// 'cenc' builds still differ from one another.
CencParams params(CencScheme scheme) {
  CencParams p;
  p.scheme = scheme;
  p.kid = kKid;
  p.key = kKey;
  p.iv = kIv;
  return p;
}

// The first two top-level boxes (the init segment) and the rest (the media segment).
std::pair<Bytes, Bytes> splitInit(const Bytes& data) {
  BoxReader top(data);
  top.next();
  auto b = top.next();
  // The cut is the end of the second box. With fewer than two boxes it is 0, so the init part is
  // empty and all the data counts as media.
  const size_t cut = b ? b->offset + b->size() : 0;
  return {Bytes(data.begin(), data.begin() + cut), Bytes(data.begin() + cut, data.end())};
}

// Looks for a child of the given type behind `skip` bytes of fixed fields. The reader spans the
// whole data and the parent carries its absolute offset, so the child's offset is absolute too.
std::optional<Box> child(std::span<const uint8_t> data, const Box& parent, uint32_t type, size_t skip = 0) {
  BoxReader top(data);
  return top.children(parent, skip).find(type);
}

// What readProtected finds in an encrypted segment. The vectors for senc, saiz, saio and entry
// offsets run in parallel: index k stands for the k-th protected track fragment, which holds as
// long as each of these has one box of each kind.
struct Protected {
  InitSegment init;
  std::vector<Fragment> fragments;
  std::vector<SampleEncryption> senc;  // one per protected traf, in order
  std::vector<SampleAuxInfoSizes> saiz;
  std::vector<SampleAuxInfoOffsets> saio;
  std::vector<uint64_t> sencEntryOffsets;  // absolute offset of each senc's first entry
};

// Reads an encrypted segment back through our own reader.
Protected readProtected(const Bytes& data) {
  Protected p;
  p.init = parseInitSegment(data);
  EXPECT_FALSE(p.init.damage) << p.init.damage.message;
  // The trex defaults from the movie fill in what the fragments leave out; without a movie the
  // list is empty.
  auto frags = readFragments(data, p.init.movie ? p.init.movie->trackExtends : std::vector<TrackExtends>{});
  EXPECT_TRUE(frags) << frags.error().message;
  if (!frags) return p;
  p.fragments = *frags;
  // Takes the first entry of the first track as the source of protection info, so the input must
  // have a protected track there.
  const ProtectionInfo& info = *p.init.movie->tracks.at(0).sampleEntries.at(0).protection;
  BoxReader top(data);
  while (auto moof = top.next()) {
    if (moof->type != fourcc("moof")) continue;
    BoxReader level = top.children(*moof);
    while (auto traf = level.next()) {
      if (traf->type != fourcc("traf")) continue;
      BoxReader parts = level.children(*traf);
      while (auto part = parts.next()) {
        if (part->type == SampleEncryption::kType) {
          SampleEncryption into;
          // senc does not store the length of its IVs. It comes from tenc: 16 under 'cenc' and 0
          // under 'cbcs', and with a wrong value the entries would be read at the wrong places.
          into.ivSize = info.defaultPerSampleIvSize;
          auto senc = readBox<SampleEncryption>(*part, into);
          EXPECT_TRUE(senc) << senc.error().message;
          if (senc) p.senc.push_back(*senc);
          // The first entry follows the box header of 8 bytes, version and flags of 4, and the
          // sample count of 4.
          p.sencEntryOffsets.push_back(part->offset + 16);
        } else if (part->type == SampleAuxInfoSizes::kType) {
          p.saiz.push_back(*readBox<SampleAuxInfoSizes>(*part));
        } else if (part->type == SampleAuxInfoOffsets::kType) {
          auto saio = readBox<SampleAuxInfoOffsets>(*part);
          saio->offsets.at(0) += moof->offset;  // relative to the moof (default-base-is-moof)
          p.saio.push_back(*saio);
        }
      }
    }
  }
  return p;
}

// Flattens the samples in fragment order, then track order. With one track per fragment this is
// also the order of the senc entries, which is what lets callers pair the two by index.
std::vector<Sample> allSamples(const std::vector<Fragment>& fragments) {
  std::vector<Sample> out;
  for (const Fragment& f : fragments)
    for (const TrackFragment& t : f.tracks) out.insert(out.end(), t.samples.begin(), t.samples.end());
  return out;
}

// Test-only 'cbcs' decryptor: the constant IV from tenc, the subsamples from senc, the
// pattern from tenc; CBC restarts at every subsample.
Bytes decryptCbcs(const Bytes& data, const Protected& p, const TrackEncryption& tenc) {
  // Works on a copy, so everything outside the protected blocks stays as it was in the input.
  Bytes out = data;
  // With `true` the cipher runs in the decrypting direction, so the encryptBlocks call below
  // restores the clear bytes.
  crypto::Aes128Cbc cbc(kKey, true);
  Key16 iv{};
  std::copy(tenc.constantIv.begin(), tenc.constantIv.end(), iv.begin());
  const std::vector<Sample> samples = allSamples(p.fragments);
  // Runs on across the senc boxes, because the samples of all fragments are in one list.
  size_t index = 0;
  for (const SampleEncryption& senc : p.senc) {
    for (const SampleEncryption::Entry& e : senc.entries) {
      const Sample& s = samples.at(index++);
      std::vector<SampleEncryption::Subsample> ranges = e.subsamples;
      // An entry without subsamples, as for audio, means that the whole sample is protected.
      if (ranges.empty()) ranges.push_back({0, s.size});
      size_t pos = s.offset;
      for (const auto& r : ranges) {
        pos += r.clearBytes;
        cbc.start(iv);
        // A pattern of 1 and 9 gives a stride of 10 blocks. A stride of 0 means no pattern, and
        // then the loop takes the blocks one after another.
        const size_t stride = tenc.cryptByteBlock + tenc.skipByteBlock;
        // A last piece shorter than 16 bytes is left alone, since it was not encrypted. For 400
        // protected bytes, or 25 blocks, and a pattern of 1 and 9, blocks 0, 10 and 20 are
        // decrypted; block 30 would lie past the end.
        for (size_t block = 0; (block + 1) * 16 <= r.protectedBytes; block += stride == 0 ? 1 : stride) {
          // The crypt run is cut at the last whole block when the range ends within it.
          const size_t n = stride == 0 ? 1 : std::min<size_t>(tenc.cryptByteBlock, r.protectedBytes / 16 - block);
          cbc.encryptBlocks(std::span(out).subspan(pos + block * 16, n * 16));
        }
        pos += r.protectedBytes;
      }
    }
  }
  EXPECT_TRUE(cbc.ok());
  return out;
}

// `video` decides whether subsamples are expected, and `hevc` how long a NAL header is and where
// its type bits lie.
struct FixtureCase {
  const char* name;
  bool video;
  bool hevc;
};
const FixtureCase kFixtures[] = {
    {"h264_high", true, false}, {"h264_baseline", true, false}, {"hevc", true, true}, {"aac_lc", false, false}};

// One fixture under one scheme ('cbcs' is not written for HEVC).
struct SchemeCase {
  CencScheme scheme;
  FixtureCase fixture;
};
// Four fixtures under two schemes, less HEVC under 'cbcs', give seven cases.
std::vector<SchemeCase> schemeCases() {
  std::vector<SchemeCase> out;
  for (CencScheme scheme : {CencScheme::Cenc, CencScheme::Cbcs})
    for (const FixtureCase& c : kFixtures)
      if (!(scheme == CencScheme::Cbcs && c.hevc)) out.push_back({scheme, c});
  return out;
}
// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique;
// fixture plus scheme gives for example "h264_high_cbcs".
std::string schemeCaseName(const ::testing::TestParamInfo<SchemeCase>& info) {
  return std::string(info.param.fixture.name) + (info.param.scheme == CencScheme::Cbcs ? "_cbcs" : "_cenc");
}
// GoogleTest finds this overload by its argument type and uses it in messages in place of a dump
// of the object's bytes.
void PrintTo(const SchemeCase& c, std::ostream* os) {
  *os << c.fixture.name << (c.scheme == CencScheme::Cbcs ? " cbcs" : " cenc");
}

// ffmpeg's mov demuxer decrypts both schemes ('cenc' and 'cbcs') with -decryption_key.
class CencInFfmpeg : public ::testing::TestWithParam<SchemeCase> {
 protected:
  // As players get it: an init segment built alone (zero key) and the media part of the
  // build of the first segment, cut behind its first two boxes.
  Bytes playerView(const Bytes& clear, const Bytes& encrypted) {
    CencParams initOnly = params(GetParam().scheme);
    // An init segment holds no media and so nothing that depends on the key. The zero key here
    // checks that such a build still fits fragments encrypted with the real one.
    initOnly.key = Key16{};
    auto init = encryptCenc(initOnly, 1, splitInit(clear).first);
    EXPECT_TRUE(init) << init.error().message;
    if (!init) return {};
    Bytes joined = *init;
    const Bytes media = splitInit(encrypted).second;
    joined.insert(joined.end(), media.begin(), media.end());
    return joined;
  }

  TempDir tmp;
};

TEST_P(CencInFfmpeg, ASegmentDecryptsToTheClearFrames) {
  const SchemeCase& c = GetParam();
  const Bytes clear = fixtureSegment(c.fixture.name, 1);
  auto enc = encryptCenc(params(c.scheme), 1, clear);
  ASSERT_TRUE(enc) << enc.error().message;
  test::writeFile(tmp.path() / "clear.mp4", clear);
  test::writeFile(tmp.path() / "enc.mp4", *enc);
  const auto expected = frameHashes(tmp.path() / "clear.mp4");
  // Guards the comparisons below: two empty hash lists would be equal and prove nothing.
  ASSERT_GT(expected.size(), 10u);
  EXPECT_EQ(frameHashes(tmp.path() / "enc.mp4", {"-decryption_key", kKeyHex}), expected);
  // With a wrong key the frames must differ. Otherwise output that was left clear would pass the
  // check above.
  EXPECT_NE(frameHashes(tmp.path() / "enc.mp4", {"-decryption_key", "00000000000000000000000000000000"}), expected);

  const Bytes joined = playerView(clear, *enc);
  ASSERT_FALSE(joined.empty());
  test::writeFile(tmp.path() / "joined.mp4", joined);
  EXPECT_EQ(frameHashes(tmp.path() / "joined.mp4", {"-decryption_key", kKeyHex}), expected);
}

// The next segments after the first, as a player appends them. From a file, ffmpeg trusts
// the segment indexes to tell whether its fragment list reaches the end; when they do not
// it reads the next moof ahead, and (5.1) then looks the samples up in the encryption info
// of the fragment it read last. With two segments and indexes that count the rebuilt boxes
// it reads each moof in turn; from a source it cannot seek in it always does, so any
// number of segments decrypts.
TEST_P(CencInFfmpeg, TheNextSegmentsDecryptAsAPlayerAppendsThem) {
  const SchemeCase& c = GetParam();
  const Bytes clear = fixtureSegment(c.fixture.name, 1);
  auto enc = encryptCenc(params(c.scheme), 1, clear);
  ASSERT_TRUE(enc) << enc.error().message;
  Bytes joined = playerView(clear, *enc);
  ASSERT_FALSE(joined.empty());
  // Grows along with joined, so after each step both files hold the same segments, one clear and
  // one encrypted.
  Bytes clearAll = clear;
  size_t framesBefore = 0;  // of the clear segments so far
  {
    test::writeFile(tmp.path() / "clear.mp4", clear);
    framesBefore = frameHashes(tmp.path() / "clear.mp4").size();
    ASSERT_GT(framesBefore, 10u);
  }
  for (int next : {2, 3}) {
    SCOPED_TRACE("segment " + std::to_string(next));
    const Bytes seg =
        test::readFile(test::fs::path(VEXA_FIXTURES_DIR) / c.fixture.name / ("seg-" + std::to_string(next) + ".m4s"));
    // A fixture may have fewer segments; a missing file reads as empty and ends the loop.
    if (seg.empty()) break;
    // Each later segment is encrypted in a call of its own together with the init segment, and
    // then only its media part is appended. The init segment already in joined therefore has to
    // serve fragments from separate builds.
    auto built = encryptCenc(params(c.scheme), 1, fixtureSegment(c.fixture.name, next));
    ASSERT_TRUE(built) << built.error().message;
    const Bytes part = splitInit(*built).second;
    joined.insert(joined.end(), part.begin(), part.end());
    clearAll.insert(clearAll.end(), seg.begin(), seg.end());
    test::writeFile(tmp.path() / "joined.mp4", joined);
    test::writeFile(tmp.path() / "clear.mp4", clearAll);
    const auto all = frameHashes(tmp.path() / "clear.mp4");
    // The frame count must rise with each segment, or the comparison would not show that the new
    // one was decoded.
    ASSERT_GT(all.size(), framesBefore);
    framesBefore = all.size();
    if (next == 2) {
      EXPECT_EQ(frameHashes(tmp.path() / "joined.mp4", {"-decryption_key", kKeyHex}), all);
    }
    EXPECT_EQ(frameHashes(tmp.path() / "joined.mp4", {"-seekable", "0", "-decryption_key", kKeyHex}), all);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CencInFfmpeg, ::testing::ValuesIn(schemeCases()), schemeCaseName);

TEST(Cenc, SegmentsReadBackWithTheSameSamplesAndConsistentBoxes) {
  for (CencScheme scheme : {CencScheme::Cenc, CencScheme::Cbcs}) {
    for (const FixtureCase& c : kFixtures) {
      if (scheme == CencScheme::Cbcs && c.hevc) continue;
      SCOPED_TRACE(std::string(c.name) + (scheme == CencScheme::Cbcs ? " cbcs" : " cenc"));
      // Two fragments: IVs and offsets must carry on across moofs.
      Bytes clear = fixtureSegment(c.name, 1);
      const Bytes next = test::readFile(test::fs::path(VEXA_FIXTURES_DIR) / c.name / "seg-2.m4s");
      clear.insert(clear.end(), next.begin(), next.end());
      auto enc = encryptCenc(params(scheme), 1, clear);
      ASSERT_TRUE(enc) << enc.error().message;
      const Protected p = readProtected(*enc);
      ASSERT_TRUE(p.init.movie);

      // The sample entry: encv/enca, its original children, and sinf last.
      const SampleEntry& entry = p.init.movie->tracks.at(0).sampleEntries.at(0);
      const InitSegment clearInit = parseInitSegment(clear);
      const SampleEntry& clearEntry = clearInit.movie->tracks.at(0).sampleEntries.at(0);
      EXPECT_EQ(entry.format, c.video ? fourcc("encv") : fourcc("enca"));
      ASSERT_TRUE(entry.protection);
      EXPECT_EQ(entry.protection->originalFormat, clearEntry.format);
      EXPECT_EQ(entry.protection->schemeType, scheme == CencScheme::Cbcs ? fourcc("cbcs") : fourcc("cenc"));
      EXPECT_EQ(entry.protection->defaultKid, kKid);
      EXPECT_EQ(entry.protection->defaultPerSampleIvSize, scheme == CencScheme::Cbcs ? 0 : 16);
      EXPECT_EQ(entry.avc.has_value(), clearEntry.avc.has_value());
      // Compares the two entries from behind their 8-byte headers, because size and type do
      // change. The range ends at the old entry's length, since sinf is added after the original
      // children.
      EXPECT_EQ(Bytes(enc->begin() + entry.offset + 8, enc->begin() + entry.offset + clearEntry.size),
                Bytes(clear.begin() + clearEntry.offset + 8, clear.begin() + clearEntry.offset + clearEntry.size));
      BoxReader top(*enc);
      auto ftyp = top.next();
      ASSERT_TRUE(ftyp && ftyp->type == fourcc("ftyp"));
      const auto brands = readBox<FileType>(*ftyp)->compatibleBrands;
      // Counted rather than searched for, so adding the brand a second time would fail as well.
      EXPECT_EQ(std::count(brands.begin(), brands.end(), fourcc("iso6")), 1);

      // sinf is the entry's last child; tenc as written, read back through the init reader.
      BoxReader entryLevel(std::span<const uint8_t>(*enc).subspan(entry.offset, entry.size), entry.offset);
      // 78 and 28 are the lengths of the fixed fields in visual and audio sample entries; the
      // children begin behind them.
      auto sinf = child(*enc, *entryLevel.next(), fourcc("sinf"), c.video ? 78 : 28);
      ASSERT_TRUE(sinf);
      EXPECT_EQ(sinf->offset + sinf->size(), entry.offset + entry.size);
      const std::optional<TrackEncryption>& tenc = entry.protection->trackEncryption;
      ASSERT_TRUE(tenc);
      if (scheme == CencScheme::Cbcs) {
        EXPECT_EQ(tenc->version, 1);
        // Video uses the pattern of 1 and 9 blocks. For audio both counts are 0, which means that
        // each whole block is encrypted.
        EXPECT_EQ(tenc->cryptByteBlock, c.video ? 1 : 0);
        EXPECT_EQ(tenc->skipByteBlock, c.video ? 9 : 0);
        EXPECT_EQ(tenc->constantIv, Bytes(kIv.begin(), kIv.end()));
      } else {
        EXPECT_EQ(tenc->version, 0);
        EXPECT_EQ(tenc->perSampleIvSize, 16);
      }

      // Same samples: times, sizes, flags; trun offsets lead into the new mdat.
      const std::vector<Sample> before = allSamples(*readFragments(clear));
      const std::vector<Sample> after = allSamples(p.fragments);
      ASSERT_EQ(after.size(), before.size());
      // Offsets are left out of this comparison, because the added boxes move the media; the next
      // loop checks them against the new mdat.
      for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].decodeTime, before[i].decodeTime);
        EXPECT_EQ(after[i].size, before[i].size);
        EXPECT_EQ(after[i].compositionOffset, before[i].compositionOffset);
        EXPECT_EQ(after[i].sync, before[i].sync);
      }
      ASSERT_EQ(p.fragments.size(), 2u);
      for (const Fragment& f : p.fragments) {
        const TrackFragment& t = f.tracks.at(0);
        // The first sample starts the mdat payload and the last one ends it, so a data offset that
        // ignored the growth of the moof would show up here.
        EXPECT_EQ(t.samples.front().offset, f.mdatOffset);
        EXPECT_EQ(t.samples.back().offset + t.samples.back().size, f.mdatOffset + f.mdatSize);
      }

      // saiz, saio and senc agree with one another.
      ASSERT_EQ(p.senc.size(), 2u);
      ASSERT_EQ(p.saiz.size(), 2u);
      ASSERT_EQ(p.saio.size(), 2u);
      size_t sampleIndex = 0;
      // The counter value the next sample must start with. It is declared outside the loop over
      // the fragments because counting goes on from one moof to the next.
      uint64_t expectLow = 0;
      Bytes high;
      for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(p.saio[k].offsets.at(0), p.sencEntryOffsets[k]);
        const SampleEncryption& senc = p.senc[k];
        ASSERT_EQ(senc.entries.size(), p.fragments[k].tracks[0].samples.size());
        const bool subsamples = c.video;
        EXPECT_EQ((senc.flags & SampleEncryption::kUseSubsamples) != 0, subsamples);
        if (subsamples) {
          ASSERT_EQ(p.saiz[k].sizes.size(), senc.entries.size());
        } else {
          // Without subsamples the auxiliary info of each sample is just its IV, so one default
          // size serves: 16 bytes, or 0 when the IV is constant.
          EXPECT_EQ(p.saiz[k].defaultSize, scheme == CencScheme::Cbcs ? 0 : 16);
        }
        for (size_t i = 0; i < senc.entries.size(); ++i, ++sampleIndex) {
          const auto& e = senc.entries[i];
          if (subsamples) {
            EXPECT_EQ(p.saiz[k].sizes[i], senc.entrySize(e));
          }
          uint64_t covered = 0;
          uint64_t protectedBytes = 0;
          for (const auto& s : e.subsamples) {
            covered += s.clearBytes + s.protectedBytes;
            protectedBytes += s.protectedBytes;
            if (scheme == CencScheme::Cenc) {
            // Protected ranges are whole AES blocks under 'cenc', so the counter mode key stream
            // never has to resume in the middle of a block between two subsamples.
            EXPECT_EQ(s.protectedBytes % 16, 0u);
          }
          }
          if (subsamples) {
            // The ranges must account for the sample to the last byte, since a reader steps
            // through it by these counts alone.
            EXPECT_EQ(covered, after[sampleIndex].size);
          }
          // Without a subsample table the whole sample counts as protected.
          if (!subsamples) protectedBytes = after[sampleIndex].size;
          if (scheme == CencScheme::Cenc) {
            // One random high half per build; the low half counts the blocks used.
            ASSERT_EQ(e.iv.size(), 16u);
            // Taken from the first sample of the build; later samples, including those of the
            // second fragment, must repeat it.
            if (high.empty()) high.assign(e.iv.begin(), e.iv.begin() + 8);
            EXPECT_EQ(Bytes(e.iv.begin(), e.iv.begin() + 8), high);
            uint64_t low = 0;
            for (int b = 8; b < 16; ++b) low = (low << 8) | e.iv[b];
            EXPECT_EQ(low, expectLow);
            // A partial block uses up a whole counter value, hence the rounding up: 96 bytes
            // advance it by 6, and 100 bytes by 7. Rounding down would let the next sample reuse a
            // key stream block.
            expectLow += (protectedBytes + 15) / 16;
          } else {
            EXPECT_TRUE(e.iv.empty());
          }
        }
      }

      // What must stay clear does; 'cbcs' decrypts with the test decryptor.
      if (c.video) {
        // The NAL header is 2 bytes in HEVC and 1 in AVC. It must stay readable along with the
        // 4-byte length in front of it.
        const unsigned header = c.hevc ? 2 : 1;
        for (size_t i = 0; i < after.size(); ++i) {
          size_t pos = 0;
          const uint8_t* a = enc->data() + after[i].offset;
          const uint8_t* b = clear.data() + before[i].offset;
          while (pos + 4 <= after[i].size) {
            // The lengths are read from the clear copy, so the walk keeps its place even if the
            // encrypted side is damaged.
            const uint32_t len = (uint32_t{b[pos]} << 24) | (b[pos + 1] << 16) | (b[pos + 2] << 8) | b[pos + 3];
            // Stops before the comparisons below would read past the sample.
            ASSERT_LE(pos + 4 + len, after[i].size);
            EXPECT_TRUE(std::equal(a + pos, a + pos + 4 + header, b + pos)) << "sample " << i;
            // HEVC keeps the type in bits 1 to 6 of the first byte, so 0x26 is type 19; AVC keeps
            // it in the low five bits, so 0x65 is type 5.
            const unsigned type = c.hevc ? (b[pos + 4] >> 1) & 0x3F : b[pos + 4] & 0x1F;
            // Coded slices are types 0 to 31 in HEVC and 1 to 5 in AVC. Other units, such as
            // parameter sets, must be clear over their whole length.
            const bool vcl = c.hevc ? type < 32 : type >= 1 && type <= 5;
            if (!vcl) {
              EXPECT_TRUE(std::equal(a + pos, a + pos + 4 + len, b + pos)) << "non-VCL type " << type;
            }
            pos += 4 + len;
          }
        }
      }
      if (scheme == CencScheme::Cbcs) {
        const Bytes decrypted = decryptCbcs(*enc, p, *tenc);
        for (size_t i = 0; i < after.size(); ++i) {
          // Compares sample by sample, each side at its own offset, because the boxes around the
          // media differ in size.
          ASSERT_TRUE(std::equal(decrypted.begin() + after[i].offset, decrypted.begin() + after[i].offset + after[i].size,
                                 clear.begin() + before[i].offset))
              << "sample " << i;
        }
      }
    }
  }
}

// The bytes from `at` (a moof) up to the next moof, styp or sidx, or the end: one subsegment.
uint64_t subsegmentSize(const Bytes& data, uint64_t at) {
  // Walks the top-level boxes and starts looking for the end only after the box at `at` has been
  // met. Boxes of other types behind it, such as mdat, count towards the subsegment. If no box
  // starts at `at`, the check below fails.
  BoxReader top(data);
  uint64_t end = data.size();
  bool inside = false;
  while (auto b = top.next()) {
    if (b->offset == at) {
      EXPECT_EQ(b->type, fourcc("moof")) << "at " << at;
      inside = true;
    } else if (inside && (b->type == fourcc("moof") || b->type == fourcc("styp") || b->type == SegmentIndex::kType)) {
      end = b->offset;
      break;
    }
  }
  EXPECT_TRUE(inside) << "no box at " << at;
  return end - at;
}

std::vector<std::pair<Box, SegmentIndex>> segmentIndexes(const Bytes& data) {
  std::vector<std::pair<Box, SegmentIndex>> out;
  BoxReader top(data);
  while (auto b = top.next()) {
    if (b->type != SegmentIndex::kType) continue;
    auto sidx = readBox<SegmentIndex>(*b);
    EXPECT_TRUE(sidx) << sidx.error().message;
    if (sidx) out.emplace_back(*b, *sidx);
  }
  return out;
}

// The moof and mdat pairs grow; the segment indexes in front of them count the new sizes.
TEST(Cenc, SegmentIndexesCountTheRebuiltFragments) {
  using namespace mp4::test;
  const std::string dir = std::string(VEXA_FIXTURES_DIR) + "/h264_high/";
  const Bytes init = readFile(dir + "init.mp4");
  const Bytes seg1 = readFile(dir + "seg-1.m4s"), seg2 = readFile(dir + "seg-2.m4s");
  // The moof and mdat of a segment, without its styp and sidx.
  auto fragmentOf = [](const Bytes& seg) {
    // Takes everything from the first moof to the end of the segment, so other boxes behind it
    // would be included.
    BoxReader top(seg);
    while (auto b = top.next())
      if (b->type == fourcc("moof")) return Bytes(seg.begin() + static_cast<std::ptrdiff_t>(b->offset), seg.end());
    return Bytes{};
  };
  const Bytes f1 = fragmentOf(seg1), f2 = fragmentOf(seg2);
  // One index of version 1 over both fragments, 16 bytes before the first.
  const Bytes twoRefs = box("sidx", cat(fullBox(1, 0), u32(1), u32(12800), u64(12800), u64(16), u16(0), u16(2),
                                        u32(static_cast<uint32_t>(f1.size())), u32(12800), u32(0x90000000),
                                        u32(static_cast<uint32_t>(f2.size())), u32(12800), u32(0x90000000)));
  // An index whose reference ends inside the mdat: its one reference is its last 12 bytes.
  Bytes offByOne = seg1;
  {
    BoxReader top(seg1);
    auto b = top.next();
    while (b && b->type != SegmentIndex::kType) b = top.next();
    ASSERT_TRUE(b);
    // Flipping the lowest bit moves the end by exactly one byte, for example from 1000 to 1001 or
    // from 1001 to 1000, so the index no longer ends on a box boundary.
    offByOne.at(b->offset + b->size() - 12 + 3) ^= 1;  // the low byte of the referenced size
  }

  struct Case {
    const char* name;
    Bytes input;
    bool followed;  // the index can be followed through the input's boxes
  };
  // In the second case the free box is 8 + 8 = 16 bytes long, which is the first offset that
  // twoRefs declares; without it the first reference would not start at a moof.
  const Case cases[] = {
      {"an index in front of each segment", cat(init, seg1, seg2), true},
      {"one index over two fragments behind a free box", cat(init, twoRefs, box("free", zeros(8)), f1, f2), true},
      {"an index that ends inside a box", cat(init, offByOne), false},
  };
  for (CencScheme scheme : {CencScheme::Cenc, CencScheme::Cbcs}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (scheme == CencScheme::Cbcs ? " cbcs" : " cenc"));
      auto enc = encryptCenc(params(scheme), 1, c.input);
      ASSERT_TRUE(enc) << enc.error().message;
      const auto before = segmentIndexes(c.input);
      const auto after = segmentIndexes(*enc);
      ASSERT_EQ(after.size(), before.size());
      ASSERT_FALSE(after.empty());
      for (size_t i = 0; i < after.size(); ++i) {
        const auto& [box, sidx] = after[i];
        const SegmentIndex& was = before[i].second;
        // An index that does not match the boxes has no new sizes that could be derived, so it
        // must come through byte for byte.
        if (!c.followed) {
          EXPECT_EQ(Bytes(box.bytes.begin(), box.bytes.end()), Bytes(before[i].first.bytes.begin(), before[i].first.bytes.end()));
          continue;
        }
        EXPECT_EQ(sidx.earliestPresentationTime, was.earliestPresentationTime);
        EXPECT_EQ(sidx.firstOffset, was.firstOffset);
        ASSERT_EQ(sidx.references.size(), was.references.size());
        // References are measured from the end of the index box plus its first offset.
        uint64_t at = box.offset + box.size() + sidx.firstOffset;
        for (size_t r = 0; r < sidx.references.size(); ++r) {
          EXPECT_EQ(sidx.references[r].duration, was.references[r].duration);
          EXPECT_EQ(sidx.references[r].sap, was.references[r].sap);
          EXPECT_GT(sidx.references[r].size, was.references[r].size);  // saiz, saio and senc were added
          EXPECT_EQ(sidx.references[r].size, subsegmentSize(*enc, at)) << "reference " << r;
          // The next reference starts where this one ends, so a wrong size also makes the check of
          // the one after it land on the wrong box.
          at += sidx.references[r].size;
        }
      }
    }
  }
}

TEST(Cenc, IvsNeverRepeatAcrossBuildsUnderOneKey) {
  const Bytes clear = fixtureSegment("aac_lc", 1);
  std::set<Bytes> ivs;
  size_t total = 0;
  // The parameters are the same in each round and fixedIv is unset, so IVs can differ between
  // builds only through what encryptCenc picks itself.
  for (int build = 0; build < 4; ++build) {
    auto enc = encryptCenc(params(CencScheme::Cenc), 1, clear);
    ASSERT_TRUE(enc);
    for (const auto& senc : readProtected(*enc).senc) {
      for (const auto& e : senc.entries) {
        ivs.insert(e.iv);
        ++total;
      }
    }
  }
  // The set drops duplicates, so equal counts mean that no IV came up twice within a build or
  // between builds.
  EXPECT_EQ(ivs.size(), total);
  // A fixed IV gives the same bytes each time.
  CencParams fixed = params(CencScheme::Cenc);
  fixed.fixedIv = kIv;
  EXPECT_EQ(*encryptCenc(fixed, 1, clear), *encryptCenc(fixed, 1, clear));
}

// Calls share nothing: builds on several threads at once give what one thread gives.
TEST(Cenc, ParallelBuildsEqualSequentialOnes) {
  const Bytes video = fixtureSegment("h264_high", 1);
  const Bytes audio = fixtureSegment("aac_lc", 1);
  CencParams fixed = params(CencScheme::Cenc);
  // Without a fixed IV, two 'cenc' builds would differ by chance and could not be compared. 'cbcs'
  // needs none here, as its IV is the constant one in the parameters.
  fixed.fixedIv = kIv;
  const CencParams cbcs = params(CencScheme::Cbcs);
  // The order matters: index 0 is 'cenc' video, 1 is 'cbcs' video and 2 is 'cenc' audio, and the
  // choice by k in the threads must match it.
  const Bytes expected[] = {*encryptCenc(fixed, 1, video), *encryptCenc(cbcs, 1, video), *encryptCenc(fixed, 1, audio)};
  std::vector<std::thread> threads;
  // One element per thread, so no two threads write to the same object. A vector<bool> would pack
  // them into shared words and make this a data race.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Starting from t shifts the sequence, so different kinds of builds run next to each
        // other.
        const int k = (t + i) % 3;
        auto out = encryptCenc(k == 1 ? cbcs : fixed, 1, k == 2 ? audio : video);
        if (!out || *out != expected[k]) ++mismatches[t];
      }
    });
  }
  // The counts may be read only after the threads have been joined.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(Cenc, InitSegmentAloneGetsProtectionAndPssh) {
  // Keeps just the first two boxes, so encryptCenc gets an input without any fragment and must
  // accept it.
  const Bytes init = splitInit(fixtureSegment("h264_high", 0)).first;
  CencParams p = params(CencScheme::Cbcs);
  ProtectionSystemHeader pssh;
  pssh.systemId = {0x10, 0x77, 0xef, 0xec, 0xc0, 0xb2, 0x4d, 0x02, 0xac, 0xe3, 0x3c, 0x1e, 0x52, 0xe2, 0xfb, 0x4b};
  pssh.version = 1;
  pssh.kids = {kKid};
  p.pssh = {pssh};
  auto enc = encryptCenc(p, 1, init);
  ASSERT_TRUE(enc) << enc.error().message;
  BoxReader top(*enc);
  auto ftyp = top.next();
  auto moov = top.next();
  ASSERT_TRUE(ftyp && moov && moov->type == fourcc("moov"));
  // No third box: nothing is added at the top level, and pssh goes inside moov.
  EXPECT_FALSE(top.next());
  BoxReader kids = top.children(*moov);
  std::optional<Box> last;
  while (auto b = kids.next()) last = b;
  // pssh is expected behind the original children of moov, so the last child is the one to look
  // at.
  ASSERT_TRUE(last && last->type == fourcc("pssh"));
  EXPECT_EQ(readBox<ProtectionSystemHeader>(*last)->kids.at(0), kKid);
  EXPECT_EQ(parseInitSegment(*enc).movie->tracks.at(0).sampleEntries.at(0).format, fourcc("encv"));
}

TEST(Cenc, RefusesToGiveClearMediaUnderAProtectedName) {
  using namespace mp4::test;
  const Bytes clear = fixtureSegment("h264_high", 1);
  const auto [init, media] = splitInit(clear);
  // The last box now claims 100 bytes more than are left.
  Bytes truncated(clear.begin(), clear.end() - 100);
  // Text track: neither audio nor video.
  const Bytes text = cat(ftyp("isom", 0), box("moov", {mvhd(1000, 0), trak(tkhd(3, 1, 0, 0, 0), mdhd(1000, 0, 0), "text",
                                                                            stsd({box("tx3g", zeros(40))}))}));
  auto protectedOnce = encryptCenc(params(CencScheme::Cenc), 1, clear);
  ASSERT_TRUE(protectedOnce);
  // ftyp, moov and mdat with 64-bit sizes (the trun data offset moves by the 8 bytes the
  // mdat header grew); and a box whose size is below its header.
  Bytes wide;
  {
    BoxReader top(clear);
    while (auto b = top.next()) {
      const Bytes payload(b->payload.begin(), b->payload.end());
      // The moof is copied unchanged, while the other top-level boxes get the 16-byte header.
      wide = cat(wide, b->type == fourcc("moof") ? Bytes(b->bytes.begin(), b->bytes.end())
                                                 : largeBox(fourccToString(b->type), payload));
    }
    BoxReader again(wide);
    auto moof = again.next();
    while (moof && moof->type != fourcc("moof")) moof = again.next();
    ASSERT_TRUE(moof);
    auto traf = again.children(*moof).find(fourcc("traf"));
    auto trunBox = again.children(*moof).children(*traf).find(fourcc("trun"));
    ASSERT_TRUE(trunBox);
    auto trun = readBox<TrackRunBox>(*trunBox);
    trun->dataOffset += 8;
    // Changing the offset leaves the fields present and their widths alone, so the new trun has
    // the old length and can be copied over it in place.
    const Bytes patched = writeBox(*trun);
    std::copy(patched.begin(), patched.end(), wide.begin() + trunBox->offset);
  }
  // A size of 7 cannot even hold the 8-byte header. The helper needs its full name here because
  // the local variable `text` hides it.
  const Bytes undersized = cat(init, u32(7), mp4::test::text("moof"), media);
  struct Case {
    const char* name;
    Bytes data;
    uint32_t trackId;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no movie", media, 1, ErrorCode::Corrupt, "no movie"},
      {"another track id", clear, 2, ErrorCode::Corrupt, "no track 2"},
      {"init and fragment", cat(init, media), 1, ErrorCode::None, ""},
      {"64-bit box sizes", wide, 1, ErrorCode::None, ""},
      {"box size below its header", undersized, 1, ErrorCode::Corrupt, "smaller than its header"},
      {"text track", text, 1, ErrorCode::Unsupported, "neither audio nor video"},
      {"already protected", *protectedOnce, 1, ErrorCode::Unsupported, "already protected"},
      {"data cut short", truncated, 1, ErrorCode::Truncated, "runs past its container"},
  };
  // ErrorCode::None marks input that must be accepted. For the others the message is matched too,
  // because several cases share an error code and could otherwise be refused for a different
  // reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = encryptCenc(params(CencScheme::Cenc), c.trackId, c.data);
    if (c.code == ErrorCode::None) {
      ASSERT_TRUE(out) << out.error().message;
      auto samples = readFragments(*out);
      ASSERT_TRUE(samples) << samples.error().message;
      // The sample count is compared with the clear segment, so accepted input must not lose
      // samples on the way.
      EXPECT_EQ(allSamples(*samples).size(), allSamples(*readFragments(clear)).size());
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code) << out.error().message;
    EXPECT_NE(out.error().message.find(c.message), std::string::npos) << out.error().message;
  }

  // A fragment whose track fragment names another track protects nothing: refused.
  Bytes otherTrack = clear;
  auto frags = readFragments(otherTrack);
  ASSERT_TRUE(frags);
  // The traf header is 8 bytes long; the check below confirms that tfhd really comes first before
  // its bytes are patched.
  const size_t tfhdAt = frags->at(0).tracks.at(0).offset + 8;  // the first child of the traf
  ASSERT_EQ(std::string(otherTrack.begin() + tfhdAt + 4, otherTrack.begin() + tfhdAt + 8), "tfhd");
  // The track id follows 8 bytes of header and 4 of version and flags, so it fills bytes 12 to 15.
  // The movie still describes track 1, but the fragment now names track 9.
  otherTrack[tfhdAt + 15] = 9;  // low byte of track_ID
  auto out = encryptCenc(params(CencScheme::Cenc), 1, otherTrack);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("hold no sample of track 1"), std::string::npos) << out.error().message;
}

// A synthetic AVC track whose samples are made of many small slices: subsample
// tables, clear-run splitting and the 255-byte limit of saiz.
Bytes avcSegment(const std::vector<Bytes>& samples) {
  using namespace mp4::test;
  // The low two bits of the 0xFF byte hold the NAL length size minus one: 3 means 4-byte lengths,
  // which is what nal() writes.
  const Bytes avcC = box("avcC", cat(u8(1), u8(66), u8(0), u8(30), u8(0xFF), u8(0xE1), u16(4), Bytes{0x67, 66, 0, 30},
                                     u8(1), u16(2), Bytes{0x68, 0xCE}));
  const Bytes init = cat(ftyp("isom", 0),
                         box("moov", {mvhd(1000, 0),
                                      trak(tkhd(3, 1, 0, 0, 0), mdhd(90000, 0, 0), "vide",
                                           stsd({visualEntry("avc1", 64, 48, avcC)})),
                                      box("mvex", {trex(1, 3000, 0, 0)})}));
  Bytes sizes;
  Bytes payload;
  for (const Bytes& s : samples) {
    // One size per sample for the trun table, in the same order as the payload.
    sizes = cat(sizes, u32(static_cast<uint32_t>(s.size())));
    payload = cat(payload, s);
  }
  // The trun data offset has to include the size of the moof that contains it, so the box is built
  // twice. This works because the offset is a fixed 4-byte field: the size measured with 0 also
  // holds for the real value. The 8 added below is the mdat header.
  auto moofFor = [&](uint32_t offset) {
    return box("moof", {box("mfhd", cat(fullBox(0, 0), u32(1))),
                        box("traf", {box("tfhd", cat(fullBox(0, 0x20000), u32(1))),
                                     box("tfdt", cat(fullBox(1, 0), u64(0))),
                                     box("trun", cat(fullBox(0, 0x201), u32(static_cast<uint32_t>(samples.size())),
                                                     u32(offset), sizes))})});
  };
  const size_t moofSize = moofFor(0).size();
  return cat(init, moofFor(static_cast<uint32_t>(moofSize + 8)), box("mdat", payload));
}

Bytes nal(uint8_t header, size_t bodySize) {
  // The length counts the header byte as well as the body, but not its own 4 bytes.
  Bytes n = test::u32(static_cast<uint32_t>(bodySize + 1));
  n.push_back(header);
  // The factor is odd, so the values repeat only after 256 bytes and a shifted or swapped block
  // shows up in a comparison.
  for (size_t i = 0; i < bodySize; ++i) n.push_back(static_cast<uint8_t>(i * 31 + 7));
  return n;
}

TEST(Cenc, SubsampleTablesSplitLongClearRunsAndRefuseOversizedAuxInfo) {
  // An SEI of 70000 bytes before a slice of 100 bytes: the clear run is split.
  const Bytes big = test::cat(nal(0x06, 70000), nal(0x65, 100));
  auto enc = encryptCenc(params(CencScheme::Cenc), 1, avcSegment({big}));
  ASSERT_TRUE(enc) << enc.error().message;
  const Protected p = readProtected(*enc);
  ASSERT_EQ(p.senc.size(), 1u);
  const auto& subs = p.senc[0].entries.at(0).subsamples;
  ASSERT_EQ(subs.size(), 2u);
  // The clear count has 16 bits, so the first entry takes its maximum of 65535 with nothing
  // protected. The second takes the remaining 70014 - 65535 = 4479 and the protected bytes.
  EXPECT_EQ(subs[0].clearBytes, 65535);
  EXPECT_EQ(subs[0].protectedBytes, 0u);
  // 4 + 70001 + 4 + 1 + 4 (leftover of 100 bytes) clear, 96 protected.
  EXPECT_EQ(subs[1].clearBytes + 65535u, 4u + 70001 + 4 + 1 + 4);
  // 100 body bytes hold six whole blocks, or 96 bytes; the 4 left over are moved to the clear part
  // in front.
  EXPECT_EQ(subs[1].protectedBytes, 96u);

  // 40 slices in one sample: 16 + 2 + 6 x 40 = 258 bytes of auxiliary information.
  Bytes many;
  // The limit comes from the one-byte sizes in saiz. 39 slices would need 252 bytes and still fit;
  // the fortieth goes over.
  for (int i = 0; i < 40; ++i) many = test::cat(many, nal(0x41, 40));
  auto refused = encryptCenc(params(CencScheme::Cenc), 1, avcSegment({many}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("at most 255"), std::string::npos) << refused.error().message;
  // A NAL length that runs past its sample is refused too.
  Bytes overrun = nal(0x65, 50);
  // Changes the low byte of the length from 51 to 200, while the sample holds just 55 bytes.
  overrun[3] = 200;
  EXPECT_FALSE(encryptCenc(params(CencScheme::Cenc), 1, avcSegment({overrun})));
}

}  // namespace
}  // namespace mp4
