/*
 * Encrypts the samples of one track of a fragmented MP4 held in memory and returns a new file, in
 * the 'cenc' (AES-CTR) or 'cbcs' (AES-CBC) scheme. A run parses the input, settles a plan for the
 * track, then walks the top-level boxes in order: the movie box gains the protection data, each
 * moof is rebuilt with a fresh mdat behind it, and the rest is copied. For each fragment the
 * protected ranges are planned from the clear samples before the copies are encrypted by that same
 * plan. The plan, the IV counter and the stream's parameter sets are shared state that moves
 * forward sample by sample, so samples must be planned in file order. Segment indexes are
 * corrected last, when the final position of each box is known.
 */
#include "mp4/cenc.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "crypto/aes.h"
#include "mp4/avc_slice_header.h"
#include "mp4/box_reader.h"
#include "mp4/codec_names.h"
#include "mp4/fragment_reader.h"
#include "mp4/init_segment.h"

namespace mp4 {
namespace {

using Subsample = SampleEncryption::Subsample;

// The whole counter block is stored for each sample: the upper 8 bytes stay the same through a run
// and the lower 8 count blocks.
constexpr size_t kCencIvSize = 16;
// The clear count of a subsample is a 16-bit field, so a longer run needs several entries.
constexpr uint32_t kMaxClearRun = 0xFFFF;

Error fail(ErrorCode code, const std::string& message) { return makeError(code, "cenc: " + message); }

// How the protected track's samples are laid out and encrypted.
struct Plan {
  // The constructor sets this field; makePlan fills in the others and must succeed before a sample
  // is planned.
  uint32_t trackId = 0;
  bool video = false;
  uint32_t protectedFormat = 0;  // encv or enca
  unsigned nalLengthSize = 0;    // 0: the sample is not made of length-prefixed NAL units
  bool hevc = false;
  AvcSliceHeaderReader slices;   // 'cbcs' AVC: parameter sets for the slice headers
};

// Big-endian, for the 1, 2 or 4 length bytes that makePlan lets through: 00 00 01 02 gives 258.
// More than 4 bytes would push the first ones out of the result.
uint32_t readLength(std::span<const uint8_t> bytes) {
  uint32_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// Overwrites four existing bytes in big-endian order. The buffer must already reach at + 4, since
// nothing is appended or checked here.
void put32(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Collects (clear, protected) pairs: clear runs merge into the next protected range,
// clear runs over 65535 bytes are split.
class SubsampleList {
 public:
  // A call without protected bytes only raises the pending count. add(5, 0) followed by add(10,
  // 32) therefore yields the single pair (15, 32).
  void add(uint64_t clear, uint32_t protectedBytes) {
    pendingClear += clear;
    if (protectedBytes == 0) return;
    flush(protectedBytes);
  }
  // Clear bytes after the last protected range get an entry of their own, so that the pairs add up
  // to the full sample size. The list is moved out, so call this once, at the end.
  std::vector<Subsample> finish() {
    if (pendingClear > 0) flush(0);
    return std::move(list);
  }

 private:
  // 70000 clear bytes before 32 protected ones become (65535, 0) and (4465, 32). A run of exactly
  // 65535 bytes stays in one entry, because the loop only splits what is larger.
  void flush(uint32_t protectedBytes) {
    while (pendingClear > kMaxClearRun) {
      list.push_back({static_cast<uint16_t>(kMaxClearRun), 0});
      pendingClear -= kMaxClearRun;
    }
    list.push_back({static_cast<uint16_t>(pendingClear), protectedBytes});
    pendingClear = 0;
  }
  uint64_t pendingClear = 0;
  std::vector<Subsample> list;
};

// One object serves one run: the IV, the parameter sets and the sample count are carried from
// fragment to fragment and are not reset.
class Encryptor {
 public:
  Encryptor(const CencParams& params, uint32_t trackId, std::span<const uint8_t> data)
      : params(params), data(data), ctr(params.key), cbc(params.key) {
    plan.trackId = trackId;
  }

  Result<Bytes> run() {
    std::vector<Box> top;
    BoxReader reader(data);
    while (auto box = reader.next()) top.push_back(*box);
    // next() also stops at a malformed box, so the error has to be checked before the list is
    // taken as complete.
    if (reader.error()) return reader.error();

    const InitSegment init = parseInitSegment(data);
    if (!init.movie) return fail(ErrorCode::Corrupt, "no movie box: nothing to protect");
    const Track* track = init.movie->findTrack(plan.trackId);
    if (track == nullptr) return fail(ErrorCode::Corrupt, "no track " + std::to_string(plan.trackId) + " to protect");
    if (Error e = makePlan(*track)) return e;
    // Only samples in fragments are rewritten. Samples described by the movie box would stay clear
    // while the track is marked as protected.
    if (track->sampleCount > 0) {
      return fail(ErrorCode::Unsupported, "track " + std::to_string(plan.trackId) + " keeps samples in the movie box");
    }
    auto fragments = readFragments(data, init.movie->trackExtends);
    if (!fragments) return fragments.error();
    if (!startIv()) return fail(ErrorCode::Unsupported, "no random IV");

    Bytes out;
    out.reserve(data.size() + data.size() / 16 + 4096);
    // The file type box comes first in the output whether or not the input has one; the loop below
    // skips the input's own.
    appendBox(out, fileType(init.fileType));
    std::map<uint64_t, const Fragment*> byMoof;
    std::map<uint64_t, bool> replacedMdat;
    for (const Fragment& f : *fragments) {
      // The pointers refer to elements of the fragments vector, which must not change while the
      // boxes are being written.
      byMoof[f.moofOffset] = &f;
      // The key is the offset of the mdat payload, not of the box, which is why the loop adds the
      // header size before looking it up. Size and offset both 0 record nothing.
      if (f.mdatSize > 0 || f.mdatOffset > 0) replacedMdat[f.mdatOffset] = true;
    }
    // Where each top-level box of the input (and the input's end) went in the output,
    // and the segment indexes, copied as they are and relocated once all is written.
    std::map<uint64_t, uint64_t> moved;
    std::vector<std::pair<Box, size_t>> indexes;
    for (const Box& box : top) {
      // A replaced mdat is recorded too, although it is not copied. Its entry then holds the
      // output size after the rebuilt moof and mdat, the same place where the next box starts.
      moved[box.offset] = box.type == fourcc("ftyp") ? 0 : out.size();
      if (box.type == fourcc("ftyp")) continue;
      if (box.type == SegmentIndex::kType) indexes.emplace_back(box, out.size());
      // Compared by offset as well, so that only the movie box that was parsed into the plan is
      // rewritten.
      if (box.type == fourcc("moov") && box.offset == init.movie->offset) {
        auto moov = rewriteMoov(reader, box, *track);
        if (!moov) return moov.error();
        out.insert(out.end(), moov->begin(), moov->end());
      } else if (box.type == fourcc("moof")) {
        if (Error e = rewriteFragment(reader, box, *byMoof.at(box.offset), out)) return e;
      } else if (box.type == fourcc("mdat") && replacedMdat.count(box.offset + box.headerSize)) {
        continue;  // its samples follow the rebuilt moof
      } else {
        out.insert(out.end(), box.bytes.begin(), box.bytes.end());
      }
    }
    // An input without fragments, such as a lone initialization segment, passes. Fragments without
    // a sample of the track are an error, as nothing would have been encrypted.
    if (!fragments->empty() && protectedSamples == 0) {
      return fail(ErrorCode::Corrupt, "the fragments hold no sample of track " + std::to_string(plan.trackId));
    }
    // The last reference of an index may end at the end of the input, where no box starts, so that
    // position needs an entry as well.
    moved[data.size()] = out.size();
    // An index can stand before the fragments it refers to, so this has to wait until the last box
    // has been written.
    for (const auto& [box, at] : indexes) relocateIndex(box, at, moved, out);
    return out;
  }

 private:
  bool cbcs() const { return params.scheme == CencScheme::Cbcs; }

  // The first sample description alone decides the layout. The format code is tried first, and the
  // track's handler type settles only formats that are not recognized.
  Error makePlan(const Track& track) {
    if (track.sampleEntries.empty()) return fail(ErrorCode::Corrupt, "track has no sample description");
    const SampleEntry& first = track.sampleEntries.front();
    const uint32_t format = first.format;
    // A second pass would encrypt data that is already encrypted and record 'encv' or 'enca' as
    // the original format.
    if (format == fourcc("encv") || format == fourcc("enca")) {
      return fail(ErrorCode::Unsupported, "track " + std::to_string(plan.trackId) + " is already protected");
    }
    if (format == fourcc("mp4a")) {
      plan.video = false;
    } else if (isVideoFormat(format) || format == fourcc("mp4v")) {
      plan.video = true;
    } else if (track.type() == TrackType::Audio || track.type() == TrackType::Video) {
      plan.video = track.type() == TrackType::Video;
    } else {
      return fail(ErrorCode::Unsupported,
                  "track " + std::to_string(plan.trackId) + " ('" + fourccPrintable(format) + "') is neither audio nor video");
    }
    plan.protectedFormat = plan.video ? fourcc("encv") : fourcc("enca");
    if (first.avc) {
      if (!first.avc->valid) return fail(ErrorCode::Corrupt, "unreadable avcC");
      plan.nalLengthSize = first.avc->naluLengthSize;
      for (const Bytes& sps : first.avc->sequenceParameterSets) plan.slices.addParameterSet(sps);
      for (const Bytes& pps : first.avc->pictureParameterSets) plan.slices.addParameterSet(pps);
    } else if (first.hevc) {
      plan.hevc = true;
      plan.nalLengthSize = first.hevc->naluLengthSize;
      // The 'cbcs' path needs the length of the slice header to find where protection starts, and
      // the reader held in the plan parses AVC slices only.
      if (cbcs()) return fail(ErrorCode::Unsupported, "'cbcs' of HEVC is not supported");
    }
    // What passes is 0, for samples that are not split into NAL units, and the length sizes 1, 2
    // and 4.
    if (plan.nalLengthSize == 3 || plan.nalLengthSize > 4) {
      return fail(ErrorCode::Corrupt, "NAL length size " + std::to_string(plan.nalLengthSize));
    }
    return Error{};
  }

  // A fixed IV is taken whole. Otherwise the first 8 bytes are random and the block counter in the
  // last 8 starts at 0, leaving it the full 64-bit range. 'cbcs' needs no counter, because its
  // constant IV comes from the parameters. False means that the random source failed.
  bool startIv() {
    if (cbcs()) return true;
    if (params.fixedIv) {
      iv = *params.fixedIv;
      return true;
    }
    iv.fill(0);
    return crypto::randomBytes(std::span(iv).first(8));
  }

  // Keeps the input's brands and adds 'iso6' at most once; without an input box the major brand is
  // 'mp42'.
  static FileType fileType(const std::optional<FileType>& input) {
    FileType ft = input.value_or(FileType{fourcc("mp42"), 0, {}});
    bool hasIso6 = false;
    for (uint32_t brand : ft.compatibleBrands) hasIso6 = hasIso6 || brand == fourcc("iso6");
    if (!hasIso6) ft.compatibleBrands.push_back(fourcc("iso6"));
    return ft;
  }

  // ---- movie ------------------------------------------------------------------------

  using ChildRewrite = std::function<std::optional<Result<Bytes>>(const BoxReader& level, const Box& child)>;

  // Copies a box with its header written anew, `skip` bytes of its own fields, each
  // child as `child` gives it (unchanged when it gives nothing), then `tail`.
  static Result<Bytes> rebuild(const BoxReader& parent, const Box& box, size_t skip, const ChildRewrite& child,
                               const Bytes& tail = {}) {
    Bytes out;
    const size_t at = beginBox(out, box.type);
    // Must come before the copy below, which would otherwise run past the payload.
    if (skip > box.payload.size()) return fail(ErrorCode::Corrupt, "'" + fourccPrintable(box.type) + "' too short");
    out.insert(out.end(), box.payload.begin(), box.payload.begin() + static_cast<std::ptrdiff_t>(skip));
    BoxReader level = parent.children(box, skip);
    while (auto c = level.next()) {
      // Three outcomes: nothing keeps the child as it is, an error ends the whole rebuild, and
      // bytes take the child's place, header included.
      auto replaced = child(level, *c);
      if (!replaced) {
        out.insert(out.end(), c->bytes.begin(), c->bytes.end());
      } else if (!*replaced) {
        return replaced->error();
      } else {
        out.insert(out.end(), (*replaced)->begin(), (*replaced)->end());
      }
    }
    if (level.error()) return level.error();
    out.insert(out.end(), tail.begin(), tail.end());
    endBox(out, at);
    return out;
  }

  // Keeps the original format next to the scheme and the track's default key data, so that a
  // player can find the codec again after the sample entry has been renamed.
  Bytes protectionInfo(uint32_t originalFormat) const {
    Bytes sinf;
    const size_t at = beginBox(sinf, fourcc("sinf"));
    appendBox(sinf, OriginalFormat{originalFormat});
    SchemeType schm;
    schm.schemeType = cbcs() ? fourcc("cbcs") : fourcc("cenc");
    appendBox(sinf, schm);
    const size_t schi = beginBox(sinf, fourcc("schi"));
    TrackEncryption tenc;
    tenc.kid = params.kid;
    if (cbcs()) {
      tenc.version = 1;
      // These must agree with the pattern applySample uses. Audio declares 0 and 0, meaning no
      // pattern, and there each whole block is encrypted.
      tenc.cryptByteBlock = plan.video ? kCbcsCryptBlocks : 0;
      tenc.skipByteBlock = plan.video ? kCbcsSkipBlocks : 0;
      tenc.perSampleIvSize = 0;
      // With a per-sample IV size of 0, readers take this IV for each sample; applySample starts
      // its chains from the same value.
      tenc.constantIv.assign(params.iv.begin(), params.iv.end());
    } else {
      tenc.perSampleIvSize = kCencIvSize;
    }
    appendBox(sinf, tenc);
    endBox(sinf, schi);
    endBox(sinf, at);
    return sinf;
  }

  Result<Bytes> rewriteMoov(const BoxReader& top, const Box& moov, const Track& track) {
    Bytes pssh;
    for (const ProtectionSystemHeader& p : params.pssh) appendBox(pssh, p);
    // A sample entry keeps its fields and children unchanged. Only its type changes, and the
    // protection data is appended as the last child, carrying the old type.
    auto entry = [&](const BoxReader&, const Box& e) -> std::optional<Result<Bytes>> {
      Bytes out;
      const size_t at = beginBox(out, plan.protectedFormat);
      out.insert(out.end(), e.payload.begin(), e.payload.end());
      const Bytes sinf = protectionInfo(e.type);
      out.insert(out.end(), sinf.begin(), sinf.end());
      endBox(out, at);
      return Result<Bytes>(std::move(out));
    };
    // The path moov/trak/mdia/minf/stbl/stsd down to the sample entries of the track.
    std::function<std::optional<Result<Bytes>>(const BoxReader&, const Box&)> step;
    // Held in a std::function because it passes itself down to rebuild at each level. Other tracks
    // are returned as they came, since a trak is opened only at the offset of the chosen track.
    step = [&](const BoxReader& level, const Box& b) -> std::optional<Result<Bytes>> {
      if (b.type == fourcc("trak")) {
        if (b.offset != track.offset) return std::nullopt;
        return rebuild(level, b, 0, step);
      }
      if (b.type == fourcc("mdia") || b.type == fourcc("minf") || b.type == fourcc("stbl")) {
        return rebuild(level, b, 0, step);
      }
      // The 8 skipped bytes are the version and flags and the entry count. The count stays right
      // because entries are replaced one for one.
      if (b.type == fourcc("stsd")) return rebuild(level, b, 8, entry);
      return std::nullopt;
    };
    // The pssh boxes go in as the tail, after the existing children of the movie box.
    return rebuild(top, moov, 0, step, pssh);
  }

  // ---- fragments ----------------------------------------------------------------------

  Result<std::vector<Subsample>> nalSubsamples(std::span<const uint8_t> sample) {
    // Walks the length-prefixed NAL units and gives each byte of the sample to either a clear or a
    // protected run. The length prefix and the NAL header stay clear, so the units can still be
    // told apart without the key.
    SubsampleList list;
    const unsigned lengthSize = plan.nalLengthSize;
    const unsigned headerSize = plan.hevc ? 2 : 1;
    size_t pos = 0;
    while (pos < sample.size()) {
      if (sample.size() - pos < lengthSize) return fail(ErrorCode::Corrupt, "NAL length runs past the sample");
      const uint32_t length = readLength(sample.subspan(pos, lengthSize));
      // The check above guarantees that this subtraction cannot wrap, and comparing with what is
      // left avoids adding an untested length to pos.
      if (length > sample.size() - pos - lengthSize) {
        return fail(ErrorCode::Corrupt, "NAL unit of " + std::to_string(length) + " bytes runs past the sample");
      }
      const std::span<const uint8_t> nal = sample.subspan(pos + lengthSize, length);
      pos += lengthSize + length;
      // Units with nothing after their header, empty ones included, stay clear. This also ensures
      // there is a byte to read for the type below.
      if (length <= headerSize) {
        list.add(lengthSize + length, 0);
        continue;
      }
      const unsigned type = plan.hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
      if (!cbcs()) {
        const bool vcl = plan.hevc ? type < 32 : (type >= 1 && type <= 5);
        const uint32_t body = vcl ? length - headerSize : 0;
        // Rounded down to whole blocks, with the remainder added to the clear bytes in front. An
        // AVC slice of 100 bytes with a 4-byte length has a body of 99, so 96 bytes are protected
        // and 8 stay clear. Each range then starts on a keystream block boundary.
        const uint32_t protectedBytes = body / 16 * 16;
        list.add(lengthSize + length - protectedBytes, protectedBytes);
        continue;
      }
      // 'cbcs' AVC: slices are protected after their header; parameter sets met in the
      // stream serve the slices after them.
      if (type == 7 || type == 8) plan.slices.addParameterSet(nal);
      if (type != 1 && type != 5) {
        list.add(lengthSize + length, 0);
        continue;
      }
      auto header = plan.slices.headerSize(nal);
      if (!header) return fail(header.error().code, header.error().message);
      // The header size counts from the first byte of the NAL unit. With a unit of 1000 bytes, a
      // header of 7 and a 4-byte length, the pair is (11, 993); applySample encrypts within the 62
      // whole blocks and leaves the last byte clear.
      const uint32_t rest = length - static_cast<uint32_t>(*header);
      // Less than one block cannot be encrypted by CBC here, so the unit is counted as clear.
      if (rest < 16) {
        list.add(lengthSize + length, 0);
      } else {
        list.add(lengthSize + *header, rest);
      }
    }
    return list.finish();
  }

  // The senc entry of one sample: its protected ranges and, for 'cenc', its IV. The
  // IV counter moves on by the blocks the sample will use.
  Result<SampleEncryption::Entry> planSample(std::span<const uint8_t> sample, bool& usesSubsamples) {
    // A sample without NAL units gets no subsample list, which applySample reads as one range over
    // the entire sample.
    SampleEncryption::Entry entry;
    uint64_t protectedBytes = sample.size();
    if (plan.nalLengthSize > 0) {
      auto subsamples = nalSubsamples(sample);
      if (!subsamples) return subsamples.error();
      entry.subsamples = std::move(*subsamples);
      usesSubsamples = true;
      protectedBytes = 0;
      for (const Subsample& r : entry.subsamples) protectedBytes += r.protectedBytes;
    }
    if (!cbcs()) {
      // Stored before the counter moves, so the entry holds the IV this sample starts with.
      entry.iv.assign(iv.begin(), iv.end());
      uint64_t low = 0;
      for (int i = 8; i < 16; ++i) low = (low << 8) | iv[i];
      uint64_t blocks = 0;
      if (entry.subsamples.empty()) {
        // A partial block uses up a full counter value. A sample of 100 bytes takes (100 + 15) /
        // 16 = 7 blocks, and the next sample starts 7 higher, so no two samples share keystream
        // blocks.
        blocks = (protectedBytes + 15) / 16;
      } else {
        for (const Subsample& r : entry.subsamples) blocks += (uint64_t{r.protectedBytes} + 15) / 16;
      }
      low += blocks;
      // Only the lower half is written back. An overflow wraps to 0 within these 8 bytes and does
      // not carry into the upper half.
      for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
    }
    return entry;
  }

  // Encrypts one sample in place as its senc entry says.
  Error applySample(std::span<uint8_t> sample, const SampleEncryption::Entry& entry) {
    // Declared outside the branch because ranges may refer to it until the end of the function.
    std::vector<Subsample> whole;
    if (entry.subsamples.empty()) whole.push_back({0, static_cast<uint32_t>(sample.size())});
    const std::vector<Subsample>& ranges = entry.subsamples.empty() ? whole : entry.subsamples;
    size_t pos = 0;
    if (!cbcs()) {
      Key16 sampleIv{};
      std::copy(entry.iv.begin(), entry.iv.end(), sampleIv.begin());
      ctr.start(sampleIv);
      for (const Subsample& r : ranges) {
        pos += r.clearBytes;
        ctr.apply(sample.subspan(pos, r.protectedBytes));  // the keystream runs on across ranges
        pos += r.protectedBytes;
      }
      return ctr.ok() ? Error{} : fail(ErrorCode::Unsupported, "AES-CTR failed");
    }
    const unsigned crypt = plan.video ? kCbcsCryptBlocks : 1;
    const unsigned skip = plan.video ? kCbcsSkipBlocks : 0;
    for (const Subsample& r : ranges) {
      pos += r.clearBytes;
      std::span<uint8_t> range = sample.subspan(pos, r.protectedBytes);
      pos += r.protectedBytes;
      // The chain starts again from the constant IV at each protected range, not just at each
      // sample, so that a range can be decrypted by itself.
      cbc.start(params.iv);
      // Whole blocks only; a trailing partial block stays clear.
      if (skip == 0) {
        cbc.encryptBlocks(range.first(range.size() / 16 * 16));
        continue;
      }
      // Steps through the range one pattern at a time while a whole block is left. If crypt were 1
      // and skip 9, a range of 400 bytes would have 25 blocks, of which 0, 10 and 20 are
      // encrypted. The chain is not restarted between these calls.
      for (size_t block = 0; (block + 1) * 16 <= range.size(); block += crypt + skip) {
        // Shortens the last run when fewer whole blocks remain than the pattern would encrypt.
        const size_t n = std::min<size_t>(crypt, range.size() / 16 - block);
        cbc.encryptBlocks(range.subspan(block * 16, n * 16));
      }
    }
    return cbc.ok() ? Error{} : fail(ErrorCode::Unsupported, "AES-CBC failed");
  }

  // Rebuilds one moof and writes it with a new mdat. The moof is written first, with
  // the senc entries planned from the clear samples; then the samples are copied into
  // the mdat and encrypted there, so each byte is copied once.
  Error rewriteFragment(const BoxReader& top, const Box& moofBox, const Fragment& fragment, Bytes& out) {
    Bytes moof;
    struct Patch {
      size_t at;        // of a 32-bit field in the moof
      uint64_t offset;  // in the new mdat payload
    };
    struct Planned {
      const Sample* sample;
      const SampleEncryption::Entry* entry;  // null: copied clear
    };
    std::vector<Patch> runPatches;
    // Samples of all tracks in the order of their runs, which is also the order of the new mdat
    // payload.
    std::vector<Planned> order;
    // Lives outside the loop because the planned samples point into it until they are encrypted.
    std::vector<SampleEncryption::Entry> entries;  // of the protected traf
    size_t saioField = 0;
    size_t sencStart = 0;
    bool protectedTraf = false;
    uint64_t payloadSize = 0;

    const size_t at = beginBox(moof, fourcc("moof"));
    BoxReader level = top.children(moofBox);
    size_t trafIndex = 0;
    while (auto child = level.next()) {
      if (child->type != fourcc("traf")) {
        moof.insert(moof.end(), child->bytes.begin(), child->bytes.end());
        continue;
      }
      // Track fragments are paired with the parsed ones by position, so the index moves on for
      // each traf, protected or not.
      const TrackFragment& traf = fragment.tracks.at(trafIndex++);
      const bool protect = traf.trackId == plan.trackId;
      // There is room for one set of entries and one auxiliary offset per moof.
      if (protect && protectedTraf) {
        return fail(ErrorCode::Unsupported, "two track fragments of the protected track in one moof");
      }
      SampleEncryption senc;
      senc.ivSize = cbcs() ? 0 : kCencIvSize;
      bool usesSubsamples = false;
      const size_t trafAt = beginBox(moof, fourcc("traf"));
      BoxReader parts = level.children(*child);
      size_t runIndex = 0;
      while (auto part = parts.next()) {
        if (part->type == TrackFragmentHeader::kType) {
          auto tfhd = readBox<TrackFragmentHeader>(*part);
          if (!tfhd) return tfhd.error();
          // Data offsets then count from the start of the moof. An absolute base offset would be
          // wrong once boxes before it have grown.
          tfhd->flags = (tfhd->flags & ~TrackFragmentHeader::kBaseDataOffset) | TrackFragmentHeader::kDefaultBaseIsMoof;
          appendBox(moof, *tfhd);
        } else if (part->type == TrackRunBox::kType) {
          auto trun = readBox<TrackRunBox>(*part);
          if (!trun) return trun.error();
          if (runIndex >= traf.runs.size()) return fail(ErrorCode::Corrupt, "trun without samples");
          const TrackRun& run = traf.runs[runIndex++];
          // The field is forced to exist, with 0 for now, because the real offset depends on the
          // size of the finished moof.
          trun->flags |= TrackRunBox::kDataOffset;
          trun->dataOffset = 0;
          const size_t trunAt = moof.size();
          appendBox(moof, *trun);
          // The data offset follows 8 bytes of box header, 4 of version and flags and 4 of sample
          // count. The payload size so far is where this run's first sample will land.
          runPatches.push_back({trunAt + 16, payloadSize});
          for (size_t i = run.firstSample; i < run.firstSample + run.sampleCount; ++i) {
            const Sample& s = traf.samples[i];
            payloadSize += s.size;
            order.push_back({&s, nullptr});
            if (!protect) continue;
            // Reads the clear input and advances the IV counter, so this must run once per sample
            // and in order. Encryption keeps the size, so the sizes in the trun stay valid.
            auto entry = planSample(data.subspan(s.offset, s.size), usesSubsamples);
            if (!entry) {
              return fail(entry.error().code, "track " + std::to_string(traf.trackId) + " sample " + std::to_string(i) +
                                                  ": " + entry.error().message);
            }
            senc.entries.push_back(std::move(*entry));
          }
        } else {
          moof.insert(moof.end(), part->bytes.begin(), part->bytes.end());
        }
      }
      if (parts.error()) return parts.error();
      if (protect) {
        protectedTraf = true;
        if (usesSubsamples) senc.flags = SampleEncryption::kUseSubsamples;
        SampleAuxInfoSizes saiz;
        if (usesSubsamples) {
          for (size_t i = 0; i < senc.entries.size(); ++i) {
            const size_t size = senc.entrySize(senc.entries[i]);
            // Sizes are stored in one byte. In the standard layout an entry takes the IV, 2 bytes
            // of count and 6 per subsample: with a 16-byte IV, 39 subsamples need 252 bytes and 40
            // need 258, which is refused.
            if (size > 255) {
              return fail(ErrorCode::Unsupported, "sample " + std::to_string(i) + " needs " + std::to_string(size) +
                                                      " bytes of auxiliary information (at most 255)");
            }
            saiz.sizes.push_back(static_cast<uint8_t>(size));
          }
        } else if (senc.ivSize > 0) {
          // Without subsamples each entry is just its IV, so one default size covers them all.
          saiz.defaultSize = senc.ivSize;
          saiz.sampleCount = static_cast<uint32_t>(senc.entries.size());
        }
        appendBox(moof, saiz);
        SampleAuxInfoOffsets saio;
        saio.offsets = {0};
        // The offset itself comes after the 8-byte header, the version and flags, and the entry
        // count. It is patched once the position of the senc box is known.
        saioField = moof.size() + 16;
        appendBox(moof, saio);
        sencStart = moof.size();
        appendBox(moof, senc);
        // Moved before pointers to its elements are taken; the vector must not grow or be replaced
        // afterwards.
        entries = std::move(senc.entries);
        // The protected samples of this traf, in order, take the planned entries.
        size_t k = 0;
        for (Planned& p : order) {
          // The list also holds samples of other track fragments in this moof, which keep a null
          // entry and are copied clear.
          if (p.entry == nullptr && k < entries.size() && isOf(traf, p.sample)) p.entry = &entries[k++];
        }
        protectedSamples += entries.size();
      }
      endBox(moof, trafAt);
    }
    if (level.error()) return level.error();
    endBox(moof, at);

    // The box size includes its own header, so a payload of up to 4294967287 bytes still fits the
    // 32-bit size field.
    const size_t mdatHeader = payloadSize + 8 > std::numeric_limits<uint32_t>::max() ? 16 : 8;
    for (const Patch& p : runPatches) {
      // With a moof of 600 bytes and an 8-byte mdat header, a run that starts 5000 bytes into the
      // payload gets the offset 5608.
      const uint64_t offset = moof.size() + mdatHeader + p.offset;
      // The data offset of a trun is a signed 32-bit field.
      if (offset > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return fail(ErrorCode::Unsupported, "fragment too large for 32-bit data offsets");
      }
      put32(moof, p.at, static_cast<uint32_t>(offset));
    }
    // The first senc entry: after the senc header, its version and flags, and its count.
    if (protectedTraf) put32(moof, saioField, static_cast<uint32_t>(sencStart + 16));

    out.insert(out.end(), moof.begin(), moof.end());
    const size_t mdat = beginBox(out, fourcc("mdat"));
    out.reserve(out.size() + payloadSize);
    for (const Planned& p : order) {
      const size_t start = out.size();
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(p.sample->offset),
                 data.begin() + static_cast<std::ptrdiff_t>(p.sample->offset + p.sample->size));
      if (p.entry == nullptr) continue;
      // Works on the copy in the output, so the input stays clear for planning later fragments.
      // The span is taken anew for each sample because the insert above may move the buffer.
      if (Error e = applySample(std::span(out).subspan(start, p.sample->size), *p.entry)) return e;
    }
    endBox(out, mdat);
    return Error{};
  }

  // A segment index counts the bytes of the moof and mdat pairs it references, which
  // grew: its first offset and referenced sizes are written anew from where the
  // referenced top-level boxes went (`moved`: input offset to output offset). An index
  // that cannot be read or whose references do not start and end at top-level boxes of
  // the input stays as it came.
  static void relocateIndex(const Box& box, size_t at, const std::map<uint64_t, uint64_t>& moved, Bytes& out) {
    auto index = readBox<SegmentIndex>(box);
    if (!index) return;
    auto where = [&](uint64_t offset) -> std::optional<uint64_t> {
      auto found = moved.find(offset);
      return found == moved.end() ? std::nullopt : std::optional(found->second);
    };
    // Index offsets count from the first byte after the index box. The box is copied at its
    // original size, so the same size gives the anchor in the output.
    const uint64_t anchorIn = box.offset + box.size();
    const uint64_t anchorOut = at + box.size();
    if (index->firstOffset > std::numeric_limits<uint64_t>::max() - anchorIn) return;
    uint64_t from = anchorIn + index->firstOffset;
    std::optional<uint64_t> fromOut = where(from);
    if (!fromOut || *fromOut < anchorOut) return;
    index->firstOffset = *fromOut - anchorOut;
    // Version 0 stores the first offset in 32 bits.
    if (index->version == 0 && index->firstOffset > std::numeric_limits<uint32_t>::max()) return;
    for (SegmentIndex::Reference& r : index->references) {
      const std::optional<uint64_t> toOut = where(from + r.size);
      // Each reference starts where the previous one ended. If input 1000 to 11000 went to output
      // 1200 to 11900, a size of 10000 becomes 10700. Any return here leaves the output as it is,
      // as only the parsed copy has been changed.
      if (!toOut || *toOut < *fromOut || *toOut - *fromOut > SegmentIndex::kMaxSize) return;
      from += r.size;
      r.size = static_cast<uint32_t>(*toOut - *fromOut);
      fromOut = toOut;
    }
    const Bytes written = writeBox(*index);
    // The index is written over its old bytes, so a different length would damage the box behind
    // it or leave stale bytes.
    if (written.size() != box.size()) return;
    std::copy(written.begin(), written.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Decides by address, so the pointer must refer to the fragment's own sample vector and not to a
  // copy of the sample.
  static bool isOf(const TrackFragment& traf, const Sample* sample) {
    return !traf.samples.empty() && sample >= traf.samples.data() && sample < traf.samples.data() + traf.samples.size();
  }

  // Held by reference, as the input below is held by a span: both must outlive the object.
  const CencParams& params;
  std::span<const uint8_t> data;
  Plan plan;
  Key16 iv{};  // 'cenc': the next sample's IV
  crypto::Aes128Ctr ctr;
  crypto::Aes128Cbc cbc;
  // Counted over all fragments; run() uses it to detect a track that never appeared.
  uint64_t protectedSamples = 0;
};

}  // namespace

// Builds a new encryptor for each call, so no counter or parameter set carries over from one file
// to the next.
Result<Bytes> encryptCenc(const CencParams& params, uint32_t trackId, std::span<const uint8_t> data) {
  return Encryptor(params, trackId, data).run();
}

}  // namespace mp4
