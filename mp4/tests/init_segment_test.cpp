/*
 * Checks parseInitSegment and the functions that decode codec configurations and build codec
 * strings, using stored init segments and boxes assembled byte by byte. Small helpers load or
 * build the input, the parser turns it into an InitSegment, and the checks walk down from movie to
 * track to sample entry. An ASSERT on an optional or a size comes before the lines that depend on
 * it. Damaged or short input still gives a result, so several tests pin down which parts survive
 * and which read as empty or zero. The tests share no state.
 */
#include "mp4/init_segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "mp4/box_reader.h"
#include "mp4/codec_names.h"
#include "mp4/tests/box_builder.h"
#include "mp4/tests/media_tools.h"

namespace mp4 {
namespace {

using test::readFile;

using namespace mp4::test;

// A file that can't be opened gives an empty vector, since readFile reports no error, so a missing
// fixture shows up as a parse result without a movie.
Bytes fixture(const std::string& dir) { return readFile(std::filesystem::path(VEXA_FIXTURES_DIR) / dir / "init.mp4"); }

// Puts the given tracks after the movie header in one moov, in argument order, so tracks[0] in a
// test is the first one passed.
Bytes movie(std::initializer_list<Bytes> traks) {
  return cat(ftyp("iso6", 512), box("moov", cat(mvhd(1000, 0), cat(traks))));
}

// Tracks built here have identical headers and differ only in the sample entry, so a test with two
// of them tells them apart by position.
Bytes audioTrak(const Bytes& entry) {
  return trak(tkhd(3, 2, 0, 0, 0), mdhd(48000, 0, 0x15C7), "soun", stsd({entry}));
}

TEST(InitSegment, FixturesGiveTheirTracksAndFragmentDefaults) {
  struct Case {
    const char* dir;
    uint32_t format;
    TrackType type;
    uint32_t timescale;
  };
  const Case cases[] = {
      {"h264_baseline", fourcc("avc1"), TrackType::Video, 12800},
      {"h264_high", fourcc("avc1"), TrackType::Video, 12800},
      {"hevc", fourcc("hvc1"), TrackType::Video, 12800},
      {"aac_lc", fourcc("mp4a"), TrackType::Audio, 48000},
      {"ac3", fourcc("ac-3"), TrackType::Audio, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const Bytes data = fixture(c.dir);
    const InitSegment init = parseInitSegment(data);
    EXPECT_FALSE(init.damage) << init.damage.message;
    ASSERT_TRUE(init.movie);
    EXPECT_TRUE(init.movie->hasMovieExtends);
    ASSERT_EQ(init.movie->tracks.size(), 1u);
    const Track& track = init.movie->tracks[0];
    EXPECT_EQ(track.id(), 1u);
    EXPECT_EQ(track.type(), c.type);
    EXPECT_EQ(track.timescale(), c.timescale);
    ASSERT_EQ(track.sampleEntries.size(), 1u);
    const SampleEntry& entry = track.sampleEntries[0];
    EXPECT_EQ(entry.format, c.format);
    // The entry's byte range names the entry box inside the input.
    ASSERT_LE(entry.offset + entry.size, data.size());
    // A box starts with a 4-byte size followed by its type, so offset + 4 is the first type
    // letter, the top byte of the code. This fails if offset is relative to a parent box instead
    // of the whole input.
    EXPECT_EQ(data[entry.offset + 4], static_cast<uint8_t>(c.format >> 24));
    ASSERT_EQ(init.movie->trackExtends.size(), 1u);
    // Compares addresses, not contents: the lookup has to return a pointer to the element stored
    // in the movie itself. The same holds for firstTrackOfType below.
    EXPECT_EQ(init.movie->findTrackExtends(1), &init.movie->trackExtends[0]);
    EXPECT_EQ(init.movie->firstTrackOfType(c.type), &track);
  }
}

TEST(InitSegment, FixtureDecoderConfigurationsCarryParameterSets) {
  // The fixture bytes are a temporary that is gone after this statement, while the parameter sets
  // are read later. The parsed result therefore has to own its bytes and must not point into the
  // input.
  const InitSegment avc = parseInitSegment(fixture("h264_high"));
  const SampleEntry& a = avc.movie->tracks.at(0).sampleEntries.at(0);
  ASSERT_TRUE(a.avc && a.avc->valid);
  ASSERT_EQ(a.avc->sequenceParameterSets.size(), 1u);
  ASSERT_EQ(a.avc->pictureParameterSets.size(), 1u);
  // The low five bits of the first byte of an H.264 NAL unit hold its type: 0x67 & 0x1F is 7.
  EXPECT_EQ(a.avc->sequenceParameterSets[0].at(0) & 0x1F, 7);  // SPS NAL unit
  // The byte after the NAL header is the profile, so it has to match the one in the configuration
  // record.
  EXPECT_EQ(a.avc->sequenceParameterSets[0].at(1), a.avc->profile);
  EXPECT_EQ(a.avc->pictureParameterSets[0].at(0) & 0x1F, 8);

  const InitSegment hevc = parseInitSegment(fixture("hevc"));
  const SampleEntry& h = hevc.movie->tracks.at(0).sampleEntries.at(0);
  ASSERT_TRUE(h.hevc);
  // More arrays are accepted because an encoder may add others, such as SEI, after the three
  // parameter set kinds.
  ASSERT_GE(h.hevc->arrays.size(), 3u);
  EXPECT_EQ(h.hevc->arrays[0].nalType, 32);  // VPS, SPS, PPS
  EXPECT_EQ(h.hevc->arrays[1].nalType, 33);
  EXPECT_EQ(h.hevc->arrays[2].nalType, 34);

  const InitSegment aac = parseInitSegment(fixture("aac_lc"));
  const SampleEntry& m = aac.movie->tracks.at(0).sampleEntries.at(0);
  ASSERT_TRUE(m.es);
  const AudioSpecificConfig asc = parseAudioSpecificConfig(m.es->decoderSpecificInfo);
  EXPECT_TRUE(asc.valid);
  EXPECT_EQ(asc.objectType, 2);
  EXPECT_EQ(asc.samplingFrequency, 48000u);
  EXPECT_EQ(asc.channelConfiguration, 2);
}

// The data ends in a box of declared size 5, less than its own 8-byte header. Reading that far
// would report damage, so a clean result at the end shows that reading stopped at moov.
TEST(InitSegment, TopLevelReadingStopsAfterTheMovie) {
  // The last "ftyp" before the movie wins; nothing after the movie is read.
  const Bytes data = cat(ftyp("isom", 1), ftyp("iso6", 2), box("moov", {mvhd(600, 1200)}), ftyp("mp42", 3),
                         cat(u32(5), text("bad!")));
  const InitSegment init = parseInitSegment(data);
  ASSERT_TRUE(init.fileType);
  EXPECT_EQ(init.fileType->majorBrand, fourcc("iso6"));
  EXPECT_EQ(init.fileType->minorVersion, 2u);
  EXPECT_EQ(init.fileType->compatibleBrands, std::vector<uint32_t>{fourcc("isom")});
  ASSERT_TRUE(init.movie && init.movie->header);
  EXPECT_EQ(init.movie->header->timescale, 600u);
  EXPECT_FALSE(init.damage);
}

TEST(InitSegment, DamagedChildKeepsTheTracksBeforeIt) {
  const Bytes video = trak(tkhd(3, 1, 0, 0, 0), mdhd(90000, 0, 0x55C4), "vide",
                           stsd({visualEntry("avc1", 64, 48, Bytes{})}));
  // The last child claims 400 bytes but only 16 are there: size, type and 8 zeros. The moov size
  // itself is right, so the damage lies inside the movie and not at the top level.
  const Bytes data = cat(ftyp("iso6", 0), box("moov", cat(mvhd(1000, 0), video, u32(400), text("trak"), zeros(8))));
  const InitSegment init = parseInitSegment(data);
  ASSERT_TRUE(init.movie);
  ASSERT_EQ(init.movie->tracks.size(), 1u);
  EXPECT_EQ(init.movie->tracks[0].sampleEntries.at(0).visual->width, 64);
  // The error is reported beside the movie rather than in place of it, so a caller has to look at
  // both.
  EXPECT_EQ(init.damage.code, ErrorCode::Truncated);
}

TEST(InitSegment, HeadersWithUnknownVersionsCountAsAbsent) {
  // 80 bytes after the version and flags is the full version 0 layout of tkhd, and the 24 below
  // exceed the 20 that a version 0 mdhd needs. Neither body is too short for version 0; the
  // version number is what rules them out.
  const Bytes badTkhd = box("tkhd", cat(fullBox(2, 7), zeros(80)));
  const Bytes badMdhd = box("mdhd", cat(fullBox(2, 0), zeros(24)));
  const Bytes data = movie({box("trak", {badTkhd, box("mdia", {badMdhd, box("hdlr", cat(fullBox(1, 0), u32(0),
                                                                                    text("vide"), zeros(13)))})})});
  const InitSegment init = parseInitSegment(data);
  const Track& track = init.movie->tracks.at(0);
  EXPECT_FALSE(track.header);
  EXPECT_FALSE(track.mediaHeader);
  EXPECT_FALSE(track.handler);
  // The handler box does say "vide", but in a box of version 1, which isn't accepted. The type
  // comes from the handler, so the track stays Unknown.
  EXPECT_EQ(track.type(), TrackType::Unknown);
}

TEST(InitSegment, Version1HeadersReadWideFields) {
  // The duration is 2^32, one more than 32 bits can hold, with a low word of 0. A reader that kept
  // only 32 bits would return 0, and one that used the version 0 layout would also misplace the
  // track ID and the sizes.
  const Bytes tkhd1 = box("tkhd", cat(fullBox(1, 1), u64(0), u64(0), u32(9), u32(0), u64(0x100000000ull), zeros(52),
                                      u32(1280u << 16), u32(720u << 16)));
  const Bytes mdhd1 = box("mdhd", cat(fullBox(1, 0), u64(0), u64(0), u32(90000), u64(0x200000000ull), u16(0x7FFF), u16(0)));
  const Bytes data = cat(ftyp("iso6", 0), box("moov", {box("mvhd", cat(fullBox(1, 0), u64(0), u64(0), u32(1000),
                                                                          u64(5000000000ull), zeros(80))),
                                                        box("trak", {tkhd1, box("mdia", {mdhd1, hdlr("vide")})})}));
  const InitSegment init = parseInitSegment(data);
  ASSERT_TRUE(init.movie && init.movie->header);
  EXPECT_EQ(init.movie->header->duration, 5000000000ull);
  const Track& track = init.movie->tracks.at(0);
  ASSERT_TRUE(track.header && track.mediaHeader);
  EXPECT_EQ(track.header->trackId, 9u);
  EXPECT_EQ(track.header->duration, 0x100000000ull);
  // Width stays in 16.16 fixed point as stored: 1280 << 16 is 0x05000000. Code that wants pixels
  // has to shift it down.
  EXPECT_EQ(track.header->width, 1280u << 16);
  EXPECT_EQ(track.mediaHeader->duration, 0x200000000ull);
  EXPECT_EQ(track.mediaHeader->languageCode(), "und");
}

TEST(InitSegment, LanguageCodes) {
  // Three letters are packed in five bits each, stored as the character minus 0x60. 0x15C7 splits
  // into 5, 14 and 7, which gives "eng".
  auto code = [](uint16_t packed) {
    MediaHeader h;
    h.language = packed;
    return h.languageCode();
  };
  EXPECT_EQ(code(0x15C7), "eng");
  EXPECT_EQ(code(0x7FFF), "und");
  // Zero plus 0x60 is the backtick. As the next check shows, a single zero letter turns the whole
  // code into backticks, although 0x15C0 still has "e" and "n" in front.
  EXPECT_EQ(code(0), "```");
  EXPECT_EQ(code(0x15C0), "```");  // a zero letter
}

TEST(InitSegment, QuickTimeSoundDescriptions) {
  // Version 1: 16 more bytes, the ES descriptor inside "wave".
  const Bytes asc = {0x12, 0x10};  // AAC LC, 44100 Hz, stereo
  // The rate is 16.16 fixed point, so its whole part can't go above 65535. 44100 fits; the 96000
  // used below doesn't and needs version 2.
  const Bytes v1 = box("mp4a", cat(zeros(6), u16(1), u16(1), u16(0), u32(0), u16(2), u16(16), u16(0xFFFE), u16(0),
                                   u32(44100u << 16), zeros(16),
                                   box("wave", {box("frma", text("mp4a")), esds(0x40, 5, asc)})));
  // Version 2: the rate as a double and a 32-bit channel count, then extension bytes.
  const double rate = 96000.0;
  uint64_t rateBits = 0;
  // Copies the bit pattern, not the value, so that u64 can write the double like any other 64-bit
  // field.
  std::memcpy(&rateBits, &rate, sizeof rate);
  // The old fields hold decoys: 3 channels and a rate of 1. The 76 counts from the start of the
  // box: 8 bytes of header, 28 of old fields, 36 of version 2 fields and 4 extension bytes. The
  // esds begins exactly there, so a reader that ignores this size would look for children 4 bytes
  // too early.
  const Bytes v2 = box("mp4a", cat(zeros(6), u16(1), u16(2), u16(0), u32(0), u16(3), u16(16), u16(0xFFFE), u16(0),
                                   u32(1u << 16), u32(76), u64(rateBits), u32(6), u32(0x7F000000), u32(24), u32(0),
                                   u32(0), u32(1), zeros(4), esds(0x40, 5, asc)));
  const InitSegment init = parseInitSegment(movie({audioTrak(v1), audioTrak(v2)}));
  ASSERT_EQ(init.movie->tracks.size(), 2u);
  const SampleEntry& e1 = init.movie->tracks[0].sampleEntries.at(0);
  ASSERT_TRUE(e1.audio && e1.es);
  EXPECT_EQ(e1.audio->sampleRate(), 44100u);
  EXPECT_EQ(e1.audio->channels(), 2u);
  EXPECT_EQ(e1.es->objectType, 0x40);
  EXPECT_EQ(e1.es->decoderSpecificInfo, asc);
  const SampleEntry& e2 = init.movie->tracks[1].sampleEntries.at(0);
  ASSERT_TRUE(e2.audio && e2.es);
  EXPECT_EQ(e2.audio->sampleRate(), 96000u);
  EXPECT_EQ(e2.audio->channels(), 6u);
  // The sample size still comes from the old 16-bit field, not from the 24 in the version 2 part,
  // unlike the rate and the channel count.
  EXPECT_EQ(e2.audio->sampleSize, 16);
  EXPECT_FALSE(init.damage) << init.damage.message;
}

TEST(InitSegment, TruncatedSampleEntryReadsZerosAndNoChildren) {
  // The body ends right after the width, at 26 of the 78 bytes that a visual entry has before its
  // child boxes. Fields before the cut keep their values and later ones read as 0.
  const Bytes shortEntry = box("avc1", cat(zeros(6), u16(1), zeros(16), u16(640)));
  const InitSegment init = parseInitSegment(movie({trak(tkhd(3, 1, 0, 0, 0), mdhd(90000, 0, 0), "vide", stsd({shortEntry}))}));
  const SampleEntry& e = init.movie->tracks.at(0).sampleEntries.at(0);
  EXPECT_TRUE(e.truncated);
  ASSERT_TRUE(e.visual);
  EXPECT_EQ(e.visual->width, 640);
  EXPECT_EQ(e.visual->height, 0);
  EXPECT_FALSE(e.avc);
}

TEST(InitSegment, EsDescriptorOptionalFieldsAndForgedSizes) {
  // Dependence, URL and OCR flags come before the decoder configuration.
  const Bytes dcd = cat(u8(0x04), u8(13), u8(0x6B), u8(0x15), u24(100), u32(1), u32(2));
  // 0xE0 sets all three flags, which puts 2 + 1 + 3 + 2 = 8 optional bytes before the decoder
  // configuration. If one of them were not skipped, the next tag would be read from the wrong
  // place.
  const Bytes es = cat(u16(7), u8(0xE0), u16(3), u8(3), text("abc"), u16(4), dcd);
  // One length byte carries only seven bits, so this form works while the content stays below 128
  // bytes; here it is 26.
  const Bytes good = cat(u8(0x03), u8(static_cast<uint32_t>(es.size())), es);
  auto parsed = parseEsDescriptors(good);
  ASSERT_TRUE(parsed && parsed->hasDecoderConfig);
  EXPECT_EQ(parsed->esId, 7);
  EXPECT_EQ(parsed->objectType, 0x6B);
  // The stream type is the upper six bits of its byte: 0x15 >> 2 is 5.
  EXPECT_EQ(parsed->streamType, 5);
  EXPECT_EQ(parsed->bufferSize, 100u);
  // A descriptor size far past the data is not trusted.
  const Bytes forged = cat(u8(0x03), Bytes{0xFF, 0xFF, 0xFF, 0x7F}, u16(1), u8(0), u8(0x04), Bytes{0xFF, 0xFF, 0x7F});
  auto f = parseEsDescriptors(forged);
  // The outer size decodes to 268435455, four groups of seven one bits, yet the descriptor is
  // still returned. Only the inner configuration is missing, because no bytes follow its header.
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->hasDecoderConfig);
  // The outermost descriptor must have tag 0x03; a decoder configuration on its own gives no
  // result.
  EXPECT_FALSE(parseEsDescriptors(Bytes{0x04, 0x00}));
}

TEST(InitSegment, AvcConfigValidity) {
  // The low two bits of 0xFF plus one give the NAL length size 4, and the low five bits of 0xE1
  // give one sequence parameter set. Its 2-byte length and data follow, then the picture parameter
  // sets in the same form.
  const Bytes good = cat(Bytes{1, 0x64, 0x00, 0x1F, 0xFF, 0xE1}, u16(2), Bytes{0x67, 0x64}, u8(1), u16(1), Bytes{0x68});
  const AvcConfig c = parseAvcConfig(good);
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.naluLengthSize, 4);
  EXPECT_EQ(avcCodecString(fourcc("avc1"), c), "avc1.64001F");
  Bytes wrongVersion = good;
  wrongVersion[0] = 2;
  // Drops the only byte of the picture parameter set while its length still says 1.
  Bytes cutShort(good.begin(), good.end() - 1);
  for (const Bytes& bad : {wrongVersion, cutShort}) {
    const AvcConfig b = parseAvcConfig(bad);
    // An invalid record is reset as a whole. The profile bytes were readable in both inputs, but
    // they come back as 0, so no half-filled configuration gets out.
    EXPECT_FALSE(b.valid);
    EXPECT_EQ(b.profile, 0);
    EXPECT_EQ(b.naluLengthSize, 0);
    EXPECT_EQ(avcCodecString(fourcc("avc3"), b), "avc3.000000");
  }
}

TEST(InitSegment, HevcCodecStrings) {
  HevcConfig main;
  main.profile = 1;
  // The compatibility flags are written in reverse bit order: bits 30 and 29 become bits 1 and 2,
  // so 0x60000000 prints as 6.
  main.profileCompatibility = 0x60000000;
  // The constraints are six bytes, and trailing zero bytes are left out, which leaves just 90.
  main.constraints = 0x900000000000ull;
  main.level = 93;
  EXPECT_EQ(hevcCodecString(fourcc("hvc1"), main), "hvc1.1.6.L93.90");
  HevcConfig main10;
  main10.profileSpace = 0;
  main10.profile = 2;
  main10.profileCompatibility = 0x20000000;
  main10.tier = 1;
  main10.level = 153;
  main10.constraints = 0xB00000000000ull;
  EXPECT_EQ(hevcCodecString(fourcc("hev1"), main10), "hev1.2.4.H153.b0");
  HevcConfig spaced;
  // Profile space 0 prints nothing, while 2 prints as the letter B before the profile number.
  spaced.profileSpace = 2;
  spaced.profile = 1;
  spaced.constraints = 0x900100000000ull;  // inner zero bytes stay
  EXPECT_EQ(hevcCodecString(fourcc("hvc1"), spaced), "hvc1.B1.0.L0.9001");
  HevcConfig none;
  // With no constraint bits set, the last part is still written, as a single 0.
  EXPECT_EQ(hevcCodecString(fourcc("hvc1"), none), "hvc1.0.0.L0.0");
  // Fewer than 22 bytes: every field reads as 0.
  const HevcConfig shortBox = parseHevcConfig(Bytes(21, 0xFF));
  // The input is all 0xFF, so a field taken from it would not be 0.
  EXPECT_EQ(shortBox.profile, 0);
  EXPECT_EQ(shortBox.lumaBitDepth, 0);
  EXPECT_EQ(shortBox.naluLengthSize, 0);
}

TEST(InitSegment, AacCodecStringsFollowTheSignalledObjectType) {
  struct Case {
    const char* name;
    uint8_t objectType;
    Bytes asc;
    const char* expected;
  };
  // The "explicit SBR" and "SBR flag off" rows differ only in the top bit of the last byte, 0x98
  // against 0x18, and that bit alone decides between 5 and 2. In the escaped row the first five
  // bits are 31, so the type is 32 plus the next six bits: 32 + 1 = 33.
  const Case cases[] = {
      {"LC", 0x40, {0x11, 0x90}, "mp4a.40.2"},
      {"explicit SBR", 0x40, {0x13, 0x10, 0x56, 0xE5, 0x98}, "mp4a.40.5"},
      {"explicit SBR and PS", 0x40, {0x13, 0x08, 0x56, 0xE5, 0x9D, 0x48, 0x80}, "mp4a.40.29"},
      {"SBR flag off", 0x40, {0x13, 0x10, 0x56, 0xE5, 0x18}, "mp4a.40.2"},
      {"hierarchical HE-AAC", 0x40, {0x2B, 0x92, 0x08, 0x00}, "mp4a.40.5"},
      {"escaped object type", 0x40, {0xF8, 0x20, 0x00}, "mp4a.40.33"},
      {"no specific info", 0x40, {}, "mp4a.40.0"},
      {"MPEG-2 AAC LC", 0x67, {0x11, 0x90}, "mp4a.67"},
      {"MPEG-2 AAC Main", 0x66, {}, "mp4a.66"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EsDescriptor es;
    es.objectType = c.objectType;
    es.decoderSpecificInfo = c.asc;
    // A missing string becomes "", which matches none of the expected values, so it fails as a
    // mismatch instead of throwing.
    EXPECT_EQ(mpeg4AudioCodecString(fourcc("mp4a"), es).value_or(""), c.expected);
  }
  EsDescriptor mp3;
  mp3.objectType = 0x6B;
  // 0x6B is not an AAC type, so the function returns nothing and leaves the naming to its caller.
  EXPECT_FALSE(mpeg4AudioCodecString(fourcc("mp4a"), mp3));
}

TEST(InitSegment, Ac3SpecificBox) {
  // fscod 0, bsid 8, bsmod 0, acmod 7, lfe 1, bit rate code 14 (384 kbit/s).
  const Ac3Config c = parseAc3Config(Bytes{0x10, 0x3D, 0xC0});
  EXPECT_EQ(c.fscod, 0u);
  EXPECT_EQ(c.bsid, 8u);
  EXPECT_EQ(c.acmod, 7u);
  EXPECT_EQ(c.lfeon, 1u);
  EXPECT_EQ(c.dataRate, 384u);
  // A rate code beyond the table takes the raw bits.
  const Ac3Config odd = parseAc3Config(Bytes{0x10, 0x02, 0x60});  // code 19
  // 0x10 << 5 is 512 and 0x02 >> 3 is 0, so the expected value is 512.
  EXPECT_EQ(odd.dataRate, (0x10u << 5) | (0x02u >> 3));
  // Two bytes are too few for the 3-byte record, so the rate reads as 0.
  EXPECT_EQ(parseAc3Config(Bytes{0x10, 0x3D}).dataRate, 0u);
}

TEST(InitSegment, ProtectedEntryKeepsItsSchemeInformation) {
  // Each byte equals its index, so a key ID read from a shifted position would show up in the
  // check of the last byte.
  const Bytes kid = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const Bytes sinf = box("sinf", {box("frma", text("avc1")), box("schm", cat(fullBox(0, 0), text("cenc"), u32(0x10000))),
                                  box("schi", {box("tenc", cat(fullBox(0, 0), u16(0), u8(1), u8(8), kid))})});
  const InitSegment init = parseInitSegment(movie({trak(tkhd(3, 1, 0, 0, 0), mdhd(90000, 0, 0), "vide",
                                                        stsd({visualEntry("encv", 32, 32, sinf)}))}));
  const SampleEntry& e = init.movie->tracks.at(0).sampleEntries.at(0);
  ASSERT_TRUE(e.protection);
  // The entry's own type is only "encv"; the codec it had before encryption is known from frma
  // alone.
  EXPECT_EQ(e.protection->originalFormat, fourcc("avc1"));
  EXPECT_EQ(e.protection->schemeType, fourcc("cenc"));
  EXPECT_TRUE(e.protection->hasTrackEncryption);
  EXPECT_EQ(e.protection->defaultPerSampleIvSize, 8);
  EXPECT_EQ(e.protection->defaultKid[15], 15);
}

TEST(InitSegment, SampleEntryCountIsOnlyABound) {
  // A forged count far above the entries present allocates nothing for them.
  const Bytes forged = box("stsd", cat(fullBox(0, 0), u32(0xFFFFFFFF), audioEntry("ac-3", 2, 48000, Bytes{})));
  const InitSegment init = parseInitSegment(movie({trak(tkhd(3, 1, 0, 0, 0), mdhd(48000, 0, 0), "soun", forged)}));
  // The end of the stsd box has to stop the loop, since the count asks for 4294967294 more
  // entries.
  EXPECT_EQ(init.movie->tracks.at(0).sampleEntries.size(), 1u);
}

}  // namespace
}  // namespace mp4
