#pragma once
// The target duration of the live media playlists of a resource (an entry as configured).
//
// RFC 8216 lets a live playlist change only by segments added at its end and taken from its
// head: EXT-X-TARGETDURATION stays what it was while players read on. So the target a live
// window announces is one value for every playlist of the resource (MPEG-TS or fMP4, clear
// or encrypted, every rendition) that covers every segment the storages hold from an hour
// before the window's first one on, when the window is placed afresh (the edge's first live
// window of the resource, or the first one after nobody read one for the idle time), and
// that is only ever raised from then on while players read: by a longer segment that enters
// the window. A segment's need is learnt from the windows built and from the stored time line
// read before a fresh window (storage::readStoredHistory), so an edge or an entry that starts
// after a longer segment left the window announces what one that listed it does, as long as
// that segment lies within the hour.
//
//   LiveTarget target;
//   target.note({{start, 4}});                                   // a stored 3.7 s segment
//   int announced = target.announce(2, firstStart, now, 30);      // 4 from now on

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

namespace edgecast::resource {

// What one segment needs of a live playlist's target duration.
struct TargetNeed {
  uint64_t start = 0;  // the segment's start, 1/10000 s
  int seconds = 0;     // the target it needs, whole seconds as the target is rounded
};

// A duration (seconds) as a target duration covers it: rounded as the EXTINF lines show it
// (two decimals), then to the nearest second, half up.
inline int targetCovering(double seconds) {
  char shown[64];
  std::snprintf(shown, sizeof(shown), "%.2f", seconds);
  return static_cast<int>(std::floor(std::strtod(shown, nullptr) + 0.5));
}

class LiveTarget {
 public:
  // How far before a window placed afresh the segments count (1/10000 s): as far as the
  // stored time line is read back before an edge's first window.
  static constexpr uint64_t kLookBackTicks = 60 * 60 * 10000;

  // Segments the storages hold, each with what it needs (any order, any number of times).
  void note(const std::vector<TargetNeed>& needs);
  // The target a live window announces: `own`, what its own entries need, raised to what
  // every segment noted from `kLookBackTicks` before `firstStart` (its first segment's start)
  // on needs and to what was announced before. `now` (seconds) and `idleSeconds`: without an
  // announcement for longer than that, nobody reads on, and the window is placed afresh.
  int announce(int own, uint64_t firstStart, uint64_t now, uint64_t idleSeconds);
  // What announce would answer with `needs` noted too, noting and announcing nothing: the
  // target a window about to be placed among segments that need `needs` announces, so that
  // it lists three of it.
  int ahead(int own, const std::vector<TargetNeed>& needs, uint64_t firstStart, uint64_t now,
            uint64_t idleSeconds) const;
  // Whether the next announcement places the target afresh (none yet, or none for longer
  // than `idleSeconds` before `now`).
  bool fresh(uint64_t now, uint64_t idleSeconds) const { return !since || now > announcedAt + idleSeconds; }

 private:
  std::map<int, uint64_t> newestNeeding;  // target -> the newest start of a segment needing it
  std::optional<uint64_t> since;          // the segments from this start on count
  uint64_t announcedAt = 0;               // seconds
  int announced = 0;
};

}  // namespace edgecast::resource
