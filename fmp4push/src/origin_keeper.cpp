#include "fmp4push/src/origin_keeper.h"

#include <algorithm>
#include <cstdio>

namespace fmp4push {

namespace {

std::string seconds(uint64_t ticks) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond));
  return text;
}

}  // namespace

OriginKeeper::OriginKeeper(uint64_t origin, uint64_t segmentTicks)
    : origin_(origin), segmentTicks_(std::max<uint64_t>(segmentTicks, 1)) {}

bool OriginKeeper::goesBack(const SegmentSpan& last, const SegmentSpan& next) {
  return next.start + std::max<uint64_t>(last.duration / 2, 1) <= last.end();
}

bool OriginKeeper::jumps(const SegmentSpan& last, const SegmentSpan& next) {
  return next.start > last.end() + last.duration / 2;
}

std::vector<OriginKeeper::Placement> OriginKeeper::place(uint16_t track, const std::vector<SegmentSpan>& spans,
                                                         uint64_t now) {
  std::vector<Placement> out;
  auto [it, added] = tracks_.try_emplace(track);
  Track& t = it->second;
  if (added) {
    t.session = session_;
    t.origin = origin_;
  }
  for (size_t i = 0; i < spans.size(); ++i) {
    const SegmentSpan& span = spans[i];
    Placement placed;
    if (t.known) {
      const bool back = goesBack(t.last, span);
      // Decode times that jump on past the clock: the encoder's time line moved, not the
      // clock; taken as a new start of it.
      const bool pastClock = !back && jumps(t.last, span) && ahead(t.origin * kTicksPerSecond + span.start, now);
      if (back || pastClock) {
        placed.why = std::string(back ? "its decode times go back" : "its decode times jump") + " from " +
                     seconds(t.last.end()) + " to " + seconds(span.start);
        if (pastClock)
          placed.why += ", " + seconds(t.origin * kTicksPerSecond + span.start - now) + " past the wall clock";
        if (t.session == session_) {
          // The newest segment of this read that goes on from this one ends at the clock.
          size_t newest = i;
          while (newest + 1 < spans.size() && !goesBack(spans[newest], spans[newest + 1]) &&
                 !jumps(spans[newest], spans[newest + 1]))
            ++newest;
          const uint64_t end = spans[newest].end();
          const uint64_t atClock = now > end ? (now - end) / kTicksPerSecond : 0;
          const uint64_t afterStamped =
              stampedEnd_ > span.start ? (stampedEnd_ - span.start + kTicksPerSecond - 1) / kTicksPerSecond : 0;
          origin_ = std::max({origin_ + 1, atClock, afterStamped});
          ++session_;
          sessionTrack_ = track;
          placed.newSession = true;
        } else {
          placed.joined = true;
        }
        t.session = session_;
        t.origin = origin_;
      }
    }
    t.known = true;
    t.last = span;
    placed.origin = t.origin;
    stampedEnd_ = std::max(stampedEnd_, t.origin * kTicksPerSecond + span.end());
    out.push_back(std::move(placed));
  }
  return out;
}

}  // namespace fmp4push
