#include "feedtap/src/hls/hls_segmenter.h"

#include <algorithm>

#include "common/logger.h"

namespace feedtap::hls {

HlsSegmenter::HlsSegmenter(SegmentCallback callback) : callback(std::move(callback)) {}

void HlsSegmenter::setTargetDuration(int seconds) {
  targetDuration.store(static_cast<uint32_t>(seconds), std::memory_order_relaxed);
}

void HlsSegmenter::append(const uint8_t* bytes, size_t size) {
  if (size == 0) return;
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

void HlsSegmenter::beforePacket(const Packet& packet) {
  const int64_t target = cellMs();
  if (packet.time >= 0) {
    const int64_t now = packet.time;
    if (start == 0) {
      // The first time opens the segment; the bytes before it belong to it.
      restartAt(now, false);
      noteHead(packet);
      return;
    }
    if (breaksAt(packet)) {
      const bool broke = packet.discontinuity || now < lastTime;
      // A break in the time line, or a hole in the input longer than a segment: what came
      // before keeps the time it holds; after a hole the next segment goes on in the same
      // time line.
      if (lastTime > start) cut(lastTime);
      restartAt(now, broke);
      noteHead(packet);
      return;
    }
    if (now > lastTime) lastStep = now - lastTime;
    lastTime = now;
  }
  if (start == 0) return;
  if (packet.boundary) {
    boundaryOffset = buffer.size();
    boundaryTime = lastTime;
  }

  const int64_t elapsed = lastTime - start;
  // A cut needs time to have passed: a segment of length 0 is never produced.
  if (elapsed <= 0) {
    noteHead(packet);
    return;
  }
  // The time has reached a later cell of the grid than the segment's start (both are
  // positive: ms since the epoch).
  const bool gridPassed = lastTime / target > start / target;
  bool due = false;
  if (!cutAtBoundaries) {
    due = packet.time >= 0 && gridPassed;
  } else if (packet.boundary) {
    // A random access point in a later cell; without one within two targets, any PES
    // start.
    due = packet.randomAccess ? gridPassed : elapsed > 2 * target;
  } else {
    // The main stream stopped starting PES packets: fall back to the program clock.
    due = packet.time >= 0 && elapsed > 3 * target;
  }
  if (due) cut(lastTime);
  noteHead(packet);
}

bool HlsSegmenter::breaksAt(const Packet& packet) const {
  if (packet.time < 0 || start == 0) return false;
  return packet.discontinuity || packet.time < lastTime || packet.time - lastTime > cellMs();
}

void HlsSegmenter::noteHead(const Packet& packet) {
  if (!packet.boundary || headSeen) return;
  headSeen = true;
  headRandomAccess = packet.randomAccess;
}

void HlsSegmenter::finish() {
  if (buffer.empty() || start == 0) return;
  // The bytes after the last PCR hold about one more PCR interval.
  int64_t end = lastTime;
  if (end <= start) end = start + (lastStep > 0 ? lastStep : 1);
  cut(end);
}

void HlsSegmenter::cut(int64_t at) {
  const int64_t duration = at - start;
  if (callback) callback(static_cast<long>(start), static_cast<unsigned long>(duration), std::move(buffer));
  followsBreak = false;
  headSeen = false;
  openedByInput = false;
  buffer.clear();  // keeps the capacity when the callback copied
  boundaryOffset = 0;
  start = at;
  if (lastTime < at) lastTime = at;
}

void HlsSegmenter::restartAt(int64_t time, bool afterBreak) {
  followsBreak = afterBreak;
  headSeen = false;
  openedByInput = true;
  start = lastTime = time;
}

}  // namespace feedtap::hls
