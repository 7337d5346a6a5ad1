#include "fmp4push/src/origin_keeper.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

#include "fmp4push/src/playlist_follower.h"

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

OriginKeeper::Listed OriginKeeper::listed(uint64_t sequence, std::string name, SegmentSpan span,
                                          std::span<const uint8_t> bytes) {
  Listed l;
  l.sequence = sequence;
  l.name = std::move(name);
  l.span = span;
  l.size = bytes.size();
  l.hash = std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return l;
}

std::vector<OriginKeeper::Placement> OriginKeeper::place(uint16_t track, const std::vector<Listed>& segments,
                                                         uint64_t listedAgainBelow, uint64_t now) {
  std::vector<Placement> out;
  auto [it, added] = tracks_.try_emplace(track);
  Track& t = it->second;
  if (added) {
    t.session = session_;
    t.origin = origin_;
  }
  // What goes on the time line: the segments not listed again unchanged.
  std::vector<SegmentSpan> spans;
  std::vector<size_t> at;  // their index in `segments`
  out.resize(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    const Listed& s = segments[i];
    if (s.sequence < listedAgainBelow) {
      const auto was = t.pushed.find(s.sequence);
      if (was != t.pushed.end() && was->second.name == s.name && was->second.span.start == s.span.start &&
          was->second.span.duration == s.span.duration && was->second.size == s.size && was->second.hash == s.hash) {
        out[i].again = true;
        out[i].origin = t.origin;
        continue;
      }
    }
    spans.push_back(s.span);
    at.push_back(i);
  }
  for (size_t i = 0; i < spans.size(); ++i) {
    const SegmentSpan& span = spans[i];
    Placement& placed = out[at[i]];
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
          // Another origin than before: the storage tells sessions apart by it.
          const uint64_t origin = std::max(atClock, afterStamped);
          origin_ = origin == origin_ ? origin + 1 : origin;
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
    const Listed& s = segments[at[i]];
    // Numbers that went back (a playlist started over) leave the old ones behind.
    if (listedAgainBelow == 0 && !t.pushed.empty() && s.sequence <= t.pushed.rbegin()->first) t.pushed.clear();
    t.pushed[s.sequence] = s;
  }
  // Kept for as far back as a playlist is read.
  while (t.pushed.size() > 2 * kNewestSegments) t.pushed.erase(t.pushed.begin());
  return out;
}

}  // namespace fmp4push
