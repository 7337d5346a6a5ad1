#pragma once
// The push sequence numbers of an encoder's fragments, as an ingest of MPEG-TS numbers its
// segments: by the grid cell of the storage clock a fragment starts in, the grid being the
// encoder's target duration (transport/resource/segment_grid.h: a fragment that starts a
// few ms before a line is in the cell after it). Two pushers given the same origin and
// reading the same encoder output stamp the same times, so they push the same numbers into
// their storages, whenever each started; the fragments of the tracks that cover the same
// span (an audio fragment starts a few ms after its video's) carry the same number; and
// segments an encoder's playlist lost leave their numbers out rather than moving the rest.
//
// A track's number never goes back nor repeats: a fragment that starts in the cell of the
// one before it (an encoder that cut off the grid) takes the number after that one.
//
//   fmp4push::GridNumbering numbers(2);              // EXT-X-TARGETDURATION:2
//   uint32_t n = numbers.next(1, stamped.syncTime);  // track 1
//
// edgecast recognises such numbers as a grid (a segment's start divided by a whole number of
// seconds), which is what lets every edge list the storages' own numbers.

#include <cstdint>
#include <map>

namespace fmp4push {

class GridNumbering {
 public:
  // `targetSeconds` is held to 1 to resource::kLongestGridSeconds, the longest grid
  // edgecast recognises.
  explicit GridNumbering(uint64_t targetSeconds);

  // The number of a fragment of `track` that starts at `syncTime` (1/10000 s since 1970).
  uint32_t next(uint16_t track, uint64_t syncTime);
  uint64_t gridSeconds() const { return seconds_; }

 private:
  uint64_t seconds_;
  std::map<uint16_t, uint32_t> last_;  // track -> the number it was given last
};

}  // namespace fmp4push
