#include "feedtap/src/hls/hls_segmenter.h"

#include <algorithm>

#include "common/logger.h"
#include "transport/resource/segment_grid.h"

namespace feedtap::hls {

HlsSegmenter::HlsSegmenter(SegmentCallback callback) : callback(std::move(callback)) {}

void HlsSegmenter::setTargetDuration(int seconds) {
  targetDuration.store(static_cast<uint32_t>(seconds), std::memory_order_relaxed);
}

void HlsSegmenter::append(const uint8_t* bytes, size_t size) {
  if (size == 0 || dropping) return;
  const uint64_t limit = uint64_t{targetDuration.load(std::memory_order_relaxed)} * kBytesPerTargetSecond;
  if (!buffer.empty() && buffer.size() + size > limit) {
    if (start != 0 && boundaryOffset > 0 && boundaryTime > start) {
      // Cut before the last PES start of the main stream, with the time held up to there.
      LOG_WARN << "Segment size exceeds limit: cut at " << boundaryOffset << " bytes";
      std::vector<uint8_t> rest(buffer.begin() + static_cast<std::ptrdiff_t>(boundaryOffset), buffer.end());
      buffer.resize(boundaryOffset);
      cut(boundaryTime);
      buffer.insert(buffer.end(), rest.begin(), rest.end());
    } else if (start != 0 && lastTime > start) {
      // No PES start to cut at: cut here, between whole packets, with the time held.
      LOG_WARN << "Segment size exceeds limit: cut at " << buffer.size() << " bytes";
      cut(lastTime);
    } else if (start == 0) {
      // No program clock yet, so no time to give these bytes.
      LOG_ERROR << "Segment size exceeds limit";
      buffer.clear();  // keeps the capacity
    }
    // Otherwise no PCR came since the last cut: the segment grows until the next one.
  }
  buffer.insert(buffer.end(), bytes, bytes + size);
}

uint32_t HlsSegmenter::gridSecondsFor(uint32_t target) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(target, 1, ::resource::kLongestGridSeconds));
}

int64_t HlsSegmenter::cellMs() const { return int64_t{getGridSeconds()} * 1000; }

int64_t HlsSegmenter::cellOf(int64_t time) const {
  const auto ticks = static_cast<uint64_t>(std::max<int64_t>(time, 0)) * ::resource::kTicksPerMillisecond;
  return static_cast<int64_t>(::resource::gridCell(ticks, getGridSeconds()));
}

int64_t HlsSegmenter::pcrInterval() const {
  return std::min(*std::max_element(recentSteps.begin(), recentSteps.end()), kLongestPcrIntervalMs);
}

int64_t HlsSegmenter::keyframeTime(const Packet& packet) const {
  // A keyframe whose packet carries a PCR has that PCR's time. One that carries none lies
  // somewhere before the next PCR, about one PCR interval after the last: where a line of
  // the grid falls within that interval, the keyframe may lie on it, and it is taken as on
  // it. (An encoder locked to the clock puts its keyframes on the lines; with the time of
  // the last PCR alone they would trail their lines by anything up to a PCR interval, and
  // fall in the cell before now and then, doubling a segment.) The rule reads the stream's
  // timestamps alone, so every ingest of them decides alike.
  if (packet.time >= 0) return lastTime;
  const int64_t cell = cellOf(lastTime);
  const int64_t reach = cellOf(lastTime + pcrInterval());
  if (reach <= cell) return lastTime;
  return reach * cellMs();
}

void HlsSegmenter::beforePacket(const Packet& packet) {
  const int64_t target = cellMs();
  if (packet.time >= 0) {
    const int64_t now = packet.time;
    if (start == 0) {
      // The first time: the input begins here.
      restartAt(now, false);
    } else if (breaksAt(packet)) {
      // A break in the time line, or a hole in the input: what came before keeps the time
      // it holds; after a hole the next segment goes on in the same time line.
      const bool broke = packet.discontinuity || now < lastTime;
      if (!waiting && lastTime > start) cut(lastTime);
      restartAt(now, broke);
    } else {
      if (now > lastTime) {
        lastStep = now - lastTime;
        recentSteps[stepIndex++ % recentSteps.size()] = lastStep;
      }
      lastTime = now;
    }
  }
  if (start == 0) return;
  // Where a keyframe cuts or opens a segment: its time on the grid.
  const int64_t keyAt = packet.boundary && packet.randomAccess ? keyframeTime(packet) : lastTime;

  if (waiting) {
    // The first keyframe after the input began or came back opens the segment; without
    // one for two targets any PES start does, and without PES starts for three a PCR.
    const int64_t waited = lastTime - waitSince;
    // A keyframe whose packet carries no PCR opens it once the PCR interval is known (two
    // PCRs came), so that it opens where an ingest that ran before decides alike.
    const bool key = packet.randomAccess && (packet.time >= 0 || pcrInterval() > 0);
    if (packet.boundary ? key || waited > 2 * target : packet.time >= 0 && waited > 3 * target) {
      open(keyAt);
    } else {
      if (packet.boundary) {
        // A frame that cannot be decoded without the ones before: it and what came before
        // it go.
        dropping = true;
        buffer.clear();
      }
      return;
    }
  }
  if (packet.boundary) {
    boundaryOffset = buffer.size();
    boundaryTime = keyAt;
  }

  const int64_t elapsed = lastTime - start;
  // A cut needs time to have passed: a segment of length 0 is never produced.
  bool due = false;
  if (elapsed > 0) {
    if (openTarget != getGridSeconds()) {
      // A reload changed the grid: the segment stands for its own cell of the new one.
      openTarget = getGridSeconds();
      openCell = cellOf(start);
    }
    const bool gridPassed = cellOf(lastTime) > openCell;
    if (!cutAtBoundaries) {
      due = packet.time >= 0 && gridPassed;
    } else if (packet.boundary) {
      // A random access point in a later cell; where none at all came for two targets,
      // any PES start.
      due = packet.randomAccess ? cellOf(keyAt) > openCell : lastTime - keyTime > 2 * target;
    } else {
      // The main stream stopped starting PES packets: fall back to the program clock.
      due = packet.time >= 0 && elapsed > 3 * target;
    }
  }
  if (due) cut(packet.boundary && packet.randomAccess ? keyAt : lastTime);
  if (packet.boundary && packet.randomAccess) keyTime = keyAt;
}

bool HlsSegmenter::breaksAt(const Packet& packet) const {
  if (packet.time < 0 || start == 0) return false;
  return packet.discontinuity || packet.time < lastTime || packet.time - lastTime > kMaxPcrStepMs;
}

void HlsSegmenter::finish() {
  if (buffer.empty() || start == 0 || waiting) return;
  // The bytes after the last PCR hold about one more PCR interval.
  int64_t end = lastTime;
  if (end <= start) end = start + (lastStep > 0 ? lastStep : 1);
  cut(end);
  lastTime = std::max(lastTime, end);
}

void HlsSegmenter::cut(int64_t at) {
  const int64_t duration = at - start;
  if (callback) callback(static_cast<long>(start), static_cast<unsigned long>(duration), std::move(buffer));
  followsBreak = false;
  buffer.clear();  // keeps the capacity when the callback copied
  boundaryOffset = 0;
  lastCell = openCell;
  begin(at);
}

void HlsSegmenter::begin(int64_t at) {
  start = keyTime = at;
  const uint32_t grid = getGridSeconds();
  openCell = cellOf(at);
  if (lastCell >= 0 && openTarget == grid) openCell = std::max(openCell, lastCell + 1);
  openTarget = grid;
}

void HlsSegmenter::restartAt(int64_t time, bool afterBreak) {
  // A break stays told until a segment says it, whatever came between.
  followsBreak = followsBreak || afterBreak;
  lastTime = time;
  begin(time);
  if (!cutAtBoundaries) return;  // no keyframes to wait for: the segment opens here
  // What came before (the tables ahead of a keyframe) stays until a frame that is no
  // keyframe comes first.
  waiting = true;
  waitSince = time;
}

void HlsSegmenter::open(int64_t at) {
  waiting = dropping = false;
  begin(at);
  boundaryOffset = 0;
}

}  // namespace feedtap::hls
