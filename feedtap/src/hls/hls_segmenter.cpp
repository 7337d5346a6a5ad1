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

int64_t HlsSegmenter::cellMs() const {
  return std::max<int64_t>(static_cast<int64_t>(targetDuration.load(std::memory_order_relaxed)) * 1000, 1);
}

int64_t HlsSegmenter::cellOf(int64_t time) const {
  const auto ticks = static_cast<uint64_t>(std::max<int64_t>(time, 0)) * ::resource::kTicksPerMillisecond;
  return static_cast<int64_t>(::resource::gridCell(ticks, targetDuration.load(std::memory_order_relaxed)));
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
      if (now > lastTime) lastStep = now - lastTime;
      lastTime = now;
    }
  }
  if (start == 0) return;

  if (waiting) {
    // The first keyframe after the input began or came back opens the segment; without
    // one for two targets any PES start does, and without PES starts for three a PCR.
    const int64_t waited = lastTime - waitSince;
    if (packet.boundary ? packet.randomAccess || waited > 2 * target : packet.time >= 0 && waited > 3 * target) {
      open();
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
    boundaryTime = lastTime;
  }

  const int64_t elapsed = lastTime - start;
  // A cut needs time to have passed: a segment of length 0 is never produced.
  bool due = false;
  if (elapsed > 0) {
    if (openTarget != targetDuration.load(std::memory_order_relaxed)) {
      // A reload changed the grid: the segment stands for its own cell of the new one.
      openTarget = targetDuration.load(std::memory_order_relaxed);
      openCell = cellOf(start);
    }
    const bool gridPassed = cellOf(lastTime) > openCell;
    if (!cutAtBoundaries) {
      due = packet.time >= 0 && gridPassed;
    } else if (packet.boundary) {
      // A random access point in a later cell; where none at all came for two targets,
      // any PES start.
      due = packet.randomAccess ? gridPassed : lastTime - keyTime > 2 * target;
    } else {
      // The main stream stopped starting PES packets: fall back to the program clock.
      due = packet.time >= 0 && elapsed > 3 * target;
    }
  }
  if (due) cut(lastTime);
  if (packet.boundary && packet.randomAccess) keyTime = lastTime;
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
}

void HlsSegmenter::cut(int64_t at) {
  const int64_t duration = at - start;
  if (callback) callback(static_cast<long>(start), static_cast<unsigned long>(duration), std::move(buffer));
  followsBreak = false;
  buffer.clear();  // keeps the capacity when the callback copied
  boundaryOffset = 0;
  if (lastTime < at) lastTime = at;
  lastCell = openCell;
  begin(at);
}

void HlsSegmenter::begin(int64_t at) {
  start = keyTime = at;
  const uint32_t target = targetDuration.load(std::memory_order_relaxed);
  openCell = cellOf(at);
  if (lastCell >= 0 && openTarget == target) openCell = std::max(openCell, lastCell + 1);
  openTarget = target;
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

void HlsSegmenter::open() {
  waiting = dropping = false;
  begin(lastTime);
  boundaryOffset = 0;
}

}  // namespace feedtap::hls
