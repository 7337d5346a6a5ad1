#pragma once
// What a storage does with each media fragment pushed to it, and when a live lookup lists a
// track's newest segment: one place, for every resource (resource.cpp asks it while filing,
// resource_lookup.cpp while listing).
//
// What a pusher can count on:
// - A segment is what a pusher sends under one number, on every track, in one or several
//   fragments. Every fragment a pusher sends for a segment within kLateBound of the segment's
//   first part (on whichever track that came) is stored, with the segment's number, whatever
//   the segment length and the order and pace its fragments arrive in (a stalled path that
//   lets them through within the bound loses nothing): a further fragment of a track's newest
//   segment joins it (also while the track filed its fragment before within the bound); a
//   track's part of a segment another track brought first joins that segment's number.
// - Numbers follow the pushed ones: a track's first segment keeps its pushed number, a segment
//   that begins where the track's last one ended is numbered one more (so a storage's numbers
//   never skip where its segments meet), and after a stretch nothing was stored for, inside one
//   source session, the pushed number is kept where the track's numbers followed the pushed
//   ones and the time between allows it. A new source session (another init in force) whose
//   numbers start lower again is numbered on from the last one.
// - A fragment at or before the track's newest stored time is never stored again: the same
//   bytes and length (a pusher that reconnected and sent again what it had not seen
//   acknowledged) are taken as stored (Info, at most once a minute), anything else is refused
//   with a Warning. Nothing stored is ever replaced.
// - Refused, with a Warning naming resource, track, time and number, and only for its own
//   segment: a fragment of a segment that was listed without it, because the pusher had moved
//   on from it (on this track, or it came after the bound on every track that brought a part).
//   The next segment is stored as pushed.
//
// When a segment is listed (lookups hold a track's newest segment back until then):
// - once the track has begun its next segment (the pusher moved on on that track);
// - once the track has filed nothing for kLateBound (a stalled or stopped pusher);
// - for a track pushed in whole segments (its last two segments came in one fragment each, or
//   its first one did and the other tracks are pushed so):
//   as soon as another track has gone past it, or once the track has been quiet for as long as
//   the segment (or the one before, where longer) lasts and kQuietMargin more, where no other
//   track is still to bring its part of it: one that filed within the bound before the
//   segment's first part has until the bound after it (its sound that comes after its picture
//   waits up to the bound from the segment's first part, whatever the segment length).
// A listed segment never changes: its entries, numbers, lengths and bytes stay as listed, so
// a decision to store never depends on what lookups happened to ask.
//
// What a peer storage can count on: storages fed alike (the same fragments, in the same order,
// each within the bound) hold the same entries under the same numbers; a storage forwards only
// what it stored, under the number it stored it as and marked as forwarded, and a copy stores a
// marked fragment within its segment whatever its own clock says of the bound (a forwarding that
// delays some fragments more than others may add it to a segment the copy listed), so a
// forwarded copy holds what its origin holds.
//
// What a restart keeps: the stored entries and their numbers. The pushing history is kept in
// memory only: after a restart every track counts as last filing at the start, so the newest
// segment a pusher had not finished (its rest, or another track's part of it, sent again when
// the pusher reconnects) is stored into it within the bound, and a pushed number equal to the
// stored one continues that segment.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chunkvault/src/resource/clock.h"
#include "chunkvault/src/resource/resource_entry.h"
#include "chunkvault/src/storage/periodic_line.h"
#include "transport/resource/fragment.h"

namespace chunkvault::resource {

// A track's newest group of entries (its newest run of one number) in an item.
struct NewestGroup {
  uint32_t sequence = 0;
  uint64_t start = 0;     // syncTime of its first entry
  uint64_t span = 0;      // its length so far (1/10000 s, at most FilingRule::kLongestQuietSpan)
  uint64_t previous = 0;  // the length of the group before it, likewise
};
// Per track, the newest group of one item (tracks without entries are not there).
using NewestGroups = std::map<uint32_t, NewestGroup>;

class FilingRule {
 public:
  // How long a pusher's fragments of a segment may take to come.
  static constexpr std::chrono::seconds kLateBound{10};
  static constexpr std::chrono::milliseconds kQuietMargin{1000};
  static constexpr uint64_t kLongestQuietSpan = 600000;  // 60 s in 1/10000 s

  FilingRule(std::string rid, std::shared_ptr<Clock> clock);

  // What the resource holds that a decision needs.
  struct Stored {
    std::shared_ptr<ResourceEntry> last;  // the track's newest entry, if any
    bool newInit = false;                 // another init in force at the fragment's time than at last's
    NewestGroups lastItem;                // the groups of the item holding `last`
    NewestGroups newestItem;              // the groups of the newest item
    // Only for a fragment behind the newest entry (behindNewest): the entry stored at its time,
    // if any, and that entry's bytes where mayBeSame said to read them (else null).
    std::shared_ptr<ResourceEntry> atItsTime;
    std::shared_ptr<std::vector<uint8_t>> atItsTimeBytes;
  };
  // Whether a media fragment lies at or before its track's newest entry `last`: it is then never
  // stored (nor does it begin an item), and decide() needs what is stored at its time.
  static bool behindNewest(const ::resource::Fragment& fragment, const ResourceEntry* last);
  // Whether the entry stored at a fragment's time may be that same fragment (its length and byte
  // count): only then are the stored bytes read for decide().
  static bool mayBeSame(const ::resource::Fragment& fragment, const ResourceEntry& atItsTime);
  // The number a media fragment is stored under, or 0 when it is not stored (said in the log):
  // a fragment behind the newest entry is taken as stored where it is the stored one sent again,
  // else refused. A non-zero answer counts as filed from now on.
  uint32_t decide(const ::resource::Fragment& fragment, const Stored& stored);
  // Whether lookups hold the track's newest group in `groups` (its item's) back.
  bool held(uint32_t track, const NewestGroups& groups) const;
  // Says that a fragment is not stored because the resource is blocked (a Warning a minute).
  void refuseBlocked();

 private:
  using HeldLines = storage::HeldLines;
  // What this process has seen of one track.
  struct Track {
    static constexpr size_t kDurations = 8;
    bool seen = false;     // a fragment of the track was decided on by this process
    uint32_t pushed = 0;   // the last pushed number
    int32_t session = 0;   // the session id it came with
    bool followed = false;  // the last stored number was the pushed one
    std::array<uint64_t, kDurations> durations{};  // the newest durations stored, oldest overwritten first
    size_t durationCount = 0;
    bool skipReported = false;
    // The group filed last: its number, its fragments so far, those of the group before it.
    uint32_t sequence = 0;
    uint32_t fragments = 0;
    uint32_t previousFragments = 0;
    uint64_t previousSpan = 0;  // the length of the group before it (1/10000 s)
    uint64_t span = 0;          // its length so far
    std::chrono::steady_clock::time_point filedAt{};
    // The segment refused last, whose further fragments are refused too.
    bool refused = false;
    int32_t refusedSession = 0;
    uint32_t refusedPushed = 0;
    HeldLines numberWarnings;
    HeldLines resentLines;
    HeldLines sessionLines;
  };
  uint32_t number(const ::resource::Fragment& fragment, const Stored& stored, Track& track, bool known,
                  bool& further);
  uint32_t refuse(const ::resource::Fragment& fragment, Track& track, const std::string& why);
  // Whether the pushed number leaves room to number on from it; says so when it does not.
  bool canNumberOn(const ::resource::Fragment& fragment, uint32_t stored, Track& track);
  // The number of a fragment of a track whose stored number is the highest.
  uint32_t numberAnew(const ::resource::Fragment& fragment, uint32_t stored, Track& track);
  // decide() for a fragment behind its track's newest entry: always 0.
  uint32_t behind(const ::resource::Fragment& fragment, const Stored& stored);
  // When the track last filed: for a track this process has not filed, when it began.
  std::chrono::steady_clock::time_point filedAt(uint32_t track) const;
  // When this process filed the first part of segment `sequence` (on any track): for one it has
  // not filed (or forgotten, having begun longer than the bound ago), when it began.
  std::chrono::steady_clock::time_point segmentBegan(uint32_t sequence) const;
  void noteSegment(uint32_t sequence, std::chrono::steady_clock::time_point now);
  std::optional<std::string> dueLine(HeldLines& lines, const std::string& text, const char* since);
  std::string where(uint32_t track) const;

  const std::string rid_;
  const std::shared_ptr<Clock> clock_;
  const std::chrono::steady_clock::time_point began_;
  std::unordered_map<uint32_t, Track> tracks_;
  HeldLines blockedLines_;
  // When the segments that began within the bound did, by stored number (a track's part of a
  // segment another track brought shares its number). Bounded for a pusher that makes a segment
  // of every fragment: past it, the lowest numbers go first (and wait for no other track).
  static constexpr size_t kSegmentsKept = 1024;
  std::map<uint32_t, std::chrono::steady_clock::time_point> segmentsBegan_;
};

}  // namespace chunkvault::resource
