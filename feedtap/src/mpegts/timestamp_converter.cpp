#include "feedtap/src/mpegts/timestamp_converter.h"

#include <time.h>

#include <algorithm>

#include "common/logger.h"

namespace feedtap::mpegts {

namespace {
// The negative-unwrap warning comes at most once per this many seconds.
constexpr int64_t kClampLogInterval = 60;

// floor(a / b) for b > 0.
int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// `input` plus the multiple of `period` that brings it nearest to `now`.
int64_t nearestTo(int64_t now, int64_t input, int64_t period) {
  return input + period * floorDiv(now - input + period / 2, period);
}

int64_t monotonicSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}
}  // namespace

int64_t TimestampConverter::realtimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 90000 + static_cast<int64_t>(ts.tv_nsec) * 9 / 100000;
}

int64_t TimestampConverter::unwrap(int64_t value) {
  int64_t result = unwrapper.unwrap(static_cast<uint64_t>(value));
  if (result < 0) {
    // A jump of more than half the counter range, read as a step back below zero: take
    // the value as it is. The step is far beyond a second, so convert() re-anchors.
    ++clampsSinceLog;
    const int64_t now = monotonicSeconds();
    if (lastClampLog < 0 || now - lastClampLog >= kClampLogInterval) {
      LOG_WARN << "Clamping negative recovered PTS (" << result << ") to " << value
               << (clampsSinceLog > 1 ? " (" + std::to_string(clampsSinceLog) + " times since the last report)"
                                      : std::string());
      lastClampLog = now;
      clampsSinceLog = 0;
    }
    unwrapper.reset();
    result = unwrapper.unwrap(static_cast<uint64_t>(value));
  }
  return result;
}

void TimestampConverter::anchor(int64_t input, int64_t now) {
  // The input plus the multiple of 2^33 nearest to the wall clock.
  const int64_t candidate = nearestTo(now, input, kWrap);
  const int64_t offset = candidate - now;
  const bool onUtc = offset >= -kLockTolerance && offset <= kLockTolerance;
  anchorInput = input;
  if (onUtc && candidate > lastOutput) {
    anchorTime = candidate;
    anchorLead = offset;
    locked = true;
    LOG_INFO << "Program clock runs on UTC (" << offset / 90 << " ms from the wall clock): times follow it from "
             << candidate / 90;
    return;
  }
  locked = false;
  // Pinned to the wall clock to the nearest whole second of the source's clock: two readers
  // of one source whose clocks and paths differ by a few ms pin it alike (unless the
  // source's clock lies within those ms of half a second off the wall clock), so they give
  // the same times, as readers of a source on UTC do.
  const int64_t pinned = nearestTo(now, input, kSecond);
  if (lastOutput < 0 || pinned > lastOutput) {
    anchorTime = pinned;
    anchorLead = pinned - now;
  } else {
    // The last output is at or past the wall clock: on from it, one step between two PCRs,
    // but no further than the wall clock moved since it (breaks in a row, as from two
    // senders on one port, do not run the output ahead).
    const int64_t wallMoved = lastWall >= 0 ? now - lastWall : lastStep;
    anchorTime = lastOutput + std::max(kLeastStep, std::min(lastStep, wallMoved));
  }
  if (onUtc) {
    LOG_INFO << "Program clock runs on UTC but its time " << candidate / 90 << " lies before the last output "
             << lastOutput / 90 << ": times anchored to " << anchorTime / 90;
  } else {
    LOG_INFO << "Program clock does not run on UTC: times anchored to the wall clock at " << anchorTime / 90;
  }
}

int64_t TimestampConverter::convert(uint64_t pcrBase, bool checkJump, bool* discontinuity) {
  if (discontinuity) *discontinuity = false;
  const int64_t v = unwrap(static_cast<int64_t>(pcrBase));
  const int64_t now = clock();
  if (anchorTime == -1 || anchorInput == -1) anchor(v, now);
  int64_t t = anchorTime + (v - anchorInput);
  if (checkJump) {
    if (lastOutput != -1) {
      const int64_t step = t - lastOutput;
      const int64_t wallStep = now - lastWall;
      // Lost input: the wall clock moved about as far as the stream's clock, and the output
      // gets no further ahead of the wall clock than its anchoring put it.
      const bool lostInput = step > kMaxJump && step <= kMaxHole && step - wallStep <= kHoleTolerance &&
                             wallStep - step <= kHoleTolerance &&
                             t - now <= std::max<int64_t>(anchorLead, 0) + kHoleTolerance;
      if (lostInput) {
        // Input lost on the way: the stream's clock went on, and so does the output.
        LOG_WARN << "Hole of " << step / 90 << " ms in the program clock (input lost): " << lastOutput / 90
                 << " -> " << t / 90 << ", the time line goes on";
      } else if (step < 0 || step > kMaxJump) {
        anchor(v, now);
        LOG_WARN << "UTC timestamp reset on discontinuity:" << lastOutput / 90 << " -> " << t / 90 << " -> "
                 << anchorTime / 90
                 << (step > kMaxJump && step <= kMaxHole
                         ? " (a step of " + std::to_string(step / 90) + " ms while the wall clock moved " +
                               std::to_string(wallStep / 90) + " ms)"
                         : std::string());
        t = anchorTime;
        if (discontinuity) *discontinuity = true;
      } else if (step > 0) {
        lastStep = step;
      }
    }
    lastOutput = t;
    lastWall = now;
  }
  return t / 90;
}

}  // namespace feedtap::mpegts
