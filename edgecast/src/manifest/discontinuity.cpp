#include "edgecast/src/manifest/discontinuity.h"

#include <cstdlib>

namespace edgecast::manifest {

std::set<uint32_t> findDiscontinuities(const std::list<std::shared_ptr<SegmentRecord>>& segments,
                                       const std::function<uint16_t(const SegmentRecord&)>& trackOf,
                                       const std::function<bool(const SegmentRecord&)>& listable) {
  std::set<uint32_t> points;
  const SegmentRecord* previous = nullptr;
  for (const auto& segment : segments) {
    if (!segment || !listable(*segment)) {
      previous = nullptr;
      continue;
    }
    const uint16_t track = trackOf(*segment);
    const resource::ResourceEntry* entry = segment->firstEntry(track);
    if (previous != nullptr && entry != nullptr) {
      const uint16_t previousTrack = trackOf(*previous);
      const resource::ResourceEntry* before = previous->firstEntry(previousTrack);
      const uint64_t previousDuration = previous->getDurationTicks(previousTrack);
      const int64_t expected = static_cast<int64_t>(previous->getTime(previousTrack, 0) + previousDuration);
      const int64_t jump = static_cast<int64_t>(segment->getTime(track, 0)) - expected;
      // Two storages fed by two ingests of one source name the init data of each ingest:
      // where a window goes on from one storage's segment to another's (a hole filled, a
      // segment taken whole from the other), their init times tell nothing of the source, and
      // the time line alone says whether the media goes on.
      const bool oneStorage = previous->getSource().empty() || segment->getSource().empty() ||
                              previous->getSource() == segment->getSource();
      const bool newSession = oneStorage && before != nullptr && before->initTime != 0 && entry->initTime != 0 &&
                              before->initTime != entry->initTime;
      // A segment that starts where the one before it started repeats it (the writers keep
      // the later of the two): the time line goes on from there.
      const bool repeat = segment->getTime(track, 0) == previous->getTime(previousTrack, 0);
      // Segments meet: a start more than half a segment away is a hole (a segment the
      // storage lost) or an overlap, where players must not take the time line as whole.
      if (newSession || (!repeat && std::llabs(jump) > static_cast<int64_t>(previousDuration / 2)))
        points.insert(segment->getSequence(track));
    }
    previous = segment.get();
  }
  return points;
}

WindowTimes windowTimesOf(const std::list<std::shared_ptr<SegmentRecord>>& segments,
                          const std::function<uint16_t(const SegmentRecord&)>& trackOf,
                          const std::function<bool(const SegmentRecord&)>& listable,
                          const std::set<uint32_t>& discontinuities) {
  WindowTimes window;
  bool first = true;
  uint64_t shortest = 0;
  for (const auto& segment : segments) {
    if (!segment || !listable(*segment)) continue;
    const uint16_t track = trackOf(*segment);
    if (segment->hasTrack(track) == 0) continue;
    const uint64_t start = segment->getTime(track, 0);
    const resource::ResourceEntry* entry = segment->firstEntry(track);
    const uint64_t session = entry != nullptr ? entry->initTime : 0;
    if (first) {
      window.first = start;
      window.firstSession = session;
      first = false;
    }
    window.last = start;
    if (session != 0) window.sessions.insert(session);
    if (discontinuities.count(segment->getSequence(track)) != 0) window.points.push_back(start);
    const uint64_t duration = segment->getDurationTicks(track);
    if (duration != 0 && (shortest == 0 || duration < shortest)) shortest = duration;
  }
  window.slack = shortest > 1 ? (shortest - 1) / 2 : 0;
  return window;
}

}  // namespace edgecast::manifest
