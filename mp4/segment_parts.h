#pragma once
// Where the stored data of one track for one segment divides: the init segment (its
// first two top-level boxes, ftyp and moov) and the media part behind them (moof and
// mdat), which is what a media segment request is answered with.
//
//   auto parts = mp4::splitInitAndMedia(stored);
//   if (!parts) { answer InternalError "Segment incorrect"; }   // nothing is kept
//   body.assign(stored.begin() + parts->mediaOffset, stored.end());
//
// The two boxes are walked with the bounded box reader: 64-bit sizes are followed, a
// size below its header is Corrupt, a box that runs past the data is Truncated, and a
// box sized "to the end" or data with nothing behind the two boxes leaves no media
// part, which is a failure too (never an empty success).

#include <cstdint>
#include <span>

#include "mp4/error.h"

namespace mp4 {

struct SegmentParts {
  uint64_t mediaOffset = 0;  // = the size of the init part
  uint64_t mediaSize = 0;
};

Result<SegmentParts> splitInitAndMedia(std::span<const uint8_t> data);

}  // namespace mp4
