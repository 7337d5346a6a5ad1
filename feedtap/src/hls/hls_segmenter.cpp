#include "feedtap/src/hls/hls_segmenter.h"

#include "common/logger.h"

namespace feedtap::hls {

HlsSegmenter::HlsSegmenter(SegmentCallback callback) : callback(std::move(callback)) {}

void HlsSegmenter::setTargetDuration(int seconds) {
  targetDuration.store(static_cast<uint32_t>(seconds), std::memory_order_relaxed);
}

void HlsSegmenter::append(const uint8_t* bytes, size_t size) {
  const uint64_t target = targetDuration.load(std::memory_order_relaxed);
  if (size > 0) buffer.insert(buffer.end(), bytes, bytes + size);
  if (buffer.size() > target * kBytesPerTargetSecond) {
    LOG_ERROR << "Segment size exceeds limit";
    buffer.clear();  // keeps the capacity
  }
}

void HlsSegmenter::onTime(long now) {
  const int64_t target = static_cast<int64_t>(targetDuration.load(std::memory_order_relaxed));
  if (start == 0) start = now;
  const int64_t elapsed = static_cast<int64_t>(now) - start;
  if (elapsed < 0) {
    // The clock was re-anchored backwards: restart the segment clock from here rather
    // than report a segment of negative length. The gathered bytes stay in the segment.
    start = now;
    return;
  }
  const int64_t threshold = target * 1000 + correction;
  // A cut needs time to have passed: a segment of length 0 is never produced.
  if (elapsed == 0 || elapsed <= threshold) return;

  if (callback) callback(static_cast<long>(start), static_cast<unsigned long>(elapsed), std::move(buffer));
  buffer.clear();  // keeps the capacity when the callback copied
  start = now;
  correction += target * 1000 - elapsed;
  if (correction < -2 * target * 1000) correction += target * 1000;
}

}  // namespace feedtap::hls
