#pragma once
// Maps 33-bit 90 kHz PCR values to wall-clock milliseconds since the epoch.
//
// The output follows the stream's clock from its first PCR on. Wraps of the 33-bit
// counter are unwrapped. Where it starts (anchoring) depends on the source's clock:
// - A source whose clock runs on UTC (encoders set up for redundant outputs count their
//   PCR from the epoch): the PCR plus the multiple of 2^33 ticks that brings it nearest to
//   the wall clock lies within kLockTolerance of it. The output is then that value itself,
//   so every reader of the source gives the same times whenever it started and whatever
//   its own clock says within the tolerance (epoch-locked).
// - Any other source is pinned to the wall clock at that moment, to the nearest whole
//   second of its own clock (the output is its clock plus a whole number of seconds), so
//   readers of one source whose clocks differ by a few ms give the same times but for the
//   rare source whose clock lies within those ms of half a second off the wall clock.
// Each anchoring is logged at Info with its kind.
//
// With checkJump, a step back or a step forward that lost input does not explain is a
// discontinuity (the source restarted or switched, a burst of corrupted timestamps, a second
// sender on the same port): the output is anchored again the same way, and so goes back to
// the wall clock, but never before the last output, so one source's times never go back.
// Where the last output is already at or past where the wall clock would put it (a file
// read faster than real time, a step back at the end of a burst of timestamps ahead), the
// output goes on from it by the step between two PCRs, and by no more than the wall clock
// moved since (at least 1 ms): breaks in a row never move the output ahead faster than
// real time. An epoch-locked value that would go back is not taken: the output is then
// pinned as above.
//
// A step forward of more than a second and up to kMaxHole is input lost on the way (packets
// lost while the source's clock went on) only where the wall clock moved about as far since
// the last PCR (within kHoleTolerance) and the output does not get further ahead of the wall
// clock than the last anchoring put it, by more than kHoleTolerance: the output then goes on
// with the stream's clock, so the media after the hole keeps its place in time and the hole
// is one in the source's time line, not a new one. A step the wall clock does not match (a
// +59 s timestamp glitch that lasts half a second, a file read faster than real time) is a
// discontinuity, so the time line is never left ahead of the wall clock by a glitch.

#include <cstdint>
#include <functional>

#include "ts/pes.h"

namespace feedtap::mpegts {

class TimestampConverter {
 public:
  // The wall clock in 90 kHz ticks since the epoch.
  using Clock = std::function<int64_t()>;

  static constexpr int64_t kWrap = static_cast<int64_t>(ts::kTimestampWrap);
  static constexpr int64_t kSecond = 90000;
  static constexpr int64_t kMaxJump = kSecond;
  // The longest forward step read as lost input rather than a new time line.
  static constexpr int64_t kMaxHole = 60 * 90000;
  // How far a hole's step may differ from what the wall clock moved meanwhile (arrival
  // jitter, a reader thread held up for a moment).
  static constexpr int64_t kHoleTolerance = 90000;
  // The least step of the output at a break where it goes on from the last output.
  static constexpr int64_t kLeastStep = 90;
  // The step assumed after a discontinuity before any step between two PCRs was seen.
  static constexpr int64_t kDefaultStep = 40 * 90;
  // How far from the wall clock a source's clock may be and still be taken as running on
  // UTC.
  static constexpr int64_t kLockTolerance = 10 * 90000;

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

  // Whether the output follows the source's clock as UTC since the last anchoring.
  bool epochLocked() const { return locked; }

 private:
  // Anchors the unwrapped input `input` at wall clock `now`: the first one, or one after a
  // discontinuity, which must not go back from lastOutput.
  void anchor(int64_t input, int64_t now);

  Clock clock;
  ts::TimestampUnwrapper unwrapper;
  int64_t anchorTime = -1;
  int64_t anchorInput = -1;
  int64_t lastOutput = -1;
  // The wall clock at the last output.
  int64_t lastWall = -1;
  // How far ahead of the wall clock the last anchoring to it (or to the source's UTC time)
  // put the output.
  int64_t anchorLead = 0;
  int64_t lastStep = kDefaultStep;
  bool locked = false;
  // Rate limit of the negative-unwrap warning.
  int64_t lastClampLog = -1;
  uint64_t clampsSinceLog = 0;
};

}  // namespace feedtap::mpegts
