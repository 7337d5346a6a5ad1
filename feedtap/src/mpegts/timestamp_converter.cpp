#include "feedtap/src/mpegts/timestamp_converter.h"

#include <time.h>

#include <algorithm>

#include "common/logger.h"

namespace feedtap::mpegts {

namespace {
// The negative-unwrap warning comes at most once per this many seconds.
constexpr int64_t kClampLogInterval = 60;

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

int64_t TimestampConverter::convert(uint64_t pcrBase, bool checkJump, bool* discontinuity) {
  if (discontinuity) *discontinuity = false;
  const int64_t v = unwrap(static_cast<int64_t>(pcrBase));
  if (anchorTime == -1 || anchorInput == -1) {
    anchorInput = v;
    anchorTime = clock();
  }
  int64_t t = anchorTime + (v - anchorInput);
  if (checkJump) {
    if (lastOutput != -1) {
      const int64_t step = t - lastOutput;
      if (step > kMaxJump && step <= kMaxHole) {
        // Input lost on the way: the stream's clock went on, and so does the output.
        LOG_WARN << "Hole of " << step / 90 << " ms in the program clock (input lost): " << lastOutput / 90
                 << " -> " << t / 90 << ", the time line goes on";
      } else if (step < 0 || step > kMaxJump) {
        // Back to the wall clock, but never before the last output: a source read
        // faster than real time is ahead of the wall clock.
        anchorInput = v;
        anchorTime = std::max(clock(), lastOutput + lastStep);
        LOG_WARN << "UTC timestamp reset on discontinuity:" << lastOutput / 90 << " -> " << t / 90 << " -> "
                 << anchorTime / 90;
        t = anchorTime;
        if (discontinuity) *discontinuity = true;
      } else if (step > 0) {
        lastStep = step;
      }
    }
    lastOutput = t;
  }
  return t / 90;
}

}  // namespace feedtap::mpegts
