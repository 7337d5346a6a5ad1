#pragma once
// Where the media of a window of segment records does not continue: the first segment of
// a new source session (its entries name other init data than the segment before, read from
// the same storage: two storages' ingests name init data of their own) and a
// segment whose time line jumps by more than half the previous segment's duration either way
// (a hole where a segment is missing, or an overlap).
// Players are told at these points (EXT-X-DISCONTINUITY in HLS, a new Period in DASH),
// because the media timestamps start over or jump there.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "edgecast/src/manifest/segment_record.h"

namespace edgecast::manifest {

// `trackOf` names the track a record is judged by; `listable` says whether the writer lists
// the record (one it leaves out does not continue anything). The sequence numbers (of that
// track) of the records that begin a discontinuity.
std::set<uint32_t> findDiscontinuities(const std::list<std::shared_ptr<SegmentRecord>>& segments,
                                       const std::function<uint16_t(const SegmentRecord&)>& trackOf,
                                       const std::function<bool(const SegmentRecord&)>& listable);

// Where a window lies on the stored time line (1/10000 s), for the resource's count of the
// discontinuities before it (resource::MediaResource::noteDiscontinuities): the same facts on
// every edge, whichever windows it built before.
struct WindowTimes {
  uint64_t first = 0;            // the start of the first listed record
  uint64_t last = 0;             // the start of the last listed record
  uint64_t firstSession = 0;     // its init time (whole seconds; 0: not known)
  std::set<uint64_t> sessions;   // the init times of the listed records
  std::vector<uint64_t> points;  // the starts of the records that begin a discontinuity
  uint64_t slack = 0;            // below half the shortest listed record
};
// The times of the listed records (`trackOf` and `listable` as above) of which those numbered
// in `discontinuities` begin one.
WindowTimes windowTimesOf(const std::list<std::shared_ptr<SegmentRecord>>& segments,
                          const std::function<uint16_t(const SegmentRecord&)>& trackOf,
                          const std::function<bool(const SegmentRecord&)>& listable,
                          const std::set<uint32_t>& discontinuities);

}  // namespace edgecast::manifest
