/*
 * Reads the time scale and sample defaults from a track's init segment, then uses them to measure
 * media segments and move their decode times onto the storage clock. stamp() calls span() before
 * it shifts anything, so a segment that cannot be measured is refused with its bytes untouched.
 * Both count the same wraps, which keeps the reported storage time in step with the times inside
 * the bytes.
 */
#include "fmp4push/src/track_stamper.h"

#include <limits>
#include <string>

#include "mp4/decode_time.h"
#include "mp4/fragment_reader.h"

namespace fmp4push {

namespace {

// value / timescale in 1/10000 s, without overflow for any 64-bit value.
uint64_t toTicks(uint64_t value, uint32_t timescale) {
  return value / timescale * kTicksPerSecond + value % timescale * kTicksPerSecond / timescale;
}

}  // namespace

mp4::Result<TrackStamper> TrackStamper::fromInit(std::span<const uint8_t> init) {
  const mp4::InitSegment parsed = mp4::parseInitSegment(init);
  if (!parsed.movie || parsed.movie->tracks.empty())
    return mp4::makeError(mp4::ErrorCode::Corrupt, "init: no track" + (parsed.damage ? " (" + parsed.damage.message + ")" : std::string()));
  TrackStamper stamper;
  stamper.timescale_ = parsed.movie->tracks.front().timescale();
  if (stamper.timescale_ == 0) return mp4::makeError(mp4::ErrorCode::Corrupt, "init: time scale 0");
  stamper.trackExtends_ = parsed.movie->trackExtends;
  return stamper;
}

mp4::Result<SegmentSpan> TrackStamper::span(std::span<const uint8_t> segment, uint64_t wraps) const {
  auto fragments = mp4::readFragments(segment, trackExtends_);
  if (!fragments) return fragments.error();
  bool first = true;
  uint64_t start = 0, end = 0;
  for (const mp4::Fragment& f : *fragments) {
    for (const mp4::TrackFragment& t : f.tracks) {
      for (const mp4::Sample& s : t.samples) {
        if (first || s.decodeTime < start) start = s.decodeTime;
        if (first || s.decodeTime + s.duration > end) end = s.decodeTime + s.duration;
        first = false;
      }
    }
  }
  if (first) return mp4::makeError(mp4::ErrorCode::Corrupt, "segment: no samples");
  // Keeps wraps * 2^32 below 2^63; stamp() relies on this when it adds the same product to the
  // origin.
  if (wraps > std::numeric_limits<uint64_t>::max() / kDecodeTimeWrap / 2)
    return mp4::makeError(mp4::ErrorCode::Unsupported, "decode times wrapped too often");
  start += wraps * kDecodeTimeWrap;
  end += wraps * kDecodeTimeWrap;
  SegmentSpan out;
  out.start = toTicks(start, timescale_);
  // The difference of the two rounded ends, not the rounded length, so neighbours meet: at time
  // scale 3, ticks 1 to 2 give 3333 + 3333 = 6666, and ticks 2 to 3 give 6666 + 3334 = 10000.
  out.duration = toTicks(end, timescale_) - out.start;
  return out;
}

mp4::Result<StampedFragment> TrackStamper::stamp(std::vector<uint8_t> segment, uint64_t origin,
                                                 uint64_t wraps) const {
  auto span = this->span(segment, wraps);
  if (!span) return span.error();
  if (origin > std::numeric_limits<uint64_t>::max() / 2 ||
      origin / kTicksPerSecond > std::numeric_limits<uint64_t>::max() / 2 / timescale_)
    return mp4::makeError(mp4::ErrorCode::Unsupported, "origin too far from 1970");
  // A part of a second the time scale cannot say moves them to the tick before (as the
  // storage time of a decode time is the 1/10000 s before it).
  const uint64_t part = origin % kTicksPerSecond * timescale_ / kTicksPerSecond;
  // With origin 12500 and time scale 90000 the shift is 90000 + 22500 = 112500, plus the wraps.
  auto moved = mp4::shiftDecodeTimes(segment, origin / kTicksPerSecond * timescale_ + part + wraps * kDecodeTimeWrap);
  if (!moved) return moved.error();
  // Otherwise unmoved bytes would go out under a storage time they do not carry.
  if (*moved == 0) return mp4::makeError(mp4::ErrorCode::Unsupported, "segment: no tfdt to move");
  StampedFragment out;
  out.syncTime = origin + span->start;
  out.duration = span->duration;
  out.bytes = std::move(segment);
  return out;
}

}  // namespace fmp4push
