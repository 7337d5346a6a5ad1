#pragma once
// Which origin (the storage time of the encoder's decode time 0, in 1/10000 s) each track's
// segments are stamped with, told by the decode times alone.
//
// A track whose decode times go on keeps its origin, whatever its playlist shows meanwhile: a
// discontinuity (an encoder switching inputs, an ad break), a segment file written again or
// linked (a sync tool, a backup), another init name. Only decode times that start over or go
// back (the encoder restarted) begin a new source session, and so do decode times that jump
// forward to more than a segment past the wall clock. A new session's origin puts the newest
// segment of the read that began it at the wall clock (its end at it, to the second, never
// after) and its first segment after the end of everything stamped before; it is whole
// seconds, in another second than the origin before (the storage tells sessions apart by
// it). The first track that starts over begins the session; the others join it as they start
// over too, each keeping the origin it had for its segments of the run before. What was
// stamped past the wall clock does not push a new session later: it begins no earlier than
// the end of what was stamped or the clock, whichever is earlier, and after the start of
// everything stamped (the storage takes a track's fragments in order of their start), so
// decode times that flap between two time lines cost at most a second each time, not a
// second more each time.
//
// A run held back more than kHeldSegments segments (stamped that far past the clock beyond the
// segment it may lead by: an encoder clock that runs fast, a run left ahead by its flaps) takes
// a new session too: every track's origin, and the segments placed and not yet sent, move back
// together so that the newest segment ends at the clock, as far as the storage lets them (each
// track's first segment not yet sent still begins after the start of its last one sent: a run
// moves back by at most a grain less than a segment lasts each time, and again when it is held
// that long again). Such a move is in grains (grain()) rather than whole seconds, so that
// even a run of 1 s segments moves back. The caller moves what it holds by the same `shift`,
// and says what it sent or dropped with left().
//
// A track's decode times that wrap (a 32-bit decode time: every 2^32 ticks of its time scale)
// go on on that track's own line: a segment that goes back from the one before but would go on
// from it one wrap later (Listed::wrapped) is placed there, keeping its origin.
//
// A segment a playlist lists again under the number it was pushed with, unchanged (its name,
// span and bytes), is not pushed again: a new run told by a file written again, linked or
// listed with another init hands out what it lists again.
//
//   fmp4push::OriginKeeper keeper(origin, 2 * fmp4push::kTicksPerSecond);
//   auto placed = keeper.place(trackId, listed, step.listedAgainBelow, resource::wallClockTicks());
//   for (size_t i = 0; i < placed.size(); ++i)
//     if (!placed[i].again) stamp(bytes[i], placed[i].origin);
//
// What begins more than a segment past the wall clock anyway (an encoder writing faster than
// real time, a given origin ahead of the encoder's time) is for the caller to hold back: see
// ahead().

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fmp4push/src/track_stamper.h"

namespace fmp4push {

// How many segments past the one it may lead by a run is held back at most (OriginKeeper).
constexpr uint64_t kHeldSegments = 3;

// The finest step (1/10000 s, a divisor of a second) that moves decode times of each of
// `timescales` by a whole number of their ticks.
uint64_t grainFor(std::span<const uint32_t> timescales);

class OriginKeeper {
 public:
  // `origin`: the first session's (given, or taken from the clock), in 1/10000 s;
  // `segmentTicks`: how long a segment is (the encoder's target duration), in 1/10000 s.
  OriginKeeper(uint64_t origin, uint64_t segmentTicks);

  // A segment handed out by a playlist.
  struct Listed {
    uint64_t sequence = 0;  // its media sequence number
    std::string name;       // as the playlist lists it
    SegmentSpan span;       // on the encoder's time line
    size_t size = 0;        // its bytes: how many, and their hash
    size_t hash = 0;
    std::optional<SegmentSpan> wrapped;  // its span one wrap of the track's decode time later
  };
  static Listed listed(uint64_t sequence, std::string name, SegmentSpan span, std::span<const uint8_t> bytes);

  struct Placement {
    bool again = false;       // listed again unchanged: pushed already, not again
    uint64_t origin = 0;      // what the segment is stamped with (1/10000 s)
    bool newSession = false;  // it begins a new source session (the origin taken again)
    bool joined = false;      // it is its track's first of a session another track began
    bool wrapped = false;     // its decode times wrapped: it lies one wrap on (Listed::wrapped)
    uint64_t shift = 0;       // how far (1/10000 s) every origin and segment not yet sent moved back
    std::string why;          // for new sessions: what its decode times did
  };
  // The segments of `track` handed out by one read of its playlist, in order, at `now`
  // (storage ticks): one placement for each. Those numbered below `listedAgainBelow` may be
  // ones pushed before (PlaylistFollower::Step).
  std::vector<Placement> place(uint16_t track, const std::vector<Listed>& segments, uint64_t listedAgainBelow,
                               uint64_t now);

  // A placed segment of `track` stamped to begin at `syncTime` left the caller's queue: sent to
  // the storage (`sent`), or not (dropped, refused).
  void left(uint16_t track, uint64_t syncTime, bool sent);

  // Whether a segment stamped to begin at `syncTime` begins more than a segment past `now`.
  bool ahead(uint64_t syncTime, uint64_t now) const { return syncTime > now + segmentTicks_; }
  // Whether it is held back more than kHeldSegments segments (beyond the segment it may lead by).
  bool heldLong(uint64_t syncTime, uint64_t now) const {
    return syncTime > now + (1 + kHeldSegments) * segmentTicks_;
  }

  // What a restarted pusher needs to go on with the time line of the run before.
  struct TrackState {
    uint16_t id = 0;
    uint64_t origin = 0;
    bool current = true;  // in the newest session
    SegmentSpan last;     // its newest segment placed, on the encoder's time line
    uint64_t lastStart = 0, lastEnd = 0;  // the same, stamped
  };
  struct State {
    uint64_t origin = 0;
    uint64_t sessions = 0;
    std::vector<TrackState> tracks;
  };
  State state() const;
  // Goes on from `state` (as state() gave it in the run before): the tracks' origins and
  // newest segments. The first read of a track that goes on from its newest segment (its
  // newest segment listed does not go back from it) places what it lists up to that segment
  // again with the same origin (the storage keeps what it stored, and takes what it lacks).
  void resume(const State& state);

  // Whether the first session's origin was given (kept as given: not moved back).
  void originGiven(bool given) { originGiven_ = given; }
  // The finest step (1/10000 s) a held run moves back by: one that every track's time scale
  // moves its decode times by exactly (grainFor()); taken up to a divisor of a second, so that
  // whole seconds stay whole. 1 unless told.
  void grain(uint64_t ticks);
  uint64_t grain() const { return grain_; }

  // The stamped start of the last segment of `track` sent (0 before one was).
  uint64_t sentStart(uint16_t track) const {
    const auto it = tracks_.find(track);
    return it == tracks_.end() ? 0 : it->second.sentStart;
  }

  uint64_t origin() const { return origin_; }      // the newest session's
  uint64_t sessions() const { return session_; }   // the sessions begun after the first
  // The track that began the newest session (0 while it is the first).
  uint16_t sessionTrack() const { return sessionTrack_; }

 private:
  struct Track {
    bool known = false;
    bool resumed = false;  // state from the run before, its first read to come
    uint64_t session = 0;
    uint64_t origin = 0;
    SegmentSpan last;  // its newest segment placed, on the encoder's time line
    std::map<uint64_t, Listed> pushed;  // its latest segments placed, by media sequence
    // Stamped (start, end) of its segments placed and not yet sent, in order; of its last sent.
    std::deque<std::pair<uint64_t, uint64_t>> waiting;
    bool anySent = false;
    uint64_t sentStart = 0, sentEnd = 0;
    uint64_t lastStart() const { return waiting.empty() ? sentStart : waiting.back().first; }
    uint64_t lastEnd() const { return waiting.empty() ? sentEnd : waiting.back().second; }
  };
  // The end, and the latest start, of everything placed.
  uint64_t stampedEnd() const;
  uint64_t stampedStart() const;
  // Moves every origin, and every segment placed and not yet sent, `ticks` back.
  void shiftBack(uint64_t ticks);
  // How far (whole grains) everything can move back with each track's first segment not yet
  // sent (or `next` of `track`) still after the start of its last one sent.
  uint64_t mostBack(uint16_t track, uint64_t next) const;
  // Whether `next` goes back from `last` (into it by more than half of it, or before it).
  static bool goesBack(const SegmentSpan& last, const SegmentSpan& next);
  // Whether `next` leaves a gap after `last` (by more than half of `last`).
  static bool jumps(const SegmentSpan& last, const SegmentSpan& next);

  uint64_t origin_;
  const uint64_t segmentTicks_;
  uint64_t session_ = 0;
  uint16_t sessionTrack_ = 0;
  bool originGiven_ = false;
  uint64_t grain_ = 1;
  std::map<uint16_t, Track> tracks_;
};

}  // namespace fmp4push
