/*
 * Resolves movie fragments into lists of samples with their offsets in the data, decode times,
 * sizes and flags. For each moof, run() calls parseMoof, which calls parseTraf for every traf in
 * order; the order matters, because the data end of one traf can be the base of the next and
 * decode times carry on between fragments. Defaults come from the track extends, then from tfhd,
 * and the trun's own fields override both. An error ends the whole read without a partial list.
 */
#include "mp4/fragment_reader.h"

#include <map>
#include <string>

#include "mp4/box_reader.h"
#include "mp4/boxes.h"
#include "mp4/byte_reader.h"

namespace mp4 {
namespace {

constexpr uint32_t kTfhdBaseDataOffset = 0x1;
constexpr uint32_t kTfhdDescriptionIndex = 0x2;
constexpr uint32_t kTfhdDefaultDuration = 0x8;
constexpr uint32_t kTfhdDefaultSize = 0x10;
constexpr uint32_t kTfhdDefaultFlags = 0x20;
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x20000;

constexpr uint32_t kTrunDataOffset = 0x1;
constexpr uint32_t kTrunFirstSampleFlags = 0x4;
constexpr uint32_t kTrunDuration = 0x100;
constexpr uint32_t kTrunSize = 0x200;
constexpr uint32_t kTrunFlags = 0x400;
constexpr uint32_t kTrunCompositionOffset = 0x800;

Error corrupt(const std::string& message) { return makeError(ErrorCode::Corrupt, message); }
// Samples that run past the end of the data may be completed by more of it.
Error truncated(const std::string& message) { return makeError(ErrorCode::Truncated, message); }

// Serves one run() only, as the decode times and the sample total build up over all fragments. The
// spans are borrowed, so the data and the track extends must outlive the parser.
class FragmentParser {
 public:
  FragmentParser(std::span<const uint8_t> data, std::span<const TrackExtends> trex) : data(data), trex(trex) {}

  Result<std::vector<Fragment>> run() {
    std::vector<Fragment> fragments;
    BoxReader top(data);
    while (auto box = top.next()) {
      if (box->type == fourcc("moof")) {
        Fragment fragment;
        if (Error e = parseMoof(top, *box, fragment)) return e;
        fragments.push_back(std::move(fragment));
      } else if (box->type == fourcc("mdat") && !fragments.empty() && fragments.back().mdatSize == 0 &&
                 fragments.back().mdatOffset == 0) {
        // Only the first mdat after a moof is noted. An empty one counts too, since its offset is
        // no longer 0 and keeps a later mdat out.
        fragments.back().mdatOffset = box->offset + box->headerSize;
        fragments.back().mdatSize = box->payload.size();
      }
    }
    if (top.error()) return top.error();
    return fragments;
  }

 private:
  Error parseMoof(const BoxReader& parent, const Box& moof, Fragment& fragment) {
    fragment.moofOffset = moof.offset;
    fragment.moofSize = moof.size();
    BoxReader level = parent.children(moof);
    uint64_t previousDataEnd = moof.offset;
    bool first = true;
    while (auto child = level.next()) {
      if (child->type == fourcc("mfhd")) {
        ByteReader r(child->payload);
        r.skip(4);
        if (!r.u32(fragment.sequenceNumber)) return corrupt("mfhd: too short");
      } else if (child->type == fourcc("traf")) {
        TrackFragment track;
        // Without an explicit base, the first traf counts from the moof and each later one from
        // where the data of the traf before it ended.
        const uint64_t implicitBase = first ? moof.offset : previousDataEnd;
        if (Error e = parseTraf(level, *child, moof.offset, implicitBase, track, previousDataEnd)) return e;
        first = false;
        fragment.tracks.push_back(std::move(track));
      }
    }
    return level.error();
  }

  Error parseTraf(const BoxReader& parent, const Box& traf, uint64_t moofOffset, uint64_t implicitBase,
                  TrackFragment& track, uint64_t& dataEnd) {
    BoxReader level = parent.children(traf);
    auto tfhd = level.find(fourcc("tfhd"));
    if (level.error()) return level.error();
    if (!tfhd) return corrupt("traf at offset " + std::to_string(traf.offset) + ": no tfhd");

    auto header = readBox<TrackFragmentHeader>(*tfhd);
    if (!header) return corrupt("tfhd at offset " + std::to_string(tfhd->offset) + ": too short for its flags");
    const uint32_t tfhdFlags = header->flags;
    track.offset = traf.offset;
    track.tfhdFlags = tfhdFlags;
    track.trackId = header->trackId;
    // An explicit base data offset wins over the moof flag, and that flag over the implicit base.
    uint64_t base = (tfhdFlags & kTfhdDefaultBaseIsMoof) ? moofOffset : implicitBase;
    if (tfhdFlags & kTfhdBaseDataOffset) base = header->baseDataOffset;
    if (base > data.size()) {
      return corrupt("tfhd of track " + std::to_string(track.trackId) + ": base data offset " + std::to_string(base) +
                     " lies outside the data");
    }
    // The first matching entry wins. With no entry for the track the defaults start as 0, which is
    // not an error.
    const TrackExtends* defaults = nullptr;
    for (const TrackExtends& t : trex) {
      if (t.trackId == track.trackId) {
        defaults = &t;
        break;
      }
    }
    uint32_t descriptionIndex = defaults ? defaults->defaultDescriptionIndex : 0;
    uint32_t defaultDuration = defaults ? defaults->defaultDuration : 0;
    uint32_t defaultSize = defaults ? defaults->defaultSize : 0;
    uint32_t defaultFlags = defaults ? defaults->defaultFlags : 0;
    if (tfhdFlags & kTfhdDescriptionIndex) descriptionIndex = header->descriptionIndex;
    if (tfhdFlags & kTfhdDefaultDuration) defaultDuration = header->defaultDuration;
    if (tfhdFlags & kTfhdDefaultSize) defaultSize = header->defaultSize;
    if (tfhdFlags & kTfhdDefaultFlags) defaultFlags = header->defaultFlags;

    // The decode time continues from the previous fragment of the track unless tfdt sets it.
    uint64_t decodeTime = nextDecodeTime[track.trackId];
    // The tfdt is looked up before the runs are read, so its place among the boxes of the traf
    // does not matter.
    BoxReader all = parent.children(traf);
    while (auto child = all.next()) {
      if (child->type != fourcc("tfdt")) continue;
      auto tfdt = readBox<TrackFragmentDecodeTime>(*child);
      if (!tfdt) return corrupt("tfdt at offset " + std::to_string(child->offset) + ": " + tfdt.error().message);
      track.hasDecodeTime = true;
      decodeTime = tfdt->baseMediaDecodeTime;
      break;
    }
    track.baseDecodeTime = decodeTime;

    // Carries over from run to run: a trun without a data offset starts where the previous one
    // ended.
    uint64_t position = base;
    BoxReader runs = parent.children(traf);
    unsigned runIndex = 0;
    while (auto child = runs.next()) {
      if (child->type != fourcc("trun")) continue;
      const std::string where = "trun " + std::to_string(runIndex++) + " of track " + std::to_string(track.trackId);
      // The catalogue checks the sample count against the box before it allocates.
      auto run = readBox<TrackRunBox>(*child);
      if (!run) {
        // The box is read again by hand only to word the message. The header is 8 bytes plus 4 for
        // each of the two optional fields, so flags 0x5 need 16.
        ByteReader r(child->payload);
        const uint32_t flags = r.u32() & 0xFFFFFF;
        const uint32_t count = r.u32();
        const size_t header = 8 + 4 * (((flags & kTrunDataOffset) != 0) + ((flags & kTrunFirstSampleFlags) != 0));
        if (child->payload.size() < header) return corrupt(where + ": header too short");
        return corrupt(where + ": " + std::to_string(count) + " samples do not fit the box");
      }
      const uint8_t version = run->version;
      const uint32_t flags = run->flags;
      const uint32_t count = run->sampleCount;
      if (flags & kTrunDataOffset) {
        const int32_t offset = run->dataOffset;
        // The offset is widened before it is negated, as the lowest 32-bit value has no positive
        // counterpart. With base 100, -100 leads to the first byte of the data and -101 is
        // refused.
        if (offset < 0 && static_cast<uint64_t>(-static_cast<int64_t>(offset)) > base) {
          return corrupt(where + ": data offset " + std::to_string(offset) + " points before the data");
        }
        position = base + static_cast<int64_t>(offset);
      }
      const bool hasFirstFlags = (flags & kTrunFirstSampleFlags) != 0;
      const uint32_t firstFlags = hasFirstFlags ? run->firstSampleFlags : defaultFlags;
      const bool record = run->recordSize() > 0;
      // Samples without per-sample fields must fit the data (or the cap when empty).
      if (!record) {
        // No record bytes back the count here, so it is checked before memory is reserved. With
        // 1000 bytes left and a default size of 300, 1000 / 300 = 3 samples fit and 4 are refused;
        // dividing avoids an overflowing product.
        const uint64_t available = position < data.size() ? data.size() - position : 0;
        if (defaultSize == 0 && count > kMaxImplicitSamplesPerRun) {
          return corrupt(where + ": " + std::to_string(count) +
                         " empty samples do not fit the data (more than a run may hold)");
        }
        if (defaultSize != 0 && count > available / defaultSize) {
          return truncated(where + ": " + std::to_string(count) + " samples do not fit the data");
        }
      }
      // The total covers all fragments, so many runs of empty samples cannot add up without bound.
      totalSamples += count;
      if (totalSamples > data.size() + kMaxImplicitSamplesPerRun) {
        return corrupt(where + ": more samples than the data can hold");
      }
      track.runs.push_back(TrackRun{child->offset, version, flags, track.samples.size(), count});
      track.samples.reserve(track.samples.size() + count);
      for (uint32_t i = 0; i < count; ++i) {
        Sample s;
        s.decodeTime = decodeTime;
        s.descriptionIndex = descriptionIndex;
        // Stays null when the run has no per-sample fields; each use below is behind the flag of
        // its field.
        const TrackRunBox::Entry* e = record ? &run->entries[i] : nullptr;
        s.duration = (flags & kTrunDuration) ? e->duration : defaultDuration;
        s.size = (flags & kTrunSize) ? e->size : defaultSize;
        // Per-sample flags win; the first-sample flags replace the default for sample 0 only.
        s.flags = (flags & kTrunFlags) ? e->flags : (i == 0 && hasFirstFlags ? firstFlags : defaultFlags);
        if (flags & kTrunCompositionOffset) {
          const uint32_t raw = e->compositionOffset;
          // Version 0 offsets are unsigned, others signed: 0xFFFFFFFF is 4294967295 or -1.
          s.compositionOffset = version == 0 ? static_cast<int64_t>(raw) : static_cast<int64_t>(static_cast<int32_t>(raw));
        }
        s.sync = (s.flags & kSampleIsNonSync) == 0;
        s.offset = position;
        // The first test keeps the subtraction from wrapping. An empty sample exactly at the end
        // of the data passes.
        if (position > data.size() || s.size > data.size() - position) {
          return truncated(where + ": sample " + std::to_string(i) + " (offset " + std::to_string(position) +
                         ", size " + std::to_string(s.size) + ") runs past the end of the data");
        }
        position += s.size;
        decodeTime += s.duration;
        track.samples.push_back(s);
      }
    }
    if (runs.error()) return runs.error();
    // Kept for the next traf of this track, which continues from here if it has no tfdt.
    nextDecodeTime[track.trackId] = decodeTime;
    dataEnd = position;
    return Error{};
  }

  std::span<const uint8_t> data;
  std::span<const TrackExtends> trex;
  std::map<uint32_t, uint64_t> nextDecodeTime;
  uint64_t totalSamples = 0;
};

}  // namespace

Result<std::vector<Fragment>> readFragments(std::span<const uint8_t> data,
                                            std::span<const TrackExtends> trackExtends) {
  return FragmentParser(data, trackExtends).run();
}

Result<std::vector<Fragment>> readFragments(std::span<const uint8_t> data) {
  const InitSegment init = parseInitSegment(data);
  if (!init.movie) return FragmentParser(data, {}).run();
  // `init` lives until run() has returned, so the parser's span of its track extends stays valid.
  return FragmentParser(data, init.movie->trackExtends).run();
}

}  // namespace mp4
