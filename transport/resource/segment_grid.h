#pragma once
// The grid that ingests cut and number a source's segments on: lines every target duration
// (whole seconds) of the storage clock, from the epoch. A segment is numbered by the cell it
// starts in, so every ingest and pusher that reads the same timestamps gives a segment the
// same number, whenever each started; a reader of the numbers (edgecast) recognises them by
// the same rule.
//
// A time up to kGridTolerance before a line counts as on the line (in the later cell): an
// encoder locked to the clock puts its keyframes on the lines, and cameras that re-stamp
// frames put them a few ms either side. Without the tolerance a keyframe 2 ms early would
// fall in the cell before and double the segment around it; with it every reader of the
// same timestamps still decides alike, since the rule depends on the time alone.
//
//   uint64_t n = resource::gridCell(time, 2);           // the cell of `time` on a 2 s grid
//   uint64_t line = resource::gridLine(n, 2);           // where that cell begins
//   uint32_t s = resource::gridSecondsOf(time, number); // the grid that numbers it, or 0

#include <cstdint>

#include "transport/resource/time_units.h"

namespace resource {

// The longest grid in seconds: a longer target duration numbers on this one (feedtap also
// cuts on it), so that readers of the numbers recognise every grid by gridSecondsOf.
inline constexpr uint64_t kLongestGridSeconds = 60;

// 5 ms: above the jitter of re-stamped keyframes (+-3 ms measured, plus the 1 ms lost when a
// 90 kHz clock is read in whole ms), and well below a frame interval (a third of one at
// 60 fps), so a keyframe one frame before a line is never taken as on it.
inline constexpr uint64_t kGridTolerance = 5 * kTicksPerMillisecond;

// The grid's cell length in ticks; a grid of 0 seconds is one of 1 second.
constexpr uint64_t gridCellTicks(uint64_t cellSeconds) { return secondsToTicks(cellSeconds == 0 ? 1 : cellSeconds); }

// The cell of the grid of `cellSeconds` that `time` (ticks since the epoch) lies in.
constexpr uint64_t gridCell(uint64_t time, uint64_t cellSeconds) {
  return (time + kGridTolerance) / gridCellTicks(cellSeconds);
}

// The first tick of cell `cell` that the cell holds: a time from here on lies in it (or a
// later one).
constexpr uint64_t gridLine(uint64_t cell, uint64_t cellSeconds) {
  const uint64_t line = cell * gridCellTicks(cellSeconds);
  return line >= kGridTolerance ? line - kGridTolerance : 0;
}

// The grid, in whole seconds from 1 to kLongestGridSeconds, whose cell of `time` is
// `number`; 0 when none is (the number does not come from a grid, or 0).
constexpr uint32_t gridSecondsOf(uint64_t time, uint64_t number) {
  if (number == 0) return 0;
  for (uint64_t seconds = 1; seconds <= kLongestGridSeconds; ++seconds) {
    if (gridCell(time, seconds) == number) return static_cast<uint32_t>(seconds);
  }
  return 0;
}

}  // namespace resource
