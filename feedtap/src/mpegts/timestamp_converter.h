#pragma once
// Maps 33-bit 90 kHz PCR values to wall-clock milliseconds since the epoch.
//
// The output follows the stream's clock from its first PCR on, pinned to the wall clock
// at that moment. Wraps of the 33-bit counter are unwrapped. With checkJump, a step back
// or a step of more than kMaxHole forward between two outputs is a discontinuity (the
// source restarted or switched): the output is re-anchored to the wall clock, but never
// before the last output, so one source's times never go back (a file read faster than
// real time runs ahead of the wall clock and goes on from where it was). A step forward of
// more than one second up to kMaxHole is a hole in the input (packets lost on the way
// while the source's clock went on): the output goes on with the stream's clock, so the
// media after the hole keeps its place in time and the hole is one in the source's time
// line, not a new one. Both depend on the bytes alone, not on how fast they arrive.

#include <cstdint>
#include <functional>

#include "ts/pes.h"

namespace feedtap::mpegts {

class TimestampConverter {
 public:
  // The wall clock in 90 kHz ticks since the epoch.
  using Clock = std::function<int64_t()>;

  static constexpr int64_t kWrap = static_cast<int64_t>(ts::kTimestampWrap);
  static constexpr int64_t kMaxJump = 90000;  // one second
  // The longest forward step read as lost input rather than a new time line.
  static constexpr int64_t kMaxHole = 60 * 90000;
  // The step assumed after a discontinuity before any step between two PCRs was seen.
  static constexpr int64_t kDefaultStep = 40 * 90;

  // The real-time clock (CLOCK_REALTIME) in 90 kHz ticks.
  static int64_t realtimeNow();

  TimestampConverter() : TimestampConverter(&realtimeNow) {}
  explicit TimestampConverter(Clock clock) : clock(std::move(clock)) {}

  // PCR base (33 bits) -> ms since the epoch. `discontinuity`, when given, tells whether
  // this value re-anchored the output (a hole does not).
  int64_t convert(uint64_t pcrBase, bool checkJump, bool* discontinuity = nullptr);
  // The value plus the multiple of 2^33 that brings it nearest to the last input, never
  // negative.
  int64_t unwrap(int64_t value);

 private:
  Clock clock;
  ts::TimestampUnwrapper unwrapper;
  int64_t anchorTime = -1;
  int64_t anchorInput = -1;
  int64_t lastOutput = -1;
  int64_t lastStep = kDefaultStep;
  // Rate limit of the negative-unwrap warning.
  int64_t lastClampLog = -1;
  uint64_t clampsSinceLog = 0;
};

}  // namespace feedtap::mpegts
