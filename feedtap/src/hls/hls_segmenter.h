#pragma once
// Cuts the byte stream of one source into segments of a target duration, timed by the
// program clock of its first program.
//
// The transport-stream processor appends every accepted byte in stream order and, after
// appending a packet that carries a PCR, reports that PCR's wall-clock time in ms with
// onTime(). A cut at such a time hands the bytes gathered so far (ending with that
// packet) to the segment callback. A drift correction carries the difference between
// each segment's length and the target into the next threshold, so segments average
// out to the target although a cut can only happen at a PCR.
//
// append() and onTime() run on the source's reader thread; setTargetDuration() may be
// called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace feedtap::hls {

class HlsSegmenter {
 public:
  // (start time in ms since the epoch, duration in ms, the segment's bytes). The bytes
  // are the segmenter's reused buffer: copy or move out what is kept.
  using SegmentCallback = std::function<void(long, unsigned long, std::vector<uint8_t>&&)>;

  static constexpr uint32_t kDefaultTargetDuration = 10;
  // Bytes a segment may hold per second of target duration (64 Mbit/s on average).
  static constexpr uint64_t kBytesPerTargetSecond = 8000000;

  explicit HlsSegmenter(SegmentCallback callback);

  void setTargetDuration(int seconds);
  uint32_t getTargetDuration() const { return targetDuration.load(std::memory_order_relaxed); }

  void append(const uint8_t* bytes, size_t size);
  void onTime(long ms);

  // For inspection: the start of the current segment (0 before the first time), the
  // drift correction in ms and the bytes gathered so far.
  int64_t getStart() const { return start; }
  int64_t getCorrection() const { return correction; }
  size_t getBufferedSize() const { return buffer.size(); }

 private:
  SegmentCallback callback;
  std::atomic<uint32_t> targetDuration{kDefaultTargetDuration};
  int64_t correction = 0;
  int64_t start = 0;
  std::vector<uint8_t> buffer;
};

}  // namespace feedtap::hls
