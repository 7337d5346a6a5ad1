#include "feedtap/src/mpegts/timestamp_converter.h"

#include <time.h>

#include "common/logger.h"

namespace feedtap::mpegts {

int64_t TimestampConverter::realtimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 90000 + static_cast<int64_t>(ts.tv_nsec) * 9 / 100000;
}

int64_t TimestampConverter::unwrap(int64_t value) {
  if (lastInput == -1) {
    lastInput = value;
    return value;
  }
  // floor((last - value + 2^32) / 2^33) as an arithmetic shift.
  int64_t result = value + kWrap * ((lastInput - value + (kWrap / 2)) >> 33);
  if (result < 0) {
    LOG_WARN << "Clamping negative recovered PTS (" << result << ") to 0";
    result = 0;
  }
  lastInput = result;
  return result;
}

int64_t TimestampConverter::convert(uint64_t pcrBase, bool checkJump) {
  const int64_t v = unwrap(static_cast<int64_t>(pcrBase));
  if (anchorTime == -1 || anchorInput == -1) {
    anchorInput = v;
    anchorTime = clock();
  }
  int64_t t = anchorTime + (v - anchorInput);
  if (checkJump) {
    if (lastOutput != -1 && (t - lastOutput > kMaxJump || t - lastOutput < -kMaxJump)) {
      anchorInput = v;
      anchorTime = clock();
      LOG_WARN << "UTC timestamp reset on discontinuity:" << lastOutput / 90 << " -> " << t / 90
               << " -> " << anchorTime / 90;
      t = anchorTime;
    }
    lastOutput = t;
  }
  return t / 90;
}

}  // namespace feedtap::mpegts
