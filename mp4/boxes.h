#pragma once
// The box catalogue: each box the project reads or writes field by field is described
// once here, by a `readWrite(BoxBuffer&)` that both directions drive (mp4/box_buffer.h).
// These structs are also the reading side's model types (mp4/init_segment.h holds
// them in its Movie and Track).
//
//   auto tkhd = mp4::readBox<mp4::TrackHeader>(box);     // box from mp4::BoxReader
//   if (!tkhd) return tkhd.error();                        // "'tkhd' at offset 120 is too short ..."
//   tkhd->flags = 7;
//   mp4::appendBox(out, *tkhd);                            // header with the computed size
//
//   size_t moov = mp4::beginBox(out, mp4::fourcc("moov")); // containers: open, fill, close
//   mp4::appendBox(out, mvhd);
//   mp4::endBox(out, moov);                                // patches the size (64-bit when needed)
//
// Written sizes are always computed from what was written. Counts stored in a box are
// taken from the vectors they count when writing and checked against the payload
// before anything is allocated when reading. A full box whose version the catalogue
// does not know reads as ErrorCode::Unsupported; a payload too short for its fields as
// ErrorCode::Corrupt (the box's own size said it was complete).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mp4/box_buffer.h"
#include "mp4/box_reader.h"
#include "mp4/error.h"

namespace mp4 {

using Bytes = std::vector<uint8_t>;
using Matrix = std::array<int32_t, 9>;
using Key16 = std::array<uint8_t, 16>;

// The identity transformation of movie and track headers.
constexpr Matrix kUnityMatrix = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// ---- movie description ------------------------------------------------------------

struct FileType {  // ftyp
  static constexpr uint32_t kType = fourcc("ftyp");
  uint32_t majorBrand = 0;
  uint32_t minorVersion = 0;
  std::vector<uint32_t> compatibleBrands;

  bool readWrite(BoxBuffer& b);
};

struct MovieHeader {  // mvhd
  static constexpr uint32_t kType = fourcc("mvhd");
  uint8_t version = 0;
  uint32_t timescale = 0;
  uint64_t duration = 0;
  uint32_t flags = 0;
  uint64_t creationTime = 0;
  uint64_t modificationTime = 0;
  int32_t rate = 0x00010000;  // 16.16
  int16_t volume = 0x0100;    // 8.8
  Matrix matrix = kUnityMatrix;
  uint32_t nextTrackId = 0;

  bool readWrite(BoxBuffer& b);
};

// Defaults for the samples of one track's fragments.
struct TrackExtends {  // trex
  static constexpr uint32_t kType = fourcc("trex");
  uint32_t trackId = 0;
  uint32_t defaultDescriptionIndex = 0;  // 1-based, as stored
  uint32_t defaultDuration = 0;
  uint32_t defaultSize = 0;
  uint32_t defaultFlags = 0;
  uint8_t version = 0;
  uint32_t flags = 0;

  bool readWrite(BoxBuffer& b);
};

struct TrackHeader {  // tkhd
  static constexpr uint32_t kType = fourcc("tkhd");
  static constexpr uint32_t kEnabled = 0x1, kInMovie = 0x2, kInPreview = 0x4;
  uint8_t version = 0;
  uint32_t flags = 0;     // 24 bits
  uint32_t trackId = 0;
  uint64_t duration = 0;  // in the movie time scale
  uint32_t width = 0;     // 16.16 fixed point
  uint32_t height = 0;    // 16.16 fixed point
  uint64_t creationTime = 0;
  uint64_t modificationTime = 0;
  int16_t layer = 0;
  int16_t alternateGroup = 0;
  int16_t volume = 0;     // 8.8; 0x0100 for audio
  Matrix matrix = kUnityMatrix;

  bool readWrite(BoxBuffer& b);
};

struct MediaHeader {  // mdhd
  static constexpr uint32_t kType = fourcc("mdhd");
  uint8_t version = 0;
  uint32_t timescale = 0;
  uint64_t duration = 0;
  uint16_t language = 0;  // packed ISO-639-2/T code, 15 bits (the pad bit is written as 0)
  uint32_t flags = 0;
  uint64_t creationTime = 0;
  uint64_t modificationTime = 0;

  // Three letters; "und" for 0x7FFF; "```" when any of the three letters is 0.
  std::string languageCode() const;
  bool readWrite(BoxBuffer& b);
};

struct HandlerReference {  // hdlr
  static constexpr uint32_t kType = fourcc("hdlr");
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t handlerType = 0;
  // Everything after the handler type, as stored: 12 reserved bytes, then the name.
  Bytes tail;

  // Sets the reserved bytes and a NUL-terminated name.
  void setName(const std::string& name);
  bool readWrite(BoxBuffer& b);
};

struct VideoMediaHeader {  // vmhd
  static constexpr uint32_t kType = fourcc("vmhd");
  uint8_t version = 0;
  uint32_t flags = 1;
  uint16_t graphicsMode = 0;
  std::array<uint16_t, 3> opColor{};

  bool readWrite(BoxBuffer& b);
};

struct SoundMediaHeader {  // smhd
  static constexpr uint32_t kType = fourcc("smhd");
  uint8_t version = 0;
  uint32_t flags = 0;
  int16_t balance = 0;

  bool readWrite(BoxBuffer& b);
};

struct DataEntryUrl {  // "url "; flag 1: the media is in this file
  static constexpr uint32_t kType = fourcc("url ");
  uint8_t version = 0;
  uint32_t flags = 1;
  Bytes location;  // empty with flag 1

  bool readWrite(BoxBuffer& b);
};

struct DataReference {  // dref
  static constexpr uint32_t kType = fourcc("dref");
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t entryCount = 0;
  Bytes entries;  // the entry boxes, as written by appendBox

  bool readWrite(BoxBuffer& b);
};

struct SampleDescription {  // stsd
  static constexpr uint32_t kType = fourcc("stsd");
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t entryCount = 0;
  Bytes entries;  // the sample entry boxes, as stored

  bool readWrite(BoxBuffer& b);
};

// Runs of samples that share one value: durations in stts, composition offsets in ctts
// (read as they stand, unsigned in version 0 and signed in version 1).
template <uint32_t Code>
struct SampleRuns {
  static constexpr uint32_t kType = Code;
  struct Entry {
    uint32_t count = 0;
    uint32_t value = 0;
  };
  uint8_t version = 0;
  uint32_t flags = 0;
  std::vector<Entry> entries;

  bool readWrite(BoxBuffer& b);
};
using TimeToSample = SampleRuns<fourcc("stts")>;
using CompositionOffset = SampleRuns<fourcc("ctts")>;

struct SampleToChunk {  // stsc
  static constexpr uint32_t kType = fourcc("stsc");
  struct Entry {
    uint32_t firstChunk = 0;
    uint32_t samplesPerChunk = 0;
    uint32_t descriptionIndex = 0;
  };
  uint8_t version = 0;
  uint32_t flags = 0;
  std::vector<Entry> entries;

  bool readWrite(BoxBuffer& b);
};

struct SampleSize {  // stsz
  static constexpr uint32_t kType = fourcc("stsz");
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t sampleSize = 0;   // one size for all samples, or 0 for a table
  uint32_t sampleCount = 0;  // the table's size when written with a table
  std::vector<uint32_t> sizes;

  bool readWrite(BoxBuffer& b);
};

struct ChunkOffset {  // stco
  static constexpr uint32_t kType = fourcc("stco");
  uint8_t version = 0;
  uint32_t flags = 0;
  std::vector<uint32_t> offsets;

  bool readWrite(BoxBuffer& b);
};

// ---- fragments ----------------------------------------------------------------------

struct MovieFragmentHeader {  // mfhd
  static constexpr uint32_t kType = fourcc("mfhd");
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t sequenceNumber = 0;

  bool readWrite(BoxBuffer& b);
};

struct TrackFragmentHeader {  // tfhd
  static constexpr uint32_t kType = fourcc("tfhd");
  static constexpr uint32_t kBaseDataOffset = 0x1, kDescriptionIndex = 0x2, kDefaultDuration = 0x8,
                            kDefaultSize = 0x10, kDefaultFlags = 0x20, kDurationIsEmpty = 0x10000,
                            kDefaultBaseIsMoof = 0x20000;
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t trackId = 0;
  uint64_t baseDataOffset = 0;
  uint32_t descriptionIndex = 0;
  uint32_t defaultDuration = 0;
  uint32_t defaultSize = 0;
  uint32_t defaultFlags = 0;

  bool readWrite(BoxBuffer& b);
};

struct TrackFragmentDecodeTime {  // tfdt
  static constexpr uint32_t kType = fourcc("tfdt");
  uint8_t version = 1;
  uint32_t flags = 0;
  uint64_t baseMediaDecodeTime = 0;

  bool readWrite(BoxBuffer& b);
};

struct TrackRunBox {  // trun
  static constexpr uint32_t kType = fourcc("trun");
  static constexpr uint32_t kDataOffset = 0x1, kFirstSampleFlags = 0x4, kDuration = 0x100, kSize = 0x200,
                            kFlags = 0x400, kCompositionOffset = 0x800;
  struct Entry {
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    uint32_t compositionOffset = 0;  // signed in version 1
  };
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t sampleCount = 0;  // kept as stored; written as entries.size() when samples carry fields
  int32_t dataOffset = 0;
  uint32_t firstSampleFlags = 0;
  std::vector<Entry> entries;  // empty when no per-sample field is present

  size_t recordSize() const;
  bool readWrite(BoxBuffer& b);
};

struct SegmentIndex {  // sidx
  static constexpr uint32_t kType = fourcc("sidx");
  struct Reference {
    bool toIndex = false;  // the referenced item is another sidx, not media
    uint32_t size = 0;     // bytes from this item's first byte to the next one's (31 bits)
    uint32_t duration = 0;
    uint32_t sap = 0;  // starts-with-SAP, SAP type and SAP delta time, as stored
  };
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t referenceId = 0;
  uint32_t timescale = 0;
  uint64_t earliestPresentationTime = 0;
  // From the first byte after this box to the first referenced byte.
  uint64_t firstOffset = 0;
  std::vector<Reference> references;

  static constexpr uint32_t kMaxSize = 0x7FFFFFFF;
  bool readWrite(BoxBuffer& b);
};

// ---- Common Encryption ---------------------------------------------------------------

struct OriginalFormat {  // frma
  static constexpr uint32_t kType = fourcc("frma");
  uint32_t dataFormat = 0;

  bool readWrite(BoxBuffer& b);
};

struct SchemeType {  // schm
  static constexpr uint32_t kType = fourcc("schm");
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t schemeType = 0;
  uint32_t schemeVersion = 0x00010000;
  Bytes uri;  // with flag 1

  bool readWrite(BoxBuffer& b);
};

struct TrackEncryption {  // tenc
  static constexpr uint32_t kType = fourcc("tenc");
  uint8_t version = 0;
  uint32_t flags = 0;
  uint8_t cryptByteBlock = 0;  // version 1: pattern
  uint8_t skipByteBlock = 0;
  uint8_t isProtected = 1;
  uint8_t perSampleIvSize = 16;
  Key16 kid{};
  Bytes constantIv;  // when protected without per-sample IVs: 8 or 16 bytes

  bool readWrite(BoxBuffer& b);
};

struct ProtectionSystemHeader {  // pssh
  static constexpr uint32_t kType = fourcc("pssh");
  uint8_t version = 0;
  uint32_t flags = 0;
  Key16 systemId{};
  std::vector<Key16> kids;  // version 1
  Bytes data;

  bool readWrite(BoxBuffer& b);
};

struct SampleEncryption {  // senc
  static constexpr uint32_t kType = fourcc("senc");
  static constexpr uint32_t kUseSubsamples = 0x2;
  struct Subsample {
    uint16_t clearBytes = 0;
    uint32_t protectedBytes = 0;
  };
  struct Entry {
    Bytes iv;
    std::vector<Subsample> subsamples;
  };
  uint8_t version = 0;
  uint32_t flags = 0;
  // The per-sample IV size is not stored in the box: set it (from tenc) before reading.
  uint8_t ivSize = 0;
  std::vector<Entry> entries;

  // The bytes one entry takes: the sample's auxiliary information size.
  size_t entrySize(const Entry& e) const;
  bool readWrite(BoxBuffer& b);
};

struct SampleAuxInfoSizes {  // saiz
  static constexpr uint32_t kType = fourcc("saiz");
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t auxInfoType = 0;  // with flag 1
  uint32_t auxInfoTypeParameter = 0;
  uint8_t defaultSize = 0;
  uint32_t sampleCount = 0;
  Bytes sizes;  // when defaultSize is 0

  bool readWrite(BoxBuffer& b);
};

struct SampleAuxInfoOffsets {  // saio
  static constexpr uint32_t kType = fourcc("saio");
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t auxInfoType = 0;  // with flag 1
  uint32_t auxInfoTypeParameter = 0;
  std::vector<uint64_t> offsets;

  bool readWrite(BoxBuffer& b);
};

// ---- reading and writing -------------------------------------------------------------

// Starts a box of `type` at the end of `out` and returns where it starts.
size_t beginBox(Bytes& out, uint32_t type);
// Ends the box begun at `start`: writes its size, moving to a 64-bit size when it
// does not fit 32 bits.
void endBox(Bytes& out, size_t start);

// Appends the whole box (header and payload).
template <typename B>
void appendBox(Bytes& out, const B& box) {
  B copy = box;  // readWrite takes a mutable reference for both directions
  const size_t at = beginBox(out, B::kType);
  BoxBuffer buffer = BoxBuffer::writer(out);
  copy.readWrite(buffer);
  endBox(out, at);
}

template <typename B>
Bytes writeBox(const B& box) {
  Bytes out;
  appendBox(out, box);
  return out;
}

Error boxReadError(const Box& box, bool unsupported);

// Reads the fields of `box` into a fresh B (or into `into`, for boxes like senc that
// need a value set before reading).
template <typename B>
Result<B> readBox(const Box& box, B into = B{}) {
  BoxBuffer buffer = BoxBuffer::reader(box.payload);
  into.readWrite(buffer);
  if (!buffer.ok()) return boxReadError(box, buffer.isUnsupported());
  return into;
}

}  // namespace mp4
