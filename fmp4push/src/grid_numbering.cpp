/*
 * Numbers each track's fragments by grid cell, remembering the last number per track to keep them
 * strictly rising.
 */
#include "fmp4push/src/grid_numbering.h"

#include <algorithm>

#include "transport/resource/segment_grid.h"

namespace fmp4push {

GridNumbering::GridNumbering(uint64_t targetSeconds)
    : seconds_(std::clamp<uint64_t>(targetSeconds, 1, resource::kLongestGridSeconds)) {}

uint32_t GridNumbering::next(uint16_t track, uint64_t syncTime) {
  // Never 0, the number of init frames.
  auto number = std::max<uint32_t>(static_cast<uint32_t>(resource::gridCell(syncTime, seconds_)), 1);
  const auto last = last_.find(track);
  // After 50, a fragment in cell 50 gets 51, while one in cell 53 keeps 53.
  if (last != last_.end()) number = std::max(number, last->second + 1);
  last_[track] = number;
  return number;
}

}  // namespace fmp4push
