#include "chunkvault/src/resource/filing_rule.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "common/logger.h"

namespace chunkvault::resource {

namespace {

// The highest number a stored entry takes: an edge keeps the one above for itself, and
// nothing is numbered past it (no number wraps).
constexpr uint32_t kHighestNumber = std::numeric_limits<uint32_t>::max() - 1;
// A track's first number leaves at least this many below kHighestNumber (about a year of
// one-second segments).
constexpr uint32_t kFirstNumberRoom = uint32_t{1} << 25;
constexpr uint64_t kTicksPerSecond = 10000;

// Whether a pushed number leaves a track that room to number on from it.
bool leavesRoom(uint32_t pushed) { return pushed <= kHighestNumber - kFirstNumberRoom; }

std::chrono::milliseconds millisOf(uint64_t ticks) { return std::chrono::milliseconds((ticks + 9) / 10); }

}  // namespace

FilingRule::FilingRule(std::string rid, std::shared_ptr<Clock> clock)
    : rid_(std::move(rid)), clock_(clock ? std::move(clock) : systemClock()), began_(clock_->steadyNow()) {}

std::string FilingRule::where(uint32_t track) const {
  return "res: " + rid_ + " track: " + std::to_string(track);
}

std::chrono::steady_clock::time_point FilingRule::filedAt(uint32_t track) const {
  auto it = tracks_.find(track);
  return it == tracks_.end() || it->second.fragments == 0 ? began_ : it->second.filedAt;
}

std::chrono::steady_clock::time_point FilingRule::segmentBegan(uint32_t sequence) const {
  auto it = segmentsBegan_.find(sequence);
  return it == segmentsBegan_.end() ? began_ : it->second;
}

void FilingRule::noteSegment(uint32_t sequence, std::chrono::steady_clock::time_point now) {
  if (!segmentsBegan_.emplace(sequence, now).second) return;
  // A segment that began more than the bound ago waits for nothing: forgotten, it reads as
  // begun when this process did, which is as long ago or longer.
  std::erase_if(segmentsBegan_, [&](const auto& segment) { return now - segment.second > kLateBound; });
  while (segmentsBegan_.size() > kSegmentsKept) segmentsBegan_.erase(segmentsBegan_.begin());
}

std::optional<std::string> FilingRule::dueLine(HeldLines& lines, const std::string& text, const char* since) {
  return lines.due(text, clock_->steadyNow(), std::string("fragments since ") + since);
}

bool FilingRule::held(uint32_t track, const NewestGroups& groups) const {
  auto own = groups.find(track);
  if (own == groups.end()) return false;
  const NewestGroup& g = own->second;
  auto seen = tracks_.find(track);
  const Track* t = seen == tracks_.end() || seen->second.fragments == 0 ? nullptr : &seen->second;
  // A newer group of the track is being filed: this one is whole.
  if (t && t->sequence != g.sequence) return false;
  const auto now = clock_->steadyNow();
  const auto quiet = now - filedAt(track);
  if (quiet > kLateBound) return false;
  // Pushed in fragments, or not known yet: what may still come for it, within the bound. A
  // track with one segment so far is pushed as the others are.
  if (!t || t->fragments != 1) return true;
  if (t->previousFragments != 1) {
    bool whole = false;
    for (const auto& [other, ot] : tracks_) {
      if (ot.fragments > 1 || ot.previousFragments > 1) return true;
      whole = whole || (ot.fragments == 1 && ot.previousFragments == 1);
    }
    if (!whole) return true;
  }
  // Pushed in whole segments: whole, unless another track is still to bring its part. The
  // other tracks' newest numbers: what this process filed of them, else what the item holds.
  std::map<uint32_t, uint32_t> others;
  for (const auto& [other, og] : groups) others[other] = og.sequence;
  for (const auto& [other, ot] : tracks_) {
    if (ot.fragments != 0) others[other] = std::max(others[other], ot.sequence);
  }
  others.erase(track);
  for (const auto& [other, sequence] : others) {
    if (sequence > g.sequence) return false;
  }
  // A track still to bring its part has the bound from the segment's first part (on any track),
  // whatever came between: a track that filed within the bound before the segment began.
  const auto began = segmentBegan(g.sequence);
  if (now - began <= kLateBound) {
    for (const auto& [other, sequence] : others) {
      if (sequence < g.sequence && filedAt(other) + kLateBound >= began) return true;
    }
  }
  return quiet <= millisOf(std::max({g.span, g.previous, t->previousSpan})) + kQuietMargin;
}

uint32_t FilingRule::refuse(const ::resource::Fragment& fragment, Track& track, const std::string& why) {
  std::ostringstream text;
  text << "Fragment of " << where(fragment.trackId) << " at " << fragment.syncTime << " (pushed "
       << fragment.sequenceNum << ") " << why << ": not stored";
  if (auto line = dueLine(track.numberWarnings, text.str(), "the last Warning")) LOG_WARN << *line;
  track.refused = fragment.sequenceNum != 0;
  track.refusedSession = fragment.sessionId;
  track.refusedPushed = fragment.sequenceNum;
  return 0;
}

uint32_t FilingRule::decide(const ::resource::Fragment& fragment, const Stored& stored) {
  if (behindNewest(fragment, stored.last.get())) return behind(fragment, stored);
  Track& track = tracks_[fragment.trackId];
  // What was pushed before is known only for a track seen since this process began.
  const bool known = track.seen;
  if (track.refused && fragment.sessionId == track.refusedSession && fragment.sequenceNum == track.refusedPushed) {
    return refuse(fragment, track, "belongs to a segment refused before");
  }
  bool further = false;
  const uint32_t n = number(fragment, stored, track, known, further);
  if (n == 0) return 0;
  if (fragment.forwarded) {
    // Stored by the storage that forwards it, which decided on it within the bound by its own
    // clock: the copy holds what its origin holds, however the forwarding delayed it.
  } else if (further) {
    // The track's newest segment goes on, unless it was listed (the pusher stalled past the
    // bound): what was listed stays as it was.
    if (!held(fragment.trackId, stored.lastItem)) {
      return refuse(fragment, track, "comes after its segment " + std::to_string(n) + " was listed");
    }
  } else {
    // A track's first part of a segment another track brought: not where that part was listed
    // without it (its track quiet past the bound, or pushed whole and quiet after it).
    for (const auto& [other, g] : stored.newestItem) {
      if (other != fragment.trackId && g.sequence == n && !held(other, stored.newestItem)) {
        track.seen = true;
        track.pushed = fragment.sequenceNum;
        track.session = fragment.sessionId;
        return refuse(fragment, track, "belongs to segment " + std::to_string(n) + ", which was listed without it");
      }
    }
  }
  track.refused = false;
  track.seen = true;
  track.pushed = fragment.sequenceNum;
  track.session = fragment.sessionId;
  track.followed = n == fragment.sequenceNum;
  track.durations[track.durationCount % Track::kDurations] = fragment.duration;
  ++track.durationCount;
  if (further && track.fragments != 0 && track.sequence == n) {
    ++track.fragments;
    track.span = std::min(track.span + fragment.duration, kLongestQuietSpan);
  } else {
    const bool follows = track.fragments != 0 && stored.last && stored.last->sequence == track.sequence;
    track.previousFragments = follows ? track.fragments : 0;
    track.previousSpan = follows ? track.span : 0;
    track.fragments = 1;
    track.span = std::min(fragment.duration, kLongestQuietSpan);
    track.sequence = n;
  }
  track.filedAt = clock_->steadyNow();
  noteSegment(n, track.filedAt);
  return n;
}

uint32_t FilingRule::number(const ::resource::Fragment& fragment, const Stored& stored, Track& track, bool known,
                            bool& further) {
  const uint16_t trackId = fragment.trackId;
  const uint32_t pushed = fragment.sequenceNum;
  const std::shared_ptr<ResourceEntry>& last = stored.last;
  // The track's usual segment length: the median of its newest ones.
  uint64_t usual = last ? last->duration : fragment.duration;
  if (track.durationCount > 0) {
    const size_t n = std::min(track.durationCount, Track::kDurations);
    std::array<uint64_t, Track::kDurations> sorted = track.durations;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2),
                     sorted.begin() + static_cast<std::ptrdiff_t>(n));
    usual = sorted[n / 2];
  }
  if (!last || last->sequence == 0) {
    // The track's first segment: its pushed number, so that storages fed alike begin alike.
    if (pushed != 0 && leavesRoom(pushed)) {
      LOG_INFO << "New session for " << where(trackId) << " without stored entries: media sequence from " << pushed;
      return pushed;
    }
    std::ostringstream text;
    text << "Pushed media sequence " << pushed << " of " << where(trackId) << " at " << fragment.syncTime
         << " cannot begin a numbering (0, or too near the highest number): stored as 1";
    if (auto line = dueLine(track.numberWarnings, text.str(), "the last Warning")) LOG_WARN << *line;
    return 1;
  }
  const uint32_t stored_ = last->sequence;
  const uint64_t end = last->syncTime + last->duration;
  // A new init segment in force is a new source session as edges see it (they tell sessions
  // by init time); another pushing session id alone is a new pusher.
  const bool newInit = stored.newInit;
  const bool newSession = (known && fragment.sessionId != track.session) || newInit;
  const uint64_t tolerance = std::max<uint64_t>(usual / 2, 1);
  const bool meets = fragment.syncTime <= end || fragment.syncTime - end <= tolerance;
  // How far a pushed number may move on in the time since the last segment began: one number
  // a second (a grid of one second is the finest an ingest cuts on; a number a segment where
  // segments are shorter), and two more.
  const uint64_t since = fragment.syncTime > last->syncTime ? fragment.syncTime - last->syncTime : 0;
  const uint64_t room = since / std::clamp<uint64_t>(usual, 1, kTicksPerSecond) + 2;
  const uint32_t reference = known ? track.pushed : stored_;
  const bool forward = pushed > reference;
  const bool fits = forward && pushed - reference <= room;
  // Kept: the numbers followed the pushed ones so far (after a restart of this storage: the
  // pushed number goes on from the stored one as the time allows), across a stretch nothing
  // was stored for inside one source session, which another storage may hold. A new source
  // session (a new init) numbers on from the last one: a restart leaves nothing for anyone to
  // fill, and an edge that lists both sides numbers on over it just so.
  const bool keep = !meets && !newInit && fits && (!known || track.followed) && pushed > stored_ &&
                    stored_ < kHighestNumber &&
                    canNumberOn(fragment, stored_, track);
  // A further fragment of the last segment: its number again, where it continues it (after a
  // restart of this storage: where the stored number is the pushed one).
  further = meets && pushed != 0 && !newSession && fragment.syncTime >= last->syncTime &&
            (known ? pushed == track.pushed : pushed == stored_);
  if (stored_ >= kHighestNumber && !further) return numberAnew(fragment, stored_, track);
  const uint32_t number = further ? stored_ : keep ? pushed : stored_ + 1;
  if (meets && known && !newSession && fits && pushed - reference > 1 && !further && !track.skipReported) {
    track.skipReported = true;
    LOG_WARN << "Numbers pushed for " << where(trackId) << " skip from " << reference << " to " << pushed
             << " where its segments meet: stored as " << number
             << ". The source's keyframes come further apart than the ingest's target duration: this storage "
                "numbers on over such skips, and storages fed by several ingests of the source no longer "
                "number alike (said once for this track)";
  }
  if (newSession) {
    // A pusher may change its session id with every frame: one line a minute.
    std::ostringstream text;
    text << "Session changed for " << where(trackId) << ": media sequence " << number
         << (keep ? " as pushed" : " numbered on") << ", last: " << stored_ << ", received: " << pushed;
    if (auto line = dueLine(track.sessionLines, text.str(), "the last such line")) LOG_INFO << *line;
  }
  // Numbers a pusher must not send: a new session may start its numbers over, but nothing
  // jumps further than the time allows, and within a session nothing goes back, repeats or
  // is 0.
  const bool faulty = pushed == 0 || (known && ((forward && !fits) || (!newSession && !forward && !further)));
  if (faulty) {
    std::ostringstream text;
    text << "Pushed media sequence " << pushed << " of " << where(trackId) << " at " << fragment.syncTime;
    if (pushed == 0) {
      text << " is 0";
    } else if (forward) {
      text << " jumps further than " << room << " past " << reference << " in " << since / kTicksPerSecond << " s";
    } else if (pushed == reference) {
      text << " repeats the last one";
    } else {
      text << " goes back from " << reference;
    }
    text << ": stored as " << number << " after " << stored_;
    if (auto line = dueLine(track.numberWarnings, text.str(), "the last Warning")) LOG_WARN << *line;
  }
  return number;
}

bool FilingRule::behindNewest(const ::resource::Fragment& fragment, const ResourceEntry* last) {
  return fragment.duration != 0 && last && fragment.syncTime <= last->syncTime;
}

bool FilingRule::mayBeSame(const ::resource::Fragment& fragment, const ResourceEntry& atItsTime) {
  return atItsTime.duration == fragment.duration && atItsTime.dataSize == (fragment.data ? fragment.data->size() : 0);
}

uint32_t FilingRule::behind(const ::resource::Fragment& fragment, const Stored& stored) {
  // Sent again (a pusher that reconnects sends what it had not seen acknowledged), or time gone
  // back. What is stored stays.
  const ResourceEntry* same = stored.atItsTime.get();
  const std::vector<uint8_t>* bytes = stored.atItsTimeBytes.get();
  const bool identical = same && mayBeSame(fragment, *same) && bytes &&
                         (fragment.data ? *bytes == *fragment.data : bytes->empty());
  std::ostringstream text;
  text << "Fragment of " << where(fragment.trackId) << " at " << fragment.syncTime << " (pushed "
       << fragment.sequenceNum << ")";
  if (same && identical) {
    text << " was stored before as " << same->sequence << ": not stored twice";
  } else if (same) {
    text << " was stored before as " << same->sequence
         << " with other bytes or another duration: not stored, the stored one stays";
  } else {
    text << " goes back into what the track holds: not stored";
  }
  Track& track = tracks_[fragment.trackId];
  if (identical) {
    // A pusher sending again what it had not seen acknowledged does nothing wrong.
    if (auto line = dueLine(track.resentLines, text.str(), "the last such line")) LOG_INFO << *line;
  } else {
    if (auto line = dueLine(track.numberWarnings, text.str(), "the last Warning")) LOG_WARN << *line;
  }
  return 0;
}

// The top of the numbers. A number is kept only where the track can number on from it for
// about a year of segments, as a track's first number is; one nearer the top would leave the
// track without numbers after it.
bool FilingRule::canNumberOn(const ::resource::Fragment& fragment, uint32_t stored, Track& track) {
  const uint32_t pushed = fragment.sequenceNum;
  if (leavesRoom(pushed)) return true;
  std::ostringstream text;
  text << "Pushed media sequence " << pushed << " of " << where(fragment.trackId) << " at " << fragment.syncTime
       << " is too near the highest number to number on from: stored as " << stored + 1 << " after " << stored;
  if (auto line = dueLine(track.numberWarnings, text.str(), "the last Warning")) LOG_WARN << *line;
  return false;
}

uint32_t FilingRule::numberAnew(const ::resource::Fragment& fragment, uint32_t stored, Track& track) {
  // No number follows the highest one (an edge keeps the one above for itself): the track
  // begins its numbers again as a first segment does, as after a new source session that
  // starts over.
  const uint32_t pushed = fragment.sequenceNum;
  const uint32_t number = pushed != 0 && leavesRoom(pushed) ? pushed : 1;
  std::ostringstream text;
  text << "Media sequence of " << where(fragment.trackId) << " has reached the highest number " << stored
       << ": fragment at " << fragment.syncTime << " (pushed " << pushed << ") stored as " << number
       << ", numbers begin again";
  if (auto line = dueLine(track.numberWarnings, text.str(), "the last Warning")) LOG_WARN << *line;
  return number;
}

void FilingRule::refuseBlocked() {
  const std::string text = "Skipped entry for " + rid_ + " because resource is blocked.";
  if (auto line = dueLine(blockedLines_, text, "the last Warning")) LOG_WARN << *line;
}

}  // namespace chunkvault::resource
