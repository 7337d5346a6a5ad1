#pragma once
// Which origin (the storage time of the encoder's decode time 0, whole seconds) each track's
// segments are stamped with, told by the decode times alone.
//
// A track whose decode times go on keeps its origin, whatever its playlist shows meanwhile: a
// discontinuity (an encoder switching inputs, an ad break), a segment file written again or
// linked (a sync tool, a backup), another init name. Only decode times that start over or go
// back (the encoder restarted) begin a new source session, and so do decode times that jump
// forward to more than a segment past the wall clock. A new session's origin puts the newest
// segment of the read that began it at the wall clock (its end at it, to the second, never
// after) and its first segment after the end of everything stamped before, and differs from
// the origin before (the storage tells sessions apart by it). The first track that starts over
// begins the session; the others join it as they start over too, each keeping the origin it
// had for its segments of the run before.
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
#include <map>
#include <span>
#include <string>
#include <vector>

#include "fmp4push/src/track_stamper.h"

namespace fmp4push {

class OriginKeeper {
 public:
  // `origin`: the first session's (given, or taken from the clock); `segmentTicks`: how long
  // a segment is (the encoder's target duration), in 1/10000 s.
  OriginKeeper(uint64_t origin, uint64_t segmentTicks);

  // A segment handed out by a playlist.
  struct Listed {
    uint64_t sequence = 0;  // its media sequence number
    std::string name;       // as the playlist lists it
    SegmentSpan span;       // on the encoder's time line
    size_t size = 0;        // its bytes: how many, and their hash
    size_t hash = 0;
  };
  static Listed listed(uint64_t sequence, std::string name, SegmentSpan span, std::span<const uint8_t> bytes);

  struct Placement {
    bool again = false;       // listed again unchanged: pushed already, not again
    uint64_t origin = 0;      // what the segment is stamped with
    bool newSession = false;  // it begins a new source session (the origin taken again)
    bool joined = false;      // it is its track's first of a session another track began
    std::string why;          // for either: what its decode times did
  };
  // The segments of `track` handed out by one read of its playlist, in order, at `now`
  // (storage ticks): one placement for each. Those numbered below `listedAgainBelow` may be
  // ones pushed before (PlaylistFollower::Step).
  std::vector<Placement> place(uint16_t track, const std::vector<Listed>& segments, uint64_t listedAgainBelow,
                               uint64_t now);

  // Whether a segment stamped to begin at `syncTime` begins more than a segment past `now`.
  bool ahead(uint64_t syncTime, uint64_t now) const { return syncTime > now + segmentTicks_; }

  uint64_t origin() const { return origin_; }      // the newest session's
  uint64_t sessions() const { return session_; }   // the sessions begun after the first
  // The track that began the newest session (0 while it is the first).
  uint16_t sessionTrack() const { return sessionTrack_; }

 private:
  struct Track {
    bool known = false;
    uint64_t session = 0;
    uint64_t origin = 0;
    SegmentSpan last;  // its newest segment placed, on the encoder's time line
    std::map<uint64_t, Listed> pushed;  // its latest segments placed, by media sequence
  };
  // Whether `next` goes back from `last` (into it by more than half of it, or before it).
  static bool goesBack(const SegmentSpan& last, const SegmentSpan& next);
  // Whether `next` leaves a gap after `last` (by more than half of `last`).
  static bool jumps(const SegmentSpan& last, const SegmentSpan& next);

  uint64_t origin_;
  const uint64_t segmentTicks_;
  uint64_t session_ = 0;
  uint16_t sessionTrack_ = 0;
  uint64_t stampedEnd_ = 0;  // the end of everything placed so far (storage ticks)
  std::map<uint16_t, Track> tracks_;
};

}  // namespace fmp4push
