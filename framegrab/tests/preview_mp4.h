#pragma once
// Test helpers: the H.264 picture of the committed fixture as parameter sets and NAL units,
// and a one-sample MP4 around it whose every box the tests can bend.


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "mp4/tests/box_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace framegrab::test {

using mp4::test::Bytes;
using mp4::test::box;
using mp4::test::cat;
using mp4::test::fullBox;
using mp4::test::text;
using mp4::test::u16;
using mp4::test::u24;
using mp4::test::u32;
using mp4::test::u8;
using mp4::test::zeros;

inline const std::string kFixture = std::string(VEXA_FIXTURES_DIR) + "/preview/idr_320x240.h264";

inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// NAL units of an Annex-B stream, without their start codes.
inline std::vector<Bytes> splitAnnexB(const Bytes& stream) {
  std::vector<Bytes> nals;
  size_t i = 0;
  auto startCodeAt = [&](size_t p) { return p + 3 <= stream.size() && stream[p] == 0 && stream[p + 1] == 0 && stream[p + 2] == 1; };
  while (i < stream.size() && !startCodeAt(i)) ++i;
  while (i < stream.size()) {
    size_t begin = i + 3;
    size_t end = begin;
    while (end < stream.size() && !startCodeAt(end)) ++end;
    size_t last = end;
    while (last > begin && stream[last - 1] == 0 && end < stream.size()) --last;  // zero of a 4-byte code
    nals.emplace_back(stream.begin() + static_cast<ptrdiff_t>(begin), stream.begin() + static_cast<ptrdiff_t>(last));
    i = end;
  }
  return nals;
}

struct Picture {
  Bytes sps, pps;
  std::vector<Bytes> sampleNals;  // SEI and IDR slice, in stream order
};

inline Picture fixturePicture() {
  Picture p;
  for (Bytes& nal : splitAnnexB(readBytes(kFixture))) {
    const int type = nal.empty() ? 0 : (nal[0] & 0x1F);
    if (type == 7) p.sps = nal;
    else if (type == 8) p.pps = nal;
    else if (type != 9) p.sampleNals.push_back(nal);
  }
  return p;
}

inline Bytes avcC(const Picture& p, uint8_t version = 1, int lengthSize = 4) {
  return cat({u8(version), u8(p.sps.at(1)), u8(p.sps.at(2)), u8(p.sps.at(3)), u8(0xFC | (lengthSize - 1)), u8(0xE1),
              u16(static_cast<uint32_t>(p.sps.size())), p.sps, u8(1), u16(static_cast<uint32_t>(p.pps.size())), p.pps});
}

inline Bytes lengthPrefixed(const std::vector<Bytes>& nals, int lengthSize = 4) {
  Bytes out;
  for (const Bytes& nal : nals) {
    for (int i = lengthSize - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(nal.size() >> (8 * i)));
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// Every piece of the file, so a test can replace one.
struct PreviewMp4 {
  Bytes sampleEntryType = text("avc1");
  std::optional<Bytes> record;      // the avcC box payload; none leaves the box out
  std::string recordType = "avcC";
  std::optional<Bytes> extraEntry;  // a further sample entry after the first
  uint32_t stszField = 0;           // the fixed sample size field
  std::vector<uint32_t> stszEntries;
  std::vector<uint32_t> stcoEntries;  // empty: the real offset of the sample
  bool stcoEmpty = false;             // a chunk offset table with no entry
  std::optional<uint32_t> moovSizeOverride;
  Bytes sample;

  static PreviewMp4 fromFixture() {
    Picture p = fixturePicture();
    PreviewMp4 m;
    m.record = avcC(p);
    m.sample = lengthPrefixed(p.sampleNals);
    m.stszEntries = {static_cast<uint32_t>(m.sample.size())};
    return m;
  }

  static Bytes visualEntry(const Bytes& type, const Bytes& inner) {
    Bytes payload = cat({zeros(6), u16(1), zeros(16), u16(320), u16(240), u32(0x00480000), u32(0x00480000), u32(0),
                         u16(1), zeros(32), u16(24), u16(0xFFFF), inner});
    return cat({u32(static_cast<uint32_t>(8 + payload.size())), type, payload});
  }

  Bytes build() const {
    auto buildWith = [&](uint32_t offset) {
      Bytes entry = visualEntry(sampleEntryType, record ? box(recordType, *record) : Bytes{});
      Bytes stsdPayload = cat({fullBox(0, 0), u32(extraEntry ? 2 : 1), entry, extraEntry.value_or(Bytes{})});
      Bytes stszPayload = cat({fullBox(0, 0), u32(stszField), u32(static_cast<uint32_t>(stszEntries.size()))});
      for (uint32_t e : stszEntries) stszPayload = cat({stszPayload, u32(e)});
      std::vector<uint32_t> offsets = stcoEntries.empty() ? std::vector<uint32_t>{offset} : stcoEntries;
      if (stcoEmpty) offsets.clear();
      Bytes stcoPayload = cat({fullBox(0, 0), u32(static_cast<uint32_t>(offsets.size()))});
      for (uint32_t o : offsets) stcoPayload = cat({stcoPayload, u32(o)});
      Bytes stbl = box("stbl", {box("stsd", stsdPayload), box("stsz", stszPayload), box("stco", stcoPayload)});
      Bytes moov = box("moov", {box("trak", {box("mdia", {box("minf", {stbl})})})});
      if (moovSizeOverride) {
        Bytes size = u32(*moovSizeOverride);
        std::copy(size.begin(), size.end(), moov.begin());
      }
      Bytes head = cat({box("ftyp", cat({text("isom"), u32(0x200), text("isom")})), moov});
      return cat({head, box("mdat", sample)});
    };
    const Bytes probe = buildWith(0);
    const auto offset = static_cast<uint32_t>(probe.size() - sample.size());
    return buildWith(offset);
  }
};

using ::testsupport::TempDir;

// An outside program (ffmpeg, ffprobe, nm) run to its end from an argument vector; its
// standard error is kept with its output for the failure message.
inline ::testsupport::ToolResult tool(const std::vector<std::string>& argv) {
  return ::testsupport::runTool(argv, {.withStderr = true});
}

// Peak signal-to-noise ratio of two images of equal size, in dB.
inline double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

}  // namespace framegrab::test
