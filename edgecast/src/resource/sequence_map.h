#pragma once
// One numbering of a resource's segments for its players, whichever storage server they are
// read from. Each storage numbers what it stores itself (two storages fed by two ingest
// programs, or one that restarted, give the same segment different numbers), while a player
// takes the media sequence of a playlist to place its segments: it must never go back, and
// a segment keeps its number from one playlist to the next.
//
// The map remembers the numbers it gave to the segments of recent windows, by start time
// (anchors). A window is numbered from the first of its segments that starts where an
// anchor does (within half a segment), else from the storage's numbering as it was mapped
// the last time, else from the nearest anchor and the time between them, else as the
// storage numbers it. The segments of one window are numbered one after the other.
//
//   std::vector<SequenceMap::Segment> window = ...;   // in time order
//   uint32_t first = resource->sequences().number("10.0.0.5:8080", window);
//   // window[i] is numbered first + i

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace edgecast::resource {

class SequenceMap {
 public:
  struct Segment {
    uint64_t time = 0;      // start, 1/10000 s
    uint64_t duration = 0;  // 1/10000 s
    uint32_t sequence = 0;  // the storage's number
  };
  static constexpr size_t kMaxAnchors = 4096;

  // The number of the first segment of `window` (time order; the others follow one by one),
  // read from the storage named `storage`; 0 for an empty window.
  uint32_t number(const std::string& storage, const std::vector<Segment>& window);

 private:
  // The anchor that `segment` starts at, if any.
  std::map<uint64_t, uint32_t>::const_iterator matchLocked(const Segment& segment) const;
  // Whether numbering the window from `first` keeps the order of the anchors around it.
  bool fitsLocked(const std::vector<Segment>& window, int64_t first) const;

  std::mutex mutex_;
  std::map<uint64_t, uint32_t> anchors_;              // start time -> number
  std::unordered_map<std::string, int64_t> offsets_;  // storage -> number less its own
};

}  // namespace edgecast::resource
