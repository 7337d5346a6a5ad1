/*
 * Describes the field layout of each box once, for reading and writing alike, and frames written
 * boxes with a size. A readWrite first passes version and flags, where the box has them, because
 * they decide which later fields exist and how wide they are. Counts come from the vectors when
 * writing; when reading they are overwritten by the stored value, which then sizes the vector that
 * the shared loop fills. Failure collects in the BoxBuffer, so most steps go unchecked and the
 * final ok() reports them. beginBox and endBox enclose the payload, and containers nest by pairing
 * them.
 */
#include "mp4/boxes.h"

#include <algorithm>
#include <limits>

namespace mp4 {
namespace {

// Full boxes of versions 0 and 1 with 32- or 64-bit times; others are unknown.
bool knownVersion(BoxBuffer& b, uint8_t version, uint8_t highest = 1) {
  // Only reading is judged; a writer's version passes as it is. The ok() test keeps a box cut off
  // inside its flags from being reported as an unknown version.
  if (b.reading() && b.ok() && version > highest) {
    b.unsupported();
    return false;
  }
  return b.ok();
}

void readWriteMatrix(BoxBuffer& b, Matrix& m) {
  for (int32_t& v : m) b.i32(v);
}

}  // namespace

bool FileType::readWrite(BoxBuffer& b) {
  b.u32(majorBrand).u32(minorVersion);
  if (b.reading()) {
    compatibleBrands.clear();
    // One to three leftover bytes are dropped: 10 bytes after the minor version give two brands.
    while (b.ok() && b.remaining() >= 4) {
      uint32_t brand = 0;
      b.u32(brand);
      compatibleBrands.push_back(brand);
    }
  } else {
    for (uint32_t& brand : compatibleBrands) b.u32(brand);
  }
  return b.ok();
}

bool MovieHeader::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  // Must come before the time fields, whose width depends on the version; a wrong width would
  // shift everything after them.
  if (!knownVersion(b, version)) return false;
  const bool wide = version == 1;
  b.versioned(wide, creationTime).versioned(wide, modificationTime).u32(timescale).versioned(wide, duration);
  b.i32(rate).i16(volume).reserved(2 + 8);
  readWriteMatrix(b, matrix);
  b.reserved(24).u32(nextTrackId);
  return b.ok();
}

bool TrackExtends::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).u32(trackId).u32(defaultDescriptionIndex).u32(defaultDuration).u32(defaultSize)
      .u32(defaultFlags);
  return b.ok();
}

bool TrackHeader::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  if (!knownVersion(b, version)) return false;
  const bool wide = version == 1;
  b.versioned(wide, creationTime).versioned(wide, modificationTime).u32(trackId).reserved(4);
  b.versioned(wide, duration).reserved(8).i16(layer).i16(alternateGroup).i16(volume).reserved(2);
  readWriteMatrix(b, matrix);
  b.u32(width).u32(height);
  return b.ok();
}

std::string MediaHeader::languageCode() const {
  if (language == 0x7FFF) return "und";
  // Each letter takes five bits, 1 to 26 for a to z. 0x15C7 splits into 5, 14 and 7, and adding
  // 0x60 to each gives "eng".
  const unsigned a = (language >> 10) & 0x1F;
  const unsigned b = (language >> 5) & 0x1F;
  const unsigned c = language & 0x1F;
  if (a == 0 || b == 0 || c == 0) return "```";
  return std::string{static_cast<char>(a + 0x60), static_cast<char>(b + 0x60), static_cast<char>(c + 0x60)};
}

bool MediaHeader::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  if (!knownVersion(b, version)) return false;
  const bool wide = version == 1;
  b.versioned(wide, creationTime).versioned(wide, modificationTime).u32(timescale).versioned(wide, duration);
  // The mask is needed on both sides of the call: here it clears the pad bit to be written, below
  // the one just read.
  language &= 0x7FFF;
  b.u16(language);
  language &= 0x7FFF;
  b.reserved(2);
  return b.ok();
}

void HandlerReference::setName(const std::string& name) {
  // Replaces the whole tail, including any bytes that were read after an earlier name.
  tail.assign(12, 0);
  tail.insert(tail.end(), name.begin(), name.end());
  tail.push_back(0);
}

bool HandlerReference::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).reserved(4).u32(handlerType).rest(tail);
  return b.ok();
}

bool VideoMediaHeader::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).u16(graphicsMode);
  for (uint16_t& c : opColor) b.u16(c);
  return b.ok();
}

bool SoundMediaHeader::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).i16(balance).reserved(2);
  return b.ok();
}

bool DataEntryUrl::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).rest(location);
  return b.ok();
}

bool DataReference::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).u32(entryCount).rest(entries);
  return b.ok();
}

bool SampleDescription::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  if (!knownVersion(b, version)) return false;
  b.u32(entryCount).rest(entries);
  return b.ok();
}

template <uint32_t Code>
bool SampleRuns<Code>::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  uint32_t count = static_cast<uint32_t>(entries.size());
  b.u32(count);
  // A count that does not fit gives 0, so the loop below does not run. With 20 bytes left, 2
  // entries fit and a count of 3 fails the buffer.
  if (b.reading()) entries.resize(b.checkedCount(count, 8));
  for (Entry& e : entries) b.u32(e.count).u32(e.value);
  return b.ok();
}
// The member is defined in this source file, so each code in use needs its instantiation here;
// another one would not link.
template struct SampleRuns<fourcc("stts")>;
template struct SampleRuns<fourcc("ctts")>;

bool SampleToChunk::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  uint32_t count = static_cast<uint32_t>(entries.size());
  b.u32(count);
  if (b.reading()) entries.resize(b.checkedCount(count, 12));
  for (Entry& e : entries) b.u32(e.firstChunk).u32(e.samplesPerChunk).u32(e.descriptionIndex);
  return b.ok();
}

bool SampleSize::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).u32(sampleSize);
  // With one common size there is no table to count, so the caller's sampleCount is written
  // unchanged.
  if (b.writing() && sampleSize == 0) sampleCount = static_cast<uint32_t>(sizes.size());
  b.u32(sampleCount);
  if (sampleSize == 0) {
    if (b.reading()) sizes.resize(b.checkedCount(sampleCount, 4));
    for (uint32_t& s : sizes) b.u32(s);
  }
  return b.ok();
}

bool ChunkOffset::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  uint32_t count = static_cast<uint32_t>(offsets.size());
  b.u32(count);
  if (b.reading()) offsets.resize(b.checkedCount(count, 4));
  for (uint32_t& o : offsets) b.u32(o);
  return b.ok();
}

bool MovieFragmentHeader::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).u32(sequenceNumber);
  return b.ok();
}

bool TrackFragmentHeader::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).u32(trackId);
  // The optional fields are stored in this order. One whose flag is clear takes no bytes and keeps
  // its member's value, so test the flag before relying on it.
  if (flags & kBaseDataOffset) b.u64(baseDataOffset);
  if (flags & kDescriptionIndex) b.u32(descriptionIndex);
  if (flags & kDefaultDuration) b.u32(defaultDuration);
  if (flags & kDefaultSize) b.u32(defaultSize);
  if (flags & kDefaultFlags) b.u32(defaultFlags);
  return b.ok();
}

bool TrackFragmentDecodeTime::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  if (!knownVersion(b, version)) return false;
  b.versioned(version == 1, baseMediaDecodeTime);
  return b.ok();
}

size_t TrackRunBox::recordSize() const {
  // Each flag that is set adds one 4-byte field: duration, size and composition offset together
  // make 12 bytes.
  return 4 * (((flags & kDuration) != 0) + ((flags & kSize) != 0) + ((flags & kFlags) != 0) +
              ((flags & kCompositionOffset) != 0));
}

bool TrackRunBox::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  const size_t record = recordSize();
  // Without per-sample fields, entries says nothing about the number of samples, so the stored
  // count stands.
  if (b.writing() && record > 0) sampleCount = static_cast<uint32_t>(entries.size());
  b.u32(sampleCount);
  if (flags & kDataOffset) b.i32(dataOffset);
  if (flags & kFirstSampleFlags) b.u32(firstSampleFlags);
  // Has to return before checkedCount, which accepts any count when the record size is 0. A run of
  // a million samples without fields of their own thus allocates nothing.
  if (record == 0) {
    if (b.reading()) entries.clear();
    return b.ok();
  }
  if (b.reading()) entries.resize(b.checkedCount(sampleCount, record));
  for (Entry& e : entries) {
    if (flags & kDuration) b.u32(e.duration);
    if (flags & kSize) b.u32(e.size);
    if (flags & kFlags) b.u32(e.flags);
    if (flags & kCompositionOffset) b.u32(e.compositionOffset);
  }
  return b.ok();
}

bool SegmentIndex::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  if (!knownVersion(b, version)) return false;
  b.u32(referenceId).u32(timescale);
  b.versioned(version == 1, earliestPresentationTime).versioned(version == 1, firstOffset);
  uint16_t count = static_cast<uint16_t>(references.size());
  b.reserved(2).u16(count);
  if (b.reading()) references.resize(b.checkedCount(count, 12));
  for (Reference& r : references) {
    // The top bit holds the reference type and the other 31 the size: toIndex with size 0x1000 is
    // 0x80001000. When reading, the packed value is replaced by the stored one and split again
    // below.
    uint32_t typeAndSize = (r.toIndex ? 0x80000000u : 0) | (r.size & kMaxSize);
    b.u32(typeAndSize).u32(r.duration).u32(r.sap);
    r.toIndex = (typeAndSize & 0x80000000u) != 0;
    r.size = typeAndSize & kMaxSize;
  }
  return b.ok();
}

bool OriginalFormat::readWrite(BoxBuffer& b) {
  b.u32(dataFormat);
  return b.ok();
}

bool SchemeType::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).u32(schemeType).u32(schemeVersion);
  if (flags & 1) b.rest(uri);
  return b.ok();
}

bool TrackEncryption::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).reserved(1);
  // Two 4-bit halves share the byte: crypt 1 and skip 9 give 0x19. Version 0 has a reserved byte
  // in this place and leaves both members as they were.
  uint8_t pattern = static_cast<uint8_t>((cryptByteBlock << 4) | (skipByteBlock & 0x0F));
  if (version == 0) {
    b.reserved(1);
  } else {
    b.u8(pattern);
    cryptByteBlock = pattern >> 4;
    skipByteBlock = pattern & 0x0F;
  }
  b.u8(isProtected).u8(perSampleIvSize).bytes(kid);
  // Tests the two values passed just above, so when reading it follows the stored ones.
  if (isProtected == 1 && perSampleIvSize == 0) {
    uint8_t size = static_cast<uint8_t>(constantIv.size());
    // When reading, u8 fills size before bytes receives it, because since C++17 the object
    // expression of a call is evaluated before its arguments.
    b.u8(size).bytes(constantIv, size);
  }
  return b.ok();
}

bool ProtectionSystemHeader::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags).bytes(systemId);
  if (version > 0) {
    uint32_t count = static_cast<uint32_t>(kids.size());
    b.u32(count);
    if (b.reading()) kids.resize(b.checkedCount(count, 16));
    for (Key16& kid : kids) b.bytes(kid);
  }
  uint32_t size = static_cast<uint32_t>(data.size());
  // Relies on the same evaluation order: the stored size is in place before checkedCount tests it
  // against the remaining bytes.
  b.u32(size).bytes(data, b.checkedCount(size, 1));
  return b.ok();
}

// Counts the IV actually held, not ivSize. An 8-byte IV with two subsamples takes 8 + 2 + 12 = 22
// bytes.
size_t SampleEncryption::entrySize(const Entry& e) const {
  size_t size = e.iv.size();
  if (flags & kUseSubsamples) size += 2 + 6 * e.subsamples.size();
  return size;
}

bool SampleEncryption::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  uint32_t count = static_cast<uint32_t>(entries.size());
  b.u32(count);
  const bool subsamples = (flags & kUseSubsamples) != 0;
  if (b.reading()) {
    // Entries without IV and subsamples take no bytes: cap their number instead.
    const size_t least = ivSize + (subsamples ? 2u : 0u);
    if (least == 0 && count > (1u << 20)) {
      b.fail();
      return false;
    }
    // least is a lower bound, 10 bytes for an 8-byte IV with subsamples. It limits the allocation;
    // the loop still checks the real length of each entry.
    entries.resize(least == 0 ? count : b.checkedCount(count, least));
  }
  for (Entry& e : entries) {
    // ivSize matters only when reading; a writer emits e.iv at its own length.
    b.bytes(e.iv, ivSize);
    if (!subsamples) continue;
    uint16_t n = static_cast<uint16_t>(e.subsamples.size());
    b.u16(n);
    if (b.reading()) e.subsamples.resize(b.checkedCount(n, 6));
    for (Subsample& s : e.subsamples) b.u16(s.clearBytes).u32(s.protectedBytes);
  }
  return b.ok();
}

bool SampleAuxInfoSizes::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  if (flags & 1) b.u32(auxInfoType).u32(auxInfoTypeParameter);
  // A non-zero defaultSize stands for all samples, so no table is written and the count stays as
  // the caller set it.
  if (b.writing() && defaultSize == 0) sampleCount = static_cast<uint32_t>(sizes.size());
  b.u8(defaultSize).u32(sampleCount);
  if (defaultSize == 0) b.bytes(sizes, b.checkedCount(sampleCount, 1));
  return b.ok();
}

bool SampleAuxInfoOffsets::readWrite(BoxBuffer& b) {
  b.fullHeader(version, flags);
  if (flags & 1) b.u32(auxInfoType).u32(auxInfoTypeParameter);
  uint32_t count = static_cast<uint32_t>(offsets.size());
  b.u32(count);
  // Any version other than 0 is taken as 64-bit offsets, here and in the loop, so the two tests
  // must agree.
  if (b.reading()) offsets.resize(b.checkedCount(count, version == 0 ? 4 : 8));
  for (uint64_t& o : offsets) b.versioned(version != 0, o);
  return b.ok();
}

// Returns an index rather than a pointer, since appending may reallocate the vector. The size
// stays zero until endBox fills it in.
size_t beginBox(Bytes& out, uint32_t type) {
  const size_t start = out.size();
  const uint8_t header[8] = {0, 0, 0, 0, static_cast<uint8_t>(type >> 24), static_cast<uint8_t>(type >> 16),
                             static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  out.insert(out.end(), header, header + 8);
  return start;
}

// Takes everything from start to the end of out as the box, so close it before appending what
// follows it, and inner boxes before outer ones.
void endBox(Bytes& out, size_t start) {
  uint64_t size = out.size() - start;
  auto put = [&](size_t at, uint64_t value, int bytes) {
    // Writes the highest byte first: 0x0120 in four bytes becomes 00 00 01 20.
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  };
  if (size <= std::numeric_limits<uint32_t>::max()) {
    put(start, size, 4);
    return;
  }
  // Too large for 32 bits: size field 1 and a 64-bit size after the type.
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(start + 8), 8, 0);
  // The insertion has moved the payload by 8 bytes, so positions noted inside this box are out of
  // date, while the starts of enclosing boxes still hold.
  put(start, 1, 4);
  // size was taken before the insertion, so the 8 new bytes are added: 4294967296 is stored as
  // 4294967304.
  put(start + 8, size + 8, 8);
}

Error boxReadError(const Box& box, bool unsupported) {
  const std::string where = "'" + fourccPrintable(box.type) + "' at offset " + std::to_string(box.offset);
  if (unsupported) return makeError(ErrorCode::Unsupported, where + ": version not supported");
  return makeError(ErrorCode::Corrupt, where + " is too short for its fields");
}

}  // namespace mp4
