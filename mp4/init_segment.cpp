/*
 * Reads the boxes up to and including the first "moov" into an InitSegment, keeping what could be
 * read when the input is damaged. Parser descends one method per box level, from the movie through
 * its tracks to the sample entries, and the free functions at the end decode the codec
 * configurations found there. All levels share one result, in which only the first damage is
 * recorded. Damage ends the level it occurs in, while the levels above go on with their next box,
 * so a movie and a damage note can both be present.
 */
#include "mp4/init_segment.h"

#include <algorithm>
#include <cstring>

#include "mp4/box_reader.h"
#include "mp4/byte_reader.h"
#include "mp4/codec_names.h"

namespace mp4 {

// Several handlers share one type, so the original code cannot be recovered from the result.
TrackType trackTypeFromHandler(uint32_t handler) {
  switch (handler) {
    case fourcc("soun"): return TrackType::Audio;
    case fourcc("vide"): return TrackType::Video;
    case fourcc("hint"): return TrackType::Hint;
    case fourcc("odsm"):
    case fourcc("sdsm"): return TrackType::System;
    case fourcc("text"):
    case fourcc("tx3g"): return TrackType::Text;
    case fourcc("jpeg"): return TrackType::Jpeg;
    case fourcc("subt"):
    case fourcc("sbtl"): return TrackType::Subtitles;
    default: return TrackType::Unknown;
  }
}

const char* trackTypeName(TrackType type) {
  // There is no default label, so a compiler with switch warnings can point out a new TrackType
  // that has no name here.
  switch (type) {
    case TrackType::Audio: return "Audio";
    case TrackType::Video: return "Video";
    case TrackType::System: return "System";
    case TrackType::Hint: return "Hint";
    case TrackType::Text: return "Text";
    case TrackType::Jpeg: return "JPEG";
    case TrackType::Subtitles: return "Subtitles";
    case TrackType::Unknown: break;
  }
  return "Unknown";
}

uint32_t AudioFields::sampleRate() const {
  if (qtVersion == 2) {
    // A rate that does not fit (negative, NaN, too large) reads as 0.
    if (!(qtV2SampleRate >= 0.0) || qtV2SampleRate >= 4294967296.0) return 0;
    // The range check above must come first, because converting a double that does not fit the
    // integer type is undefined behaviour.
    return static_cast<uint32_t>(qtV2SampleRate);
  }
  // The upper half of the 16.16 fixed-point value is the whole rate: 0xAC440000 gives 0xAC44, or
  // 44100. The fraction is dropped.
  return sampleRate16_16 >> 16;
}

uint32_t AudioFields::channels() const { return qtVersion == 2 ? qtV2Channels : channels16; }

// With duplicate ids the first track in file order wins. The pointer refers into the tracks
// vector, so it lasts only as long as that vector is left unchanged.
const Track* Movie::findTrack(uint32_t trackId) const {
  for (const Track& t : tracks) {
    if (t.id() == trackId) return &t;
  }
  return nullptr;
}

const Track* Movie::firstTrackOfType(TrackType type) const {
  for (const Track& t : tracks) {
    if (t.type() == type) return &t;
  }
  return nullptr;
}

// Returns the first match, or null when the movie has no defaults for this track. The pointer
// refers into the trackExtends vector.
const TrackExtends* Movie::findTrackExtends(uint32_t trackId) const {
  for (const TrackExtends& t : trackExtends) {
    if (t.trackId == trackId) return &t;
  }
  return nullptr;
}

namespace {

// Decides which fixed fields parseSampleEntry reads, not whether the codec can be decoded. A
// format wrongly listed here would have its child boxes looked for at the wrong position.
bool isVisualLayout(uint32_t format) {
  if (isVideoFormat(format)) return true;
  switch (format) {
    case fourcc("encv"): case fourcc("av01"): case fourcc("s263"): case fourcc("mjp2"):
    case fourcc("vc-1"): case fourcc("drac"): case fourcc("resv"):
      return true;
    default:
      return false;
  }
}

// The counterpart for sound entries. It is asked only after isVisualLayout has said no, so a
// format accepted by both would be read as visual.
bool isAudioLayout(uint32_t format) {
  if (isAudioFormat(format)) return true;
  switch (format) {
    case fourcc("enca"): case fourcc("samr"): case fourcc("sawb"): case fourcc("sawp"):
    case fourcc("twos"): case fourcc("sowt"): case fourcc("raw "): case fourcc("sevc"):
    case fourcc("sqcp"): case fourcc("ssmv"): case fourcc("dra1"): case fourcc("mlpa"):
      return true;
    default:
      return false;
  }
}

// Full-box version and flags.
struct FullBox {
  uint8_t version = 0;
  uint32_t flags = 0;
};

// Splits one 32-bit word: 0x01000003 is version 1 with flags 3. On failure fb is left as it was.
bool readFullBox(ByteReader& r, FullBox& fb) {
  uint32_t vf = 0;
  if (!r.u32(vf)) return false;
  fb.version = static_cast<uint8_t>(vf >> 24);
  fb.flags = vf & 0xFFFFFF;
  return true;
}

// Parses a level: a typed box that is too short for its fields is damage, which
// stops the level like a damaged box header does.
class Parser {
 public:
  InitSegment result;

  // The first damage wins. Inner levels report before the levels around them, so the note names
  // the innermost cause.
  void noteDamage(ErrorCode code, const std::string& message) {
    if (!result.damage) result.damage = makeError(code, message);
  }
  void noteDamage(const Error& e) {
    // An Error that tests false means no error, which lets callers pass a reader's error after
    // every loop without checking it first.
    if (!result.damage && e) result.damage = e;
  }

  // Without a "moov" the result has no movie, and damage met on the way is noted. Once a "moov" is
  // found, the state of the top-level reader no longer matters.
  void parseFile(std::span<const uint8_t> data) {
    BoxReader top(data);
    while (auto box = top.next()) {
      if (box->type == fourcc("ftyp")) {
        parseFtyp(*box);
      } else if (box->type == fourcc("moov")) {
        parseMoov(top, *box);
        return;  // nothing after the movie is read
      }
    }
    noteDamage(top.error());
  }

 private:
  void parseFtyp(const Box& box) {
    // A payload too short for brand and version still names a file type, without fields.
    auto ft = readBox<FileType>(box);
    result.fileType = ft ? std::move(*ft) : FileType{};  // the last one before the movie wins
  }

  void parseMoov(const BoxReader& parent, const Box& box) {
    Movie movie;
    movie.offset = box.offset;
    movie.size = box.size();
    BoxReader level = parent.children(box);
    bool seenMvhd = false;
    while (auto child = level.next()) {
      bool good = true;
      switch (child->type) {
        case fourcc("mvhd"):
          // Only the first header counts, even if its version is unknown. A damaged one ends the
          // loop, so tracks stored after it are not read.
          if (!seenMvhd) good = parseMvhd(*child, movie.header);
          seenMvhd = true;
          break;
        case fourcc("trak"):
          movie.tracks.push_back(parseTrak(level, *child));
          break;
        case fourcc("mvex"):
          movie.hasMovieExtends = true;
          // Several "mvex" boxes add to the same list, in file order.
          parseMvex(level, *child, movie.trackExtends);
          break;
        default:
          break;
      }
      if (!good) break;
    }
    noteDamage(level.error());
    // Stored after damage too, so a caller that needs a complete movie must look at result.damage
    // as well.
    result.movie = std::move(movie);
  }

  // Returns false in every case, so that a caller can note the damage and stop its level in one
  // expression.
  bool damaged(const Box& box) {
    noteDamage(ErrorCode::Corrupt, "'" + fourccPrintable(box.type) + "' at offset " + std::to_string(box.offset) +
                                       " is too short for its fields");
    return false;
  }

  // Reads a header box through the catalogue: a known version fills `out`, an unknown
  // one counts as absent, a box too short for its fields is damage.
  template <typename B>
  bool parseHeader(const Box& box, std::optional<B>& out) {
    auto header = readBox<B>(box);
    if (header) {
      out = std::move(*header);
      return true;
    }
    // Returning true with `out` still empty lets the level carry on with its other boxes.
    if (header.error().code == ErrorCode::Unsupported) return true;
    noteDamage(header.error());
    return false;
  }

  bool parseMvhd(const Box& box, std::optional<MovieHeader>& out) { return parseHeader(box, out); }

  // A bad "trex" ends this level, but the defaults read before it stay in `out`.
  void parseMvex(const BoxReader& parent, const Box& box, std::vector<TrackExtends>& out) {
    BoxReader level = parent.children(box);
    while (auto child = level.next()) {
      if (child->type != fourcc("trex")) continue;
      auto t = readBox<TrackExtends>(*child);
      if (!t) {
        noteDamage(t.error());
        return;
      }
      out.push_back(*t);
    }
    noteDamage(level.error());
  }

  // The track is returned even when its level is damaged, with the fields read so far. A second
  // "tkhd" or "mdia" is skipped, whether or not the first could be used.
  Track parseTrak(const BoxReader& parent, const Box& box) {
    Track track;
    track.offset = box.offset;
    track.size = box.size();
    BoxReader level = parent.children(box);
    bool seenTkhd = false;
    bool seenMdia = false;
    while (auto child = level.next()) {
      bool good = true;
      if (child->type == fourcc("tkhd")) {
        if (!seenTkhd) good = parseTkhd(*child, track.header);
        seenTkhd = true;
      } else if (child->type == fourcc("mdia") && !seenMdia) {
        seenMdia = true;
        parseMdia(level, *child, track);
      }
      if (!good) break;
    }
    noteDamage(level.error());
    return track;
  }

  bool parseTkhd(const Box& box, std::optional<TrackHeader>& out) { return parseHeader(box, out); }

  void parseMdia(const BoxReader& parent, const Box& box, Track& track) {
    BoxReader level = parent.children(box);
    bool seenHdlr = false;
    bool seenMdhd = false;
    bool seenMinf = false;
    while (auto child = level.next()) {
      bool good = true;
      if (child->type == fourcc("hdlr") && !seenHdlr) {
        seenHdlr = true;
        auto hdlr = readBox<HandlerReference>(*child);
        // Unlike parseHeader, this treats every read error as damage, including an unsupported
        // version.
        if (!hdlr) {
          noteDamage(hdlr.error());
          // A handler of another version is ignored without damage, so the track keeps its default
          // handler.
          good = false;
        } else if (hdlr->version == 0) {
          track.handler = hdlr->handlerType;
        }
      } else if (child->type == fourcc("mdhd") && !seenMdhd) {
        seenMdhd = true;
        good = parseMdhd(*child, track.mediaHeader);
      } else if (child->type == fourcc("minf") && !seenMinf) {
        seenMinf = true;
        parseMinf(level, *child, track);
      }
      if (!good) break;
    }
    noteDamage(level.error());
  }

  bool parseMdhd(const Box& box, std::optional<MediaHeader>& out) { return parseHeader(box, out); }

  void parseMinf(const BoxReader& parent, const Box& box, Track& track) {
    BoxReader level = parent.children(box);
    // Only one sample table is read. The error is noted afterwards either way, since a damaged
    // level can also be the reason why none was found.
    if (auto stbl = level.find(fourcc("stbl"))) {
      parseStbl(level, *stbl, track);
    }
    noteDamage(level.error());
  }

  void parseStbl(const BoxReader& parent, const Box& box, Track& track) {
    BoxReader level = parent.children(box);
    bool seenStsd = false;
    std::optional<uint32_t> stszCount;
    std::optional<uint32_t> stz2Count;
    while (auto child = level.next()) {
      bool good = true;
      if (child->type == fourcc("stsd") && !seenStsd) {
        seenStsd = true;
        good = parseStsd(level, *child, track.sampleEntries);
      } else if ((child->type == fourcc("stsz") && !stszCount) || (child->type == fourcc("stz2") && !stz2Count)) {
        // Both boxes hold four bytes between the version word and the sample count, so one read
        // serves both. The sample sizes themselves are not read.
        ByteReader r(child->payload);
        FullBox fb;
        uint32_t count = 0;
        if (!readFullBox(r, fb) || !r.skip(4) || !r.u32(count)) {
          good = damaged(*child);
        } else {
          (child->type == fourcc("stsz") ? stszCount : stz2Count) = count;
        }
      }
      if (!good) break;
    }
    noteDamage(level.error());
    // "stsz" wins over "stz2" whatever their order, and the count is 0 when neither could be read.
    track.sampleCount = stszCount ? *stszCount : stz2Count.value_or(0);
  }

  bool parseStsd(const BoxReader& parent, const Box& box, std::vector<SampleEntry>& out) {
    ByteReader r(box.payload);
    FullBox fb;
    uint32_t count = 0;
    if (!readFullBox(r, fb) || !r.u32(count)) return damaged(box);
    // An unknown version leaves the list of entries empty but is not damage, so the rest of the
    // sample table is still read.
    if (fb.version > 1) return true;
    // The entries start after 8 bytes: the version and flags word and the count.
    BoxReader level = parent.children(box, 8);
    // The count is only a bound: entries are read while boxes are there.
    for (uint32_t i = 0; i < count; ++i) {
      auto entry = level.next();
      if (!entry) break;
      out.push_back(parseSampleEntry(level, *entry));
    }
    noteDamage(level.error());
    // True even when an entry's box was damaged: the damage is noted, and the caller can still
    // reach the sample count.
    return true;
  }

  // Reads the fixed fields for the entry's layout, then hands the rest to parseEntryChildren. The
  // reads are not checked one by one, since a failure sticks in the reader and is tested once
  // before the children.
  SampleEntry parseSampleEntry(const BoxReader& parent, const Box& box) {
    SampleEntry e;
    e.format = box.type;
    e.offset = box.offset;
    e.size = box.size();
    ByteReader r(box.payload);
    r.skip(6);
    r.u16(e.dataReferenceIndex);
    // Must match the bytes consumed below exactly, including the 8 already read, because the child
    // boxes are searched from this position.
    size_t fixed = 0;  // bytes of fixed fields before the child boxes
    if (isVisualLayout(e.format)) {
      VisualFields v;
      r.skip(16);
      r.u16(v.width);
      r.u16(v.height);
      r.skip(4 + 4 + 4);  // resolutions, reserved
      r.u16(v.frameCount);
      std::span<const uint8_t> name;
      if (r.bytes(32, name)) {
        // The name field is 32 bytes: one length byte and up to 31 characters. The cap keeps a
        // larger length byte from reading past the field.
        size_t len = std::min<size_t>(name[0], 31);
        v.compressorName.assign(name.begin() + 1, name.begin() + 1 + len);
      }
      r.u16(v.depth);
      r.skip(2);
      e.visual = v;
      // 8 common bytes, 16 skipped, 4 for width and height, 12 skipped, 2 for the frame count, 32
      // for the name, 2 for the depth and 2 skipped make 78.
      fixed = 78;
    } else if (isAudioLayout(e.format)) {
      AudioFields a;
      r.u16(a.qtVersion);
      r.skip(2 + 4);  // revision, vendor
      r.u16(a.channels16);
      r.u16(a.sampleSize);
      r.skip(4);  // compression id, packet size
      r.u32(a.sampleRate16_16);
      // 8 common bytes and 20 of sound fields. Versions 1 and 2 add theirs below.
      fixed = 28;
      if (a.qtVersion == 1) {
        r.skip(16);
        fixed += 16;
      } else if (a.qtVersion == 2) {
        uint32_t structSize = 0;
        uint64_t rateBits = 0;
        r.u32(structSize);
        r.u64(rateBits);
        // Copies the bit pattern into the double, since a cast would convert the integer's value
        // instead.
        std::memcpy(&a.qtV2SampleRate, &rateBits, sizeof rateBits);
        r.u32(a.qtV2Channels);
        r.skip(20);
        fixed += 36;
        // structSize counts the 8-byte box header as well: 8 + 28 + 36 = 72. A size of 80
        // therefore skips 8 more bytes and puts the children at 72 in the payload.
        if (structSize > 72) {
          r.skip(structSize - 72);
          fixed += structSize - 72;
        }
      }
      e.audio = a;
    } else if (isMpegFormat(e.format)) {
      fixed = 8;  // "mp4s": the sample-entry header only
    } else {
      // Such an entry keeps only its format, position, size and data reference index.
      return e;  // a format without a known layout: nothing more is read
    }
    if (r.failed()) {
      // The entry ends inside its fixed fields: missing fields read as 0, no children.
      e.truncated = true;
      return e;
    }
    // Reached only when all fixed fields were there, so `fixed` lies within the payload.
    parseEntryChildren(parent.children(box, fixed), e);
    return e;
  }

  void parseEntryChildren(BoxReader level, SampleEntry& e) {
    std::optional<Box> wave;
    while (auto child = level.next()) {
      switch (child->type) {
        case fourcc("esds"):
          // The descriptors follow the 4-byte version and flags word. If they cannot be parsed,
          // e.es stays empty and a later "esds" gets its turn.
          if (!e.es && child->payload.size() >= 4) e.es = parseEsDescriptors(child->payload.subspan(4));
          break;
        case fourcc("avcC"):
          // The first "avcC" counts even when it turns out invalid, which AvcConfig::valid tells.
          if (!e.avc) e.avc = parseAvcConfig(child->payload);
          break;
        case fourcc("hvcC"):
          if (!e.hevc) e.hevc = parseHevcConfig(child->payload);
          break;
        case fourcc("dac3"):
          if (!e.ac3) e.ac3 = parseAc3Config(child->payload);
          break;
        case fourcc("wave"):
          // Only remembered here: an "esds" directly in the entry takes precedence, and it may
          // come after "wave".
          if (!wave) wave = child;
          break;
        case fourcc("sinf"):
          if (!e.protection) e.protection = parseSinf(level, *child);
          break;
        default:
          break;
      }
    }
    noteDamage(level.error());
    // QuickTime sound descriptions may keep the ES descriptor inside "wave".
    if (!e.es && wave && e.format == fourcc("mp4a") && e.audio && e.audio->qtVersion > 0) {
      BoxReader inner = level.children(*wave);
      if (auto esds = inner.find(fourcc("esds")); esds && esds->payload.size() >= 4) {
        e.es = parseEsDescriptors(esds->payload.subspan(4));
      }
      noteDamage(inner.error());
    }
  }

  // Accepts the three kinds of child in any order, and a later duplicate overwrites an earlier
  // one. A child whose fields cannot be read leaves its defaults without a damage note, while
  // broken box headers are noted.
  ProtectionInfo parseSinf(const BoxReader& parent, const Box& box) {
    ProtectionInfo p;
    BoxReader level = parent.children(box);
    while (auto child = level.next()) {
      if (child->type == OriginalFormat::kType) {
        if (auto frma = readBox<OriginalFormat>(*child)) p.originalFormat = frma->dataFormat;
      } else if (child->type == SchemeType::kType) {
        if (auto schm = readBox<SchemeType>(*child)) {
          p.schemeType = schm->schemeType;
          p.schemeVersion = schm->schemeVersion;
        }
      } else if (child->type == fourcc("schi")) {
        BoxReader schi = level.children(*child);
        if (auto box = schi.find(TrackEncryption::kType)) {
          if (auto tenc = readBox<TrackEncryption>(*box)) {
            p.hasTrackEncryption = true;
            p.defaultIsProtected = tenc->isProtected;
            p.defaultPerSampleIvSize = tenc->perSampleIvSize;
            p.defaultKid = tenc->kid;
            // Moved last, because the lines above still read from it.
            p.trackEncryption = std::move(*tenc);
          }
        }
        noteDamage(schi.error());
      }
    }
    noteDamage(level.error());
    return p;
  }
};

// Size of an object descriptor: up to four bytes of seven bits each.
bool readDescriptorHeader(ByteReader& r, uint8_t& tag, size_t& size) {
  if (!r.u8(tag)) return false;
  size = 0;
  // Each byte adds seven low bits, and its top bit says that another follows: 0x81 0x00 gives (1
  // << 7) | 0 = 128. After four bytes the size is taken as it stands, at most 2^28 - 1.
  for (int i = 0; i < 4; ++i) {
    uint8_t b = 0;
    if (!r.u8(b)) return false;
    size = (size << 7) | (b & 0x7F);
    if (!(b & 0x80)) return true;
  }
  return true;
}

// Fills `es` directly, so a body that is cut short can leave some fields set. hasDecoderConfig
// turns true only after all the fixed fields were read.
void parseDecoderConfig(std::span<const uint8_t> body, EsDescriptor& es) {
  ByteReader r(body);
  uint8_t streamByte = 0;
  if (!r.u8(es.objectType) || !r.u8(streamByte) || !r.u24(es.bufferSize) || !r.u32(es.maxBitrate) ||
      !r.u32(es.averageBitrate)) {
    return;
  }
  es.hasDecoderConfig = true;
  // The upper six bits are the stream type: 0x15 gives 5.
  es.streamType = streamByte >> 2;
  while (r.remaining() > 0) {
    uint8_t tag = 0;
    size_t size = 0;
    if (!readDescriptorHeader(r, tag, size) || size > r.remaining()) return;
    std::span<const uint8_t> sub;
    r.bytes(size, sub);
    // The first decoder specific info is copied out and ends the search. Other descriptors are
    // stepped over by their size.
    if (tag == 0x05) {
      es.decoderSpecificInfo.assign(sub.begin(), sub.end());
      return;
    }
  }
}

}  // namespace

// Expects the bytes after the "esds" version and flags. Only a missing or different outer
// descriptor gives nullopt; anything cut short later returns the fields read so far.
std::optional<EsDescriptor> parseEsDescriptors(std::span<const uint8_t> descriptors) {
  ByteReader outer(descriptors);
  uint8_t tag = 0;
  size_t size = 0;
  if (!readDescriptorHeader(outer, tag, size) || tag != 0x03) return std::nullopt;
  // A size larger than what is left is clamped to the data that is there.
  std::span<const uint8_t> body = outer.rest().subspan(0, std::min(size, outer.remaining()));
  ByteReader r(body);
  EsDescriptor es;
  uint8_t flags = 0;
  if (!r.u16(es.esId) || !r.u8(flags)) return es;
  // The flag bits announce optional fields, stored in this order. Each one present must be
  // skipped, or the search below would start in the middle of them.
  if (flags & 0x80) r.skip(2);  // depends-on ES id
  if (flags & 0x40) {           // URL
    uint8_t len = r.u8();
    r.skip(len);
  }
  if (flags & 0x20) r.skip(2);  // OCR ES id
  while (r.ok() && r.remaining() > 0) {
    uint8_t subTag = 0;
    size_t subSize = 0;
    if (!readDescriptorHeader(r, subTag, subSize) || subSize > r.remaining()) break;
    std::span<const uint8_t> sub;
    r.bytes(subSize, sub);
    if (subTag == 0x04) {
      parseDecoderConfig(sub, es);
      break;
    }
  }
  return es;
}

// All or nothing: parameter sets gather in local vectors, and `c` is filled only after the last
// one was read. Any earlier return gives a default config that is not marked valid.
AvcConfig parseAvcConfig(std::span<const uint8_t> payload) {
  AvcConfig c;
  ByteReader r(payload);
  uint8_t version = 0;
  uint8_t profile = 0;
  uint8_t compat = 0;
  uint8_t level = 0;
  uint8_t lengthByte = 0;
  uint8_t spsCount = 0;
  if (!r.u8(version) || !r.u8(profile) || !r.u8(compat) || !r.u8(level) || !r.u8(lengthByte) || !r.u8(spsCount)) {
    return c;
  }
  if (version != 1) return c;
  std::vector<Bytes> sps;
  std::vector<Bytes> pps;
  // The count is in the low five bits: 0xE1 means one set.
  for (unsigned i = 0; i < (spsCount & 0x1Fu); ++i) {
    uint16_t len = 0;
    std::span<const uint8_t> unit;
    if (!r.u16(len) || !r.bytes(len, unit)) return c;
    sps.emplace_back(unit.begin(), unit.end());
  }
  uint8_t ppsCount = 0;
  if (!r.u8(ppsCount)) return c;
  for (unsigned i = 0; i < ppsCount; ++i) {
    uint16_t len = 0;
    std::span<const uint8_t> unit;
    if (!r.u16(len) || !r.bytes(len, unit)) return c;
    pps.emplace_back(unit.begin(), unit.end());
  }
  c.valid = true;
  c.version = version;
  c.profile = profile;
  c.profileCompatibility = compat;
  c.level = level;
  // The low two bits hold the length size less one: 0xFF gives 4 bytes.
  c.naluLengthSize = static_cast<uint8_t>(1 + (lengthByte & 3));
  c.sequenceParameterSets = std::move(sps);
  c.pictureParameterSets = std::move(pps);
  return c;
}

HevcConfig parseHevcConfig(std::span<const uint8_t> payload) {
  HevcConfig c;
  if (payload.size() < 22) {
    // Too short for the fixed fields: everything reads as 0.
    c.lumaBitDepth = c.chromaBitDepth = 0;
    c.naluLengthSize = 0;
    return c;
  }
  // The fixed fields take exactly the 22 bytes checked above, so their reads need no checks of
  // their own.
  ByteReader r(payload);
  c.version = r.u8();
  // One byte holds three fields: 0x21 is profile space 0, tier 1, profile 1.
  const uint8_t b1 = r.u8();
  c.profileSpace = b1 >> 6;
  c.tier = (b1 >> 5) & 1;
  c.profile = b1 & 0x1F;
  c.profileCompatibility = r.u32();
  c.constraints = (uint64_t{r.u16()} << 32) | r.u32();
  c.level = r.u8();
  r.skip(2);  // min spatial segmentation
  r.skip(1);  // parallelism type
  c.chromaFormat = r.u8() & 3;
  // Stored as the depth less 8, in three bits: 2 means 10 bits.
  c.lumaBitDepth = static_cast<uint8_t>(8 + (r.u8() & 7));
  c.chromaBitDepth = static_cast<uint8_t>(8 + (r.u8() & 7));
  c.averageFrameRate = r.u16();
  const uint8_t b21 = r.u8();
  c.constantFrameRate = b21 >> 6;
  c.naluLengthSize = static_cast<uint8_t>(1 + (b21 & 3));
  uint8_t arrayCount = 0;
  // A payload of exactly 22 bytes ends here, with its fixed fields and no arrays.
  if (!r.u8(arrayCount)) return c;
  for (unsigned i = 0; i < arrayCount; ++i) {
    uint8_t head = 0;
    uint16_t units = 0;
    if (!r.u8(head) || !r.u16(units)) break;
    HevcConfig::NalArray array;
    array.complete = (head & 0x80) != 0;
    array.nalType = head & 0x3F;
    bool good = true;
    // An array cut short is dropped whole, while the complete ones before it are kept. This
    // differs from parseAvcConfig, which then gives up all its sets.
    for (unsigned j = 0; j < units && good; ++j) {
      uint16_t len = 0;
      std::span<const uint8_t> unit;
      good = r.u16(len) && r.bytes(len, unit);
      if (good) array.units.emplace_back(unit.begin(), unit.end());
    }
    if (!good) break;
    c.arrays.push_back(std::move(array));
  }
  return c;
}

// Takes bit fields from three bytes, some of them crossing a byte border. For 0x10 0x3D 0xC0, bsid
// is 8, acmod 7, lfeon 1, and the rate code joins 01 and 110 to 14, which is 384 in the table. A
// payload under three bytes gives the defaults.
Ac3Config parseAc3Config(std::span<const uint8_t> payload) {
  Ac3Config c;
  if (payload.size() < 3) return c;
  const uint32_t b0 = payload[0];
  const uint32_t b1 = payload[1];
  const uint32_t b2 = payload[2];
  static constexpr uint32_t kRates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
                                          192, 224, 256, 320, 384, 448, 512, 576, 640};
  c.fscod = b0 >> 6;
  c.bsid = (b0 >> 1) & 31;
  c.bsmod = ((b0 << 2) | (b1 >> 6)) & 7;
  c.acmod = (b1 >> 3) & 7;
  c.lfeon = (b1 >> 2) & 1;
  const uint32_t code = ((b1 << 3) | (b2 >> 5)) & 31;
  // Five bits reach 31 but the table has 19 entries, so the code is checked before the lookup.
  c.dataRate = code < 19 ? kRates[code] : ((b0 << 5) | (b1 >> 3));
  return c;
}

// Has no error return of its own: callers look at `movie` and `damage` in the result.
InitSegment parseInitSegment(std::span<const uint8_t> data) {
  Parser parser;
  parser.parseFile(data);
  // The result is a member of a local object, so a plain return would copy it.
  return std::move(parser.result);
}

}  // namespace mp4
