#pragma once
// Turns the fMP4 segments of one track, as an encoder wrote them with decode times from 0,
// into what a storage server files: fragments whose decode times lie on the storage clock
// (seconds since 1970) and the storage time and duration of each, in 1/10000 s.
//
//   auto stamper = fmp4push::TrackStamper::fromInit(initBytes);   // the track's time scale
//   if (!stamper) fail(stamper.error().message);
//   auto f = stamper->stamp(segmentBytes, origin);   // 1/10000 s
//   if (f) push(f->syncTime, f->duration, f->bytes);
//
// A segment's time is the origin plus its first decode time; its duration the sum of its
// samples' durations. The decode times inside move by the origin in the track's time
// scale, so the media and the storage agree on when each sample plays (exactly where the
// origin is a whole number of the time scale's ticks, OriginKeeper::grain; else to a tick).
//
// An encoder whose decode times wrap (32 bits of them: every 2^32 ticks of the time scale) is
// followed on by `wraps`: the times read are taken as that many wraps later.

#include <cstdint>
#include <span>
#include <vector>

#include "mp4/error.h"
#include "mp4/init_segment.h"

namespace fmp4push {

constexpr uint64_t kTicksPerSecond = 10000;  // the storage's unit of time
constexpr uint64_t kDecodeTimeWrap = uint64_t{1} << 32;  // where 32-bit decode times wrap

// Where a segment lies on the encoder's own time line (decode time 0 at 0), in 1/10000 s.
struct SegmentSpan {
  uint64_t start = 0;
  uint64_t duration = 0;
  uint64_t end() const { return start + duration; }
};

struct StampedFragment {
  uint64_t syncTime = 0;  // 1/10000 s since 1970
  uint64_t duration = 0;  // 1/10000 s
  std::vector<uint8_t> bytes;
};

class TrackStamper {
 public:
  // The first track of the init segment gives the time scale.
  static mp4::Result<TrackStamper> fromInit(std::span<const uint8_t> init);

  // `origin` in 1/10000 s.
  mp4::Result<StampedFragment> stamp(std::vector<uint8_t> segment, uint64_t origin, uint64_t wraps = 0) const;
  // The segment's span on the encoder's time line, as stamp() reads it (syncTime minus the
  // origin), without moving anything.
  mp4::Result<SegmentSpan> span(std::span<const uint8_t> segment, uint64_t wraps = 0) const;

  uint32_t timescale() const { return timescale_; }

 private:
  uint32_t timescale_ = 0;
  std::vector<mp4::TrackExtends> trackExtends_;
};

}  // namespace fmp4push
