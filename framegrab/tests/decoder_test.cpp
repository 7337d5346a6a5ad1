// The MP4 scan, the Annex-B rewrite, the colour conversion and the JPEG step of the preview
// decoder, on hand-built files around a real H.264 picture.

#include <gtest/gtest.h>

#include "framegrab/avc_header.h"
#include "framegrab/bitmap_mp4_decoder.h"
#include "framegrab/jpeg_encoder.h"
#include "framegrab/tests/preview_mp4.h"

namespace framegrab {
namespace {

using namespace test;

// Planes are packed without padding, and the chroma stride is rounded up: a width of 3 needs 2
// chroma samples per row.
std::vector<unsigned char> rgbaOf(int width, int height, const std::vector<unsigned char>& y,
                                  const std::vector<unsigned char>& u, const std::vector<unsigned char>& v) {
  std::vector<unsigned char> out(static_cast<size_t>(width) * height * 4);
  convertYuv420ToRgba(y.data(), u.data(), v.data(), width, (width + 1) / 2, width, height, out.data());
  return out;
}

// Expected values follow the usual BT.601 factors. For the red case, 1.164 * (81 - 16) + 1.596 *
// (240 - 128) is about 254.4, hence 254 and not 255, while the slightly negative green and blue
// clamp to 0.
TEST(ColourConversion, Bt601VideoRangeCorners) {
  struct Case {
    unsigned char y, u, v;
    std::array<unsigned char, 4> rgba;
  } cases[] = {
      {16, 128, 128, {0, 0, 0, 255}},        // black
      {235, 128, 128, {255, 255, 255, 255}},  // white
      {81, 90, 240, {254, 0, 0, 255}},        // red comes first
      {145, 54, 34, {0, 255, 2, 255}},        // green
      {41, 240, 110, {0, 0, 253, 255}},       // blue
  };
  for (const Case& c : cases) {
    // A 2 x 2 picture has a single sample in each chroma plane, so all four pixels must come out
    // the same.
    auto out = rgbaOf(2, 2, {c.y, c.y, c.y, c.y}, {c.u}, {c.v});
    for (int px = 0; px < 4; ++px) {
      EXPECT_EQ(out[px * 4 + 0], c.rgba[0]) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_EQ(out[px * 4 + 1], c.rgba[1]) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_EQ(out[px * 4 + 2], c.rgba[2]) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_EQ(out[px * 4 + 3], 255);
    }
  }
}

TEST(ColourConversion, OddWidthUsesTheChromaOfItsPair) {
  // 3 x 2: columns 0-1 share chroma sample 0, column 2 takes sample 1.
  auto out = rgbaOf(3, 2, std::vector<unsigned char>(6, 81), {128, 90}, {128, 240});
  // Both rows read the one chroma row. Byte offsets 0, 4 and 8 are the red values of columns 0, 1
  // and 2; the left pair has neutral chroma and is grey.
  for (int row = 0; row < 2; ++row) {
    const unsigned char* p = out.data() + row * 3 * 4;
    EXPECT_EQ(p[0], p[4]);   // the pair agrees
    EXPECT_EQ(p[8], 254);    // red in the last column
    EXPECT_EQ(p[9], 0);
    EXPECT_NE(p[0], p[8]);
  }
}

TEST(AvcHeader, ReadsRecordsAndRefusesBadOnes) {
  Picture pic = fixturePicture();
  const Bytes good = avcC(pic);
  // Eight bytes come before the SPS (six fixed ones and a two-byte length), so ten bytes leave
  // only two of the SPS itself.
  Bytes truncatedSps(good.begin(), good.begin() + 10);
  // Cut right after the SPS, where the PPS count byte would stand.
  Bytes noPpsCount(good.begin(), good.begin() + static_cast<ptrdiff_t>(8 + pic.sps.size()));
  // All 32768 bytes that the length announces are present, so the record is refused for the length
  // itself and not for a short buffer.
  Bytes hugeSps = cat({Bytes(good.begin(), good.begin() + 6), u16(0x8000), zeros(0x8000), u8(0)});
  // The low five bits of 0xE0 give an SPS count of 0. A record with only a PPS is still accepted;
  // one with neither set is not.
  Bytes onlyPps = cat({u8(1), u8(0x64), u8(0), u8(0x0D), u8(0xFF), u8(0xE0), u8(1),
                       u16(static_cast<uint32_t>(pic.pps.size())), pic.pps});
  Bytes nothing = cat({u8(1), u8(0x64), u8(0), u8(0x0D), u8(0xFF), u8(0xE0), u8(0)});
  Bytes version2 = good;
  version2[0] = 2;
  struct Case {
    const char* name;
    Bytes record;
    bool valid;
  } cases[] = {
      {"good", good, true},
      {"version 2", version2, false},
      {"five bytes", Bytes(good.begin(), good.begin() + 5), false},
      {"sps past the end", truncatedSps, false},
      {"no pps count", noPpsCount, false},
      {"sps of 32768 bytes", hugeSps, false},
      {"0 sps, 1 pps", onlyPps, true},
      {"no parameter set", nothing, false},
  };
  for (const Case& c : cases) {
    AVCHeader header(c.record.data(), c.record.size());
    EXPECT_EQ(header.valid(), c.valid) << c.name;
  }

  AVCHeader header(good.data(), good.size());
  // placeholder
  const Bytes expected = cat({u32(1), pic.sps, u32(1), pic.pps});
  ASSERT_EQ(header.headerLength(), expected.size());
  EXPECT_EQ(Bytes(header.header(), header.header() + header.headerLength()), expected);
}

TEST(AvcHeader, AnnexBWithParameterSetsBeforeTheFirstNalOnly) {
  Picture pic = fixturePicture();
  // The expected bytes below rely on this order: an SEI (type 6) first, then the IDR slice (type
  // 5).
  ASSERT_EQ(pic.sampleNals.size(), 2u) << "the fixture holds an SEI and an IDR slice";
  ASSERT_EQ(pic.sampleNals[0][0] & 0x1F, 6);
  ASSERT_EQ(pic.sampleNals[1][0] & 0x1F, 5);
  const Bytes record = avcC(pic);
  const Bytes sample = lengthPrefixed(pic.sampleNals);

  AVCHeader header(record.data(), record.size());
  Bytes out;
  ASSERT_TRUE(header.appendHeader(out, sample.data(), sample.size()));
  // The parameter sets and the first NAL unit get four-byte start codes, and the NAL unit after it
  // gets a three-byte one.
  EXPECT_EQ(out, cat({u32(1), pic.sps, u32(1), pic.pps, u32(1), pic.sampleNals[0], u24(1), pic.sampleNals[1]}));

  // The parameter sets are written once per object.
  Bytes again;
  ASSERT_TRUE(header.appendHeader(again, sample.data(), sample.size()));
  EXPECT_EQ(again, cat({u32(1), pic.sampleNals[0], u24(1), pic.sampleNals[1]}));

  // Two-byte length prefixes.
  const Bytes record2 = avcC(pic, 1, 2);
  // The prefix width must match the record, which stores it minus one in the low two bits of its
  // fifth byte. Two-byte prefixes can only describe NAL units shorter than 65536 bytes.
  const Bytes sample2 = lengthPrefixed(pic.sampleNals, 2);
  AVCHeader header2(record2.data(), record2.size());
  Bytes out2;
  ASSERT_TRUE(header2.appendHeader(out2, sample2.data(), sample2.size()));
  // Start codes replace the prefixes, so the prefix width leaves no trace in the output.
  EXPECT_EQ(out2, out);
}

TEST(AvcHeader, BadlyFramedSamplesStop) {
  Picture pic = fixturePicture();
  const Bytes record = avcC(pic);
  const Bytes sample = lengthPrefixed(pic.sampleNals);
  struct Case {
    const char* name;
    Bytes sample;
  } cases[] = {
      {"zero length", cat({u32(0), sample})},
      {"negative length", cat({u32(0x80000001), sample})},
      {"nal past the end", Bytes(sample.begin(), sample.end() - 1)},
      {"prefix past the end", cat({sample, u16(0)})},
  };
  // Every case takes a new AVCHeader, because one that has already written its parameter sets
  // would behave differently. In the last case both NAL units are whole, yet the two stray bytes
  // after them cannot hold a four-byte prefix and the call fails. Only the return value is checked
  // here, not what out holds by then.
  for (const Case& c : cases) {
    AVCHeader header(record.data(), record.size());
    Bytes out;
    EXPECT_FALSE(header.appendHeader(out, c.sample.data(), c.sample.size())) << c.name;
  }
  // Four bytes are too few for a record. An object that is not valid must refuse even a good
  // sample and leave out empty.
  AVCHeader notValid(record.data(), 4);
  Bytes out;
  EXPECT_FALSE(notValid.appendHeader(out, sample.data(), sample.size()));
  EXPECT_TRUE(out.empty());
}

// Uses a new decoder for each file, so no case depends on what an earlier one left behind.
std::unique_ptr<Bitmap> decode(const Bytes& file) {
  BitmapMp4Decoder decoder;
  return decoder.decodeBuffer(file.data(), file.size());
}

TEST(BitmapMp4Decoder, DecodesTheFixturePicture) {
  auto bitmap = decode(PreviewMp4::fromFixture().build());
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->width, 320u);
  EXPECT_EQ(bitmap->height, 240u);
  ASSERT_EQ(bitmap->pixels.size(), 320u * 240 * 4);

  // Against ffmpeg's own decode of the same picture.
  TempDir dir;
  const auto decoded = tool({"ffmpeg", "-v", "error", "-f", "h264", "-i", kFixture, "-frames:v", "1", "-pix_fmt", "rgb24",
                             "-f", "rawvideo", dir.file("ref.rgb")});
  ASSERT_TRUE(decoded.ok()) << decoded.out;
  Bytes reference = readBytes(dir.file("ref.rgb"));
  Bytes rgb;
  // Drops the fourth byte of each pixel to match ffmpeg's rgb24 layout, checking on the way that
  // alpha is 255.
  for (size_t i = 0; i < bitmap->pixels.size(); i += 4) {
    rgb.insert(rgb.end(), bitmap->pixels.begin() + static_cast<ptrdiff_t>(i),
               bitmap->pixels.begin() + static_cast<ptrdiff_t>(i + 3));
    EXPECT_EQ(bitmap->pixels[i + 3], 255);
  }
  // Two converters may round differently, so the images are compared by PSNR and not byte for
  // byte.
  EXPECT_GE(psnr(rgb, reference), 35.0);
}

// Each case starts from the same good file and bends one thing, so a wrong result points at one
// rule. The lambdas capture base and pic by reference and run in the loop below, while both still
// exist.
TEST(BitmapMp4Decoder, ScanRules) {
  const PreviewMp4 base = PreviewMp4::fromFixture();
  Picture pic = fixturePicture();
  struct Case {
    const char* name;
    std::function<Bytes()> file;
    bool decodes;
  } cases[] = {
      {"fixed stsz size ignores the table",
       [&] {
         PreviewMp4 m = base;
         // The fixed size field is set and the table is left without entries, so the sample size
         // can come only from the field.
         m.stszField = static_cast<uint32_t>(m.sample.size());
         m.stszEntries = {};
         return m.build();
       },
       true},
      {"moov size reaching past the buffer is limited to it",
       [&] {
         PreviewMp4 m = base;
         // build writes this over the size field of the finished moov box, so the sample offset
         // stays correct.
         m.moovSizeOverride = 0xFFFFFFFF;
         return m.build();
       },
       true},
      {"no ftyp at offset 4",
       [&] {
         Bytes f = base.build();
         f[4] = 'x';
         return f;
       },
       false},
      {"seven bytes",
       [&] {
         Bytes f = base.build();
         f.resize(7);
         return f;
       },
       false},
      {"no moov",
       [&] {
         Bytes f = base.build();
         // Tries every byte position and spoils each match, so a chance "moov" inside the sample
         // data cannot be found either.
         for (size_t i = 0; i + 4 <= f.size(); ++i)
           if (std::equal(f.begin() + i, f.begin() + i + 4, "moov")) f[i] = 'x';
         return f;
       },
       false},
      {"empty moov", [&] { return cat({box("ftyp", text("isom")), box("moov", Bytes{}), box("mdat", base.sample)}); },
       false},
      {"avc1 without avcC fails even with hvc1 and hvcC",
       [&] {
         PreviewMp4 m = base;
         m.record.reset();
         // The second entry carries a well-formed record under the other codes. The file must
         // still fail, which shows that the scan does not fall back to hvc1 once avc1 is there.
         m.extraEntry = PreviewMp4::visualEntry(text("hvc1"), box("hvcC", avcC(pic)));
         return m.build();
       },
       false},
      {"empty chunk offset table",
       [&] {
         PreviewMp4 m = base;
         // A separate flag is needed because build takes an empty stcoEntries to mean the real
         // offset.
         m.stcoEmpty = true;
         return m.build();
       },
       false},
      {"sample offset past the buffer",
       [&] {
         PreviewMp4 m = base;
         // Adding a sample size of 256 or more to this offset would wrap in 32 bits, so the case
         // also guards the bounds check against overflow.
         m.stcoEntries = {0xFFFFFF00};
         return m.build();
       },
       false},
      {"sample size past the buffer",
       [&] {
         PreviewMp4 m = base;
         // The sample is the last thing in the file, so one byte more reaches exactly one byte
         // past the end.
         m.stszEntries = {static_cast<uint32_t>(m.sample.size() + 1)};
         return m.build();
       },
       false},
      {"no sample size",
       [&] {
         PreviewMp4 m = base;
         m.stszEntries = {};
         return m.build();
       },
       false},
      {"undecodable sample",
       [&] {
         PreviewMp4 m = base;
         // 0x65 has type 5 in its low bits and the length prefix is right, so the framing passes
         // and the failure has to come from decoding. The stsz entry must follow the new sample
         // size.
         m.sample = lengthPrefixed({Bytes(600, 0x65)});
         m.stszEntries = {static_cast<uint32_t>(m.sample.size())};
         return m.build();
       },
       false},
      {"record of version 2",
       [&] {
         PreviewMp4 m = base;
         (*m.record)[0] = 2;
         return m.build();
       },
       false},
  };
  for (const Case& c : cases) {
    auto bitmap = decode(c.file());
    EXPECT_EQ(bitmap != nullptr, c.decodes) << c.name;
  }
}

TEST(BitmapMp4Decoder, EveryTruncationFailsWithoutReadingPastTheEnd) {
  // Run under the address sanitizer this also shows that no read leaves the buffer.
  const Bytes file = PreviewMp4::fromFixture().build();
  // Tries lengths 0, 97, 194 and so on, below the full size. The sample ends the file, so each cut
  // loses at least its last byte.
  for (size_t n = 0; n < file.size(); n += 97) {
    // The copy's allocation ends at the cut, which lets the sanitizer catch a read of the next
    // byte. At length 0 the data pointer may be null.
    std::vector<unsigned char> exact(file.begin(), file.begin() + static_cast<ptrdiff_t>(n));
    BitmapMp4Decoder decoder;
    EXPECT_EQ(decoder.decodeBuffer(exact.data(), exact.size()), nullptr) << n;
  }
}

TEST(JpegEncoder, LibjpegErrorsReturnNullInsteadOfEndingTheProcess) {
  Bitmap tooWide;
  tooWide.width = 70000;  // past libjpeg's limit of 65500 pixels per side
  tooWide.height = 1;
  tooWide.pixels.assign(70000 * 4, 128);
  // A starting value of 7 shows whether a failed call touches size.
  unsigned long size = 7;
  EXPECT_EQ(encodeJpeg(tooWide, size), nullptr);
  EXPECT_EQ(size, 7u);

  Bitmap small;
  small.width = 3;
  small.height = 2;
  small.pixels.assign(3 * 2 * 4, 200);
  unsigned char* jpeg = encodeJpeg(small, size);
  ASSERT_NE(jpeg, nullptr);
  // A JPEG's start and end markers alone take four bytes.
  ASSERT_GT(size, 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  std::free(jpeg);
}

}  // namespace
}  // namespace framegrab
