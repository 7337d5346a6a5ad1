#include "fmp4push/src/origin_keeper.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>
#include <string_view>
#include <utility>

#include "fmp4push/src/playlist_follower.h"

namespace fmp4push {

namespace {

std::string seconds(uint64_t ticks) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond));
  return text;
}

}  // namespace

uint64_t grainFor(std::span<const uint32_t> timescales) {
  uint64_t grain = 1;
  for (const uint32_t timescale : timescales)
    grain = std::lcm(grain, kTicksPerSecond / std::gcd(kTicksPerSecond, uint64_t{std::max<uint32_t>(timescale, 1)}));
  return grain;
}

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

uint64_t OriginKeeper::stampedEnd() const {
  uint64_t end = 0;
  for (const auto& [id, t] : tracks_) end = std::max(end, t.lastEnd());
  return end;
}

uint64_t OriginKeeper::stampedStart() const {
  uint64_t start = 0;
  for (const auto& [id, t] : tracks_) start = std::max(start, t.lastStart());
  return start;
}

uint64_t OriginKeeper::mostBack(uint16_t track, uint64_t next) const {
  uint64_t most = origin_;
  for (const auto& [id, t] : tracks_) {
    most = std::min(most, t.origin);
    if (!t.anySent) continue;
    // Its next segment: the first waiting, the one being placed, or one going on from its last.
    const uint64_t first = !t.waiting.empty() ? t.waiting.front().first : id == track ? next : t.sentEnd;
    if (first <= t.sentStart) return 0;
    most = std::min(most, first - t.sentStart - 1);
  }
  return most / grain_ * grain_;
}

void OriginKeeper::shiftBack(uint64_t ticks) {
  origin_ -= ticks;
  for (auto& [id, t] : tracks_) {
    t.origin -= ticks;
    for (auto& [start, end] : t.waiting) {
      start -= ticks;
      end -= ticks;
    }
  }
}

void OriginKeeper::grain(uint64_t ticks) {
  grain_ = std::clamp<uint64_t>(ticks, 1, kTicksPerSecond);
  while (kTicksPerSecond % grain_ != 0) ++grain_;
}

void OriginKeeper::left(uint16_t track, uint64_t syncTime, bool sent) {
  const auto it = tracks_.find(track);
  if (it == tracks_.end()) return;
  Track& t = it->second;
  auto w = std::find_if(t.waiting.begin(), t.waiting.end(), [&](const auto& p) { return p.first == syncTime; });
  if (w == t.waiting.end()) return;
  if (sent && (!t.anySent || w->first > t.sentStart)) {
    t.anySent = true;
    t.sentStart = w->first;
    t.sentEnd = w->second;
  }
  t.waiting.erase(w);
}

OriginKeeper::State OriginKeeper::state() const {
  State s;
  s.origin = origin_;
  s.sessions = session_;
  for (const auto& [id, t] : tracks_) {
    if (!t.known) continue;
    s.tracks.push_back({id, t.origin, t.session == session_, t.last, t.lastStart(), t.lastEnd()});
  }
  return s;
}

void OriginKeeper::resume(const State& state) {
  origin_ = state.origin;
  session_ = state.sessions;
  tracks_.clear();
  for (const TrackState& r : state.tracks) {
    Track& t = tracks_[r.id];
    t.known = true;
    t.resumed = true;
    t.session = r.current ? session_ : session_ - std::min<uint64_t>(session_, 1);
    t.origin = r.origin;
    t.last = r.last;
    t.anySent = true;
    t.sentStart = r.lastStart;
    t.sentEnd = r.lastEnd;
  }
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
  // What goes on the time line: the segments not listed again unchanged (the same name and
  // bytes: the bytes hold the decode times).
  std::vector<Listed> spans;
  std::vector<size_t> at;  // their index in `segments`
  out.resize(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    const Listed& s = segments[i];
    if (s.sequence < listedAgainBelow) {
      const auto was = t.pushed.find(s.sequence);
      if (was != t.pushed.end() && was->second.name == s.name && was->second.span.duration == s.span.duration &&
          was->second.size == s.size && was->second.hash == s.hash) {
        out[i].again = true;
        out[i].origin = t.origin;
        continue;
      }
    }
    spans.push_back(s);
    at.push_back(i);
  }
  // Decode times that wrapped go on one wrap later.
  auto wraps = [](const SegmentSpan& last, const Listed& next) {
    return next.wrapped && !goesBack(last, *next.wrapped) && !jumps(last, *next.wrapped);
  };
  // The first read after a resume: what the run before placed already is placed again with
  // its origin, where the read goes on from it.
  size_t again = 0;
  if (t.resumed) {
    t.resumed = false;
    if (!spans.empty()) {
      Listed newest = spans.back();
      if (newest.wrapped && goesBack(t.last, newest.span) && wraps(t.last, newest)) newest.span = *newest.wrapped;
      if (newest.span.start >= t.last.start || !goesBack(t.last, newest.span))
        while (again < spans.size() && spans[again].span.start <= t.last.start) ++again;
    }
  }
  for (size_t i = 0; i < spans.size(); ++i) {
    SegmentSpan span = spans[i].span;
    Placement& placed = out[at[i]];
    if (i < again) {
      placed.origin = t.origin;
      t.pushed[spans[i].sequence] = spans[i];
      continue;
    }
    if (t.known && goesBack(t.last, span) && wraps(t.last, spans[i])) {
      span = *spans[i].wrapped;
      placed.wrapped = true;
    }
    if (t.known) {
      const bool back = goesBack(t.last, span);
      // Decode times that jump on past the clock: the encoder's time line moved, not the
      // clock; taken as a new start of it.
      const bool pastClock = !back && jumps(t.last, span) && ahead(t.origin + span.start, now);
      if (back || pastClock) {
        placed.why = std::string(back ? "its decode times go back" : "its decode times jump") + " from " +
                     seconds(t.last.end()) + " to " + seconds(span.start);
        if (pastClock)
          placed.why += ", " + seconds(t.origin + span.start - now) + " past the wall clock";
        if (t.session == session_) {
          // The newest segment of this read that goes on from this one ends at the clock.
          size_t newest = i;
          while (newest + 1 < spans.size() && !goesBack(spans[newest].span, spans[newest + 1].span) &&
                 !jumps(spans[newest].span, spans[newest + 1].span))
            ++newest;
          const uint64_t end = spans[newest].span.end() - spans[i].span.start + span.start;
          const uint64_t atClock = now > end ? (now - end) / kTicksPerSecond : 0;
          // After what was stamped, as far as it lies before the clock, and after the start
          // of everything stamped.
          const uint64_t stamped = std::min(stampedEnd(), now);
          const uint64_t afterStamped =
              stamped > span.start ? (stamped - span.start + kTicksPerSecond - 1) / kTicksPerSecond : 0;
          const uint64_t started = stampedStart();
          const uint64_t afterStart = started >= span.start ? (started - span.start) / kTicksPerSecond + 1 : 0;
          // Whole seconds, and another second than before: the storage tells sessions apart by it.
          const uint64_t origin = std::max({atClock, afterStamped, afterStart});
          origin_ = (origin == origin_ / kTicksPerSecond ? origin + 1 : origin) * kTicksPerSecond;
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
    // Held back more than a few segments (and not on an origin given as it is): the run moves
    // back, its newest segment of this read towards the clock.
    const uint64_t start = t.origin + span.start;
    if (heldLong(start, now) && !(originGiven_ && session_ == 0)) {
      size_t newest = i;
      while (newest + 1 < spans.size() && !goesBack(spans[newest].span, spans[newest + 1].span) &&
             !jumps(spans[newest].span, spans[newest + 1].span))
        ++newest;
      const uint64_t end = start + spans[newest].span.end() - spans[i].span.start;
      const uint64_t want = (end - std::min(end, now) + grain_ - 1) / grain_ * grain_;
      const uint64_t back = std::min(want, mostBack(track, start));
      if (back != 0) {
        if (!placed.newSession && !placed.joined)
          placed.why = "held back " + seconds(start - now - segmentTicks_) + " past the wall clock";
        shiftBack(back);
        // What this read placed before moves with the run.
        for (size_t k = 0; k < at[i]; ++k) out[k].origin -= std::min(out[k].origin, back);
        const uint64_t before = session_;
        ++session_;
        for (auto& [id, other] : tracks_)
          if (other.session == before) other.session = session_;
        t.session = session_;
        sessionTrack_ = track;
        placed.newSession = true;
        placed.joined = false;
        placed.shift = back;
      }
    }
    t.known = true;
    t.last = span;
    placed.origin = t.origin;
    const uint64_t stampedAt = t.origin + span.start;
    t.waiting.push_back({stampedAt, stampedAt + span.duration});
    Listed s = spans[i];
    s.span = span;
    // Numbers that went back (a playlist started over) leave the old ones behind.
    if (listedAgainBelow == 0 && !t.pushed.empty() && s.sequence <= t.pushed.rbegin()->first) t.pushed.clear();
    t.pushed[s.sequence] = s;
  }
  // Kept for as far back as a playlist is read.
  while (t.pushed.size() > 2 * kNewestSegments) t.pushed.erase(t.pushed.begin());
  // A caller that never says what left (a test of placement alone) keeps a bounded list.
  while (t.waiting.size() > 4 * kNewestSegments) {
    t.anySent = true;
    t.sentStart = t.waiting.front().first;
    t.sentEnd = t.waiting.front().second;
    t.waiting.pop_front();
  }
  return out;
}

}  // namespace fmp4push
