// fmp4push's hold of what would begin past the clock, on a simulated clock: the origin keeper
// places an encoder's segments, they wait as fmp4push keeps them (while they would begin more
// than a segment past the clock, at most 64 MiB, moved back with the run when the keeper says
// so) and go to a storage that takes each track's fragments only in order of their start. An
// encoder whose decode times flap between two time lines, whose clock runs fast for days or
// whose tracks' decode times wrap apart is followed with a bounded delay, nothing dropped or
// refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fmp4push/src/origin_keeper.h"

namespace {

using fmp4push::kDecodeTimeWrap;
using fmp4push::kHeldSegments;
using fmp4push::kTicksPerSecond;
using fmp4push::OriginKeeper;
using fmp4push::SegmentSpan;

constexpr uint64_t kSecond = kTicksPerSecond;
constexpr uint64_t kClockStart = uint64_t{1'700'000'000} * kSecond;
constexpr size_t kMaxHeldBytes = size_t{64} << 20;
constexpr double kHour = 3600;  // where the encoders' decode times begin, in seconds

uint64_t toTicks(uint64_t value, uint64_t timescale) {
  return value / timescale * kSecond + value % timescale * kSecond / timescale;
}

// fmp4push's queue in front of a storage.
class Pusher {
 public:
  Pusher(uint64_t origin, uint64_t segmentTicks) : keeper(origin, segmentTicks), segment_(segmentTicks) {}

  // A segment of `track` listed at `now`, written then; `bytes` long.
  void list(uint16_t track, const OriginKeeper::Listed& listed, uint64_t now, size_t bytes) {
    release(now);
    const auto placed = keeper.place(track, {listed}, 0, now);
    ASSERT_EQ(placed.size(), 1u);
    const auto& p = placed[0];
    // In steps every track's time scale says exactly.
    EXPECT_EQ(p.shift % keeper.grain(), 0u) << p.shift;
    for (Waiting& w : queue_) w.origin -= p.shift;
    if (p.newSession) ++sessions;
    if (p.wrapped) ++wrapped;
    if (p.again) return;
    const SegmentSpan span = p.wrapped ? *listed.wrapped : listed.span;
    const Waiting w{track, span, p.origin, now, bytes};
    if ((!queue_.empty() || keeper.ahead(w.syncTime(), now)) && held_ + bytes > kMaxHeldBytes) {
      keeper.left(track, w.syncTime(), false);
      ++dropped;
      return;
    }
    held_ += bytes;
    queue_.push_back(w);
    release(now);
  }

  // Sends what comes due up to `to`, each at the time it does.
  void release(uint64_t to) {
    while (!queue_.empty()) {
      const Waiting w = queue_.front();
      const uint64_t due = w.syncTime() > segment_ ? w.syncTime() - segment_ : 0;
      if (due > to) break;
      queue_.pop_front();
      held_ -= w.bytes;
      store(w, std::max(due, w.written));
    }
  }

  OriginKeeper keeper;
  uint64_t sessions = 0, wrapped = 0, dropped = 0, refused = 0, stored = 0;
  uint64_t delayFrom = 0;  // the longest delay of segments written from this time on
  uint64_t longestDelay = 0;
  // Each track's stored (start, end), in order.
  std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> storedTimes;

 private:
  struct Waiting {
    uint16_t track;
    SegmentSpan span;
    uint64_t origin;
    uint64_t written;
    size_t bytes;
    uint64_t syncTime() const { return origin + span.start; }
  };

  void store(const Waiting& w, uint64_t at) {
    keeper.left(w.track, w.syncTime(), true);
    auto& times = storedTimes[w.track];
    // The storage's rule: a track's fragments in order of their start.
    if (!times.empty() && w.syncTime() <= times.back().first) {
      ++refused;
      return;
    }
    EXPECT_LE(w.syncTime(), at + segment_) << "stored more than a segment past the clock";
    times.push_back({w.syncTime(), w.syncTime() + w.span.duration});
    ++stored;
    if (w.written >= delayFrom) longestDelay = std::max(longestDelay, at - w.written);
  }

  const uint64_t segment_;
  std::deque<Waiting> queue_;
  size_t held_ = 0;
};

// A segment listed with 32-bit decode times of `timescale` that wrapped `wraps` times so far.
OriginKeeper::Listed listed(uint64_t sequence, uint64_t rawStart, uint64_t rawDuration, uint64_t timescale,
                            uint64_t wraps) {
  OriginKeeper::Listed l;
  l.sequence = sequence;
  l.name = "seg-" + std::to_string(sequence) + ".m4s";
  auto span = [&](uint64_t w) {
    const uint64_t start = toTicks(rawStart + w * kDecodeTimeWrap, timescale);
    return SegmentSpan{start, toTicks(rawStart + w * kDecodeTimeWrap + rawDuration, timescale) - start};
  };
  l.span = span(wraps);
  l.wrapped = span(wraps + 1);
  l.size = 1;
  l.hash = sequence;
  return l;
}

struct Case {
  const char* name;
  uint64_t segmentSeconds;
  double ppm;                              // the encoder's clock runs this fast
  uint64_t segments;                       // how many are written
  std::function<double(uint64_t)> decode;  // segment k's first decode time (seconds), both tracks
  uint64_t calmFrom;                       // the segment from which the delay is measured
  double lead;                             // seconds the first origin puts the encoder past the clock
  bool sessions;                           // whether new sessions begin (or none)
};

// An encoder of a video (90 kHz) and an audio (48 kHz) track, with 32-bit decode times, writing
// each segment when its end reaches its own clock, which runs `ppm` fast.
void follow(const Case& c, Pusher& pusher) {
  uint64_t wraps[2] = {0, 0};
  const uint64_t timescale[2] = {90'000, 48'000};
  for (uint64_t k = 0; k < c.segments; ++k) {
    const double wall = static_cast<double>((k + 1) * c.segmentSeconds) / (1.0 + c.ppm * 1e-6);
    const uint64_t now = kClockStart + static_cast<uint64_t>(wall * kSecond);
    if (k == c.calmFrom) pusher.delayFrom = now;
    pusher.release(now);
    for (size_t track = 0; track < 2; ++track) {
      const uint64_t start = static_cast<uint64_t>(std::llround(c.decode(k) * static_cast<double>(timescale[track])));
      const uint64_t wrappedBefore = pusher.wrapped;
      pusher.list(
          static_cast<uint16_t>(track + 1),
          listed(k, start % kDecodeTimeWrap, c.segmentSeconds * timescale[track], timescale[track], wraps[track]), now,
          track == 0 ? 5'000'000 / 8 * c.segmentSeconds : 16'000 * c.segmentSeconds);
      if (pusher.wrapped != wrappedBefore) ++wraps[track];
    }
  }
  pusher.release(UINT64_MAX / 2);
}

}  // namespace

// Each shape of input is followed with a delay of at most a few segments once it is calm again,
// nothing dropped and nothing the storage would refuse; only a run held back too long, or
// decode times that go back or jump past the clock, begin new sessions.
TEST(HeldRun, FlapsDriftAndWrapsApartKeepTheDelayBoundedAndDropNothing) {
  auto steady = [](uint64_t seconds, double from = kHour) {
    return [=](uint64_t k) { return from + static_cast<double>(k * seconds); };
  };
  // Two time lines `apart` seconds apart (phases that are not whole seconds), the segments
  // flapping between them for the first `flaps`.
  auto flapping = [](uint64_t seconds, uint64_t flaps, double apart) {
    return
        [=](uint64_t k) { return kHour + static_cast<double>(k * seconds) + (k < flaps && k % 2 == 1 ? apart : 0.0); };
  };
  const double videoWraps = static_cast<double>(kDecodeTimeWrap) / 90'000;  // 47,721.86 s
  const double audioWraps = static_cast<double>(kDecodeTimeWrap) / 48'000;  // 89,478.49 s
  const double bound = static_cast<double>((2 + kHeldSegments) * 2);  // 2 s segments: a lead held that long
  const Case cases[] = {
      {"steady", 2, 0, 200, steady(2), 0, 0, false},
      {"flapping for 20 s", 2, 0, 80, flapping(2, 10, 1000.45), 12, 0, true},
      {"flapping for 60 s", 2, 0, 90, flapping(2, 30, 1000.45), 32, 0, true},
      {"flapping back for 60 s", 2, 0, 90, flapping(2, 30, -1000.45), 32, 0, true},
      {"flapping 100.3 s apart", 2, 0, 90, flapping(2, 30, 100.3), 32, 0, true},
      {"flapping with 1 s segments", 1, 0, 150, flapping(1, 60, 1000.45), 62, 0, true},
      {"flapping with 6 s segments", 6, 0, 60, flapping(6, 20, 1000.45), 22, 0, true},
      // 14 days at 100 ppm: 121 s ahead, more than 64 MiB held at 5 Mbit/s were it only held.
      {"a clock 100 ppm fast for 14 days", 2, 100, 14 * 86'400 / 2, steady(2), 0, 0, true},
      {"a clock 1000 ppm fast for 2 days, 4 s segments", 4, 1000, 2 * 86'400 / 4, steady(4), 0, 0, true},
      // 1 s segments: a run moves back by less than a second each time, never a whole one.
      {"a clock 100 ppm fast for 14 days, 1 s segments", 1, 100, 14 * 86'400, steady(1), 0, 0, true},
      {"a clock 1000 ppm fast for 2 days, 1 s segments", 1, 1000, 2 * 86'400, steady(1), 0, 0, true},
      // The video's decode times wrap 20 s in, the audio's 11.6 hours later.
      {"wraps apart", 2, 0, static_cast<uint64_t>(audioWraps - videoWraps + 60) / 2, steady(2, videoWraps - 20), 0, 0,
       false},
      // Steadily ahead by just less than a hold of a few segments, and by just more.
      {"ahead just inside the bound", 2, 0, 100, steady(2), 0, bound - 0.1, false},
      {"ahead just outside the bound", 2, 0, 100, steady(2), 5, bound + 0.1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t segment = c.segmentSeconds * kSecond;
    // The first origin puts the first segment's end at the clock, `lead` on (a whole-second
    // origin; the part of a second goes into the decode times).
    const double part = c.lead - std::ceil(c.lead);
    Case shifted = c;
    shifted.decode = [&c, part](uint64_t k) { return c.decode(k) + part; };
    const double firstStart = c.decode(0);
    const uint64_t origin =
        (static_cast<uint64_t>(std::llround(static_cast<double>(kClockStart / kSecond) - firstStart)) +
         static_cast<uint64_t>(std::ceil(c.lead))) *
        kSecond;
    Pusher pusher(origin, segment);
    // The tracks' time scales say a part of a second in steps of 5/10000 s.
    pusher.keeper.grain(fmp4push::grainFor(std::vector<uint32_t>{90'000, 48'000}));
    follow(shifted, pusher);
    std::printf("%s: longest delay %.1f s, %llu new sessions\n", c.name,
                static_cast<double>(pusher.longestDelay) / kSecond, static_cast<unsigned long long>(pusher.sessions));
    EXPECT_EQ(pusher.dropped, 0u);
    EXPECT_EQ(pusher.refused, 0u);
    EXPECT_EQ(pusher.stored, 2 * c.segments);
    // Once calm, a segment waits at most the few segments a run may be held back.
    EXPECT_LE(pusher.longestDelay, (kHeldSegments + 1) * segment + kSecond)
        << static_cast<double>(pusher.longestDelay) / kSecond << " s";
    if (c.sessions) {
      EXPECT_GT(pusher.sessions, 0u);
    } else {
      EXPECT_EQ(pusher.sessions, 0u);
    }
    // Each track's stored segments meet (to a tick of rounding) where no session began.
    if (c.sessions) continue;
    for (const auto& [track, times] : pusher.storedTimes)
      for (size_t i = 1; i < times.size(); ++i)
        ASSERT_LE(std::max(times[i].first, times[i - 1].second) - std::min(times[i].first, times[i - 1].second), 1u)
            << "track " << track << " segment " << i;
  }
}

// A wrapped track goes on on its own line: the other track, not wrapped yet, neither begins a
// session nor joins one, and each is stamped where its time line goes.
TEST(HeldRun, AWrappedTrackKeepsItsOwnLine) {
  OriginKeeper keeper(1'000'000'000 * kSecond, 2 * kSecond);
  // 2 s before the video's wrap; the audio, at the same time, is hours before its own.
  const uint64_t video = kDecodeTimeWrap - 2 * 90'000, audio = video / 90'000 * 48'000;
  const uint64_t now = 1'000'000'000 * kSecond + toTicks(kDecodeTimeWrap, 90'000);
  const auto v1 = keeper.place(1, {listed(1, video, 180'000, 90'000, 0)}, 0, now);
  const auto a1 = keeper.place(2, {listed(1, audio, 96'000, 48'000, 0)}, 0, now);
  // The video wraps: its next segment begins at 0.
  const auto v2 = keeper.place(1, {listed(2, 0, 180'000, 90'000, 0)}, 0, now + 2 * kSecond);
  const auto a2 = keeper.place(2, {listed(2, audio + 96'000, 96'000, 48'000, 0)}, 0, now + 2 * kSecond);
  ASSERT_EQ(v2.size(), 1u);
  EXPECT_TRUE(v2[0].wrapped);
  EXPECT_FALSE(v2[0].newSession);
  EXPECT_EQ(v2[0].origin, v1[0].origin);
  EXPECT_FALSE(a2[0].wrapped);
  EXPECT_FALSE(a2[0].joined);
  EXPECT_EQ(a2[0].origin, a1[0].origin);
  EXPECT_EQ(keeper.sessions(), 0u);
  // Decode times that go back without meeting one wrap on are a restart, as before.
  const auto restart = keeper.place(1, {listed(3, 10 * 90'000, 180'000, 90'000, 1)}, 0, now + 4 * kSecond);
  EXPECT_TRUE(restart[0].newSession);
  EXPECT_FALSE(restart[0].wrapped);
}
