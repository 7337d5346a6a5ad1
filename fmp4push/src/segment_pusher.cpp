#include "fmp4push/src/segment_pusher.h"

#include <iostream>
#include <optional>

#include "transport/resource/fragment.h"

namespace fmp4push {

namespace {

// The dropped numbers remembered, for frames of them that come late (a track whose encoder
// lists a segment a little after the others'): far more than a poll's worth.
constexpr size_t kDroppedRemembered = 256;
constexpr size_t kSequenceOffset = 74;  // in the frame header (transport/resource/fragment.h)

storage::MessagePusher::Options pusherOptions(std::vector<std::vector<uint8_t>> initFrames,
                                              const SegmentPusher::Options& options) {
  storage::MessagePusher::Options o;
  o.reconnectDelay = options.reconnectDelay;
  // The bound is kept here, by whole segments; the pusher never drops on its own.
  o.maxFrames = SIZE_MAX;
  o.maxBytes = SIZE_MAX;
  o.greeting = std::move(initFrames);
  return o;
}

}  // namespace

uint32_t frameSequence(const std::vector<uint8_t>& frame) {
  if (frame.size() < resource::kFragmentHeaderSize) return 0;
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i) n |= static_cast<uint32_t>(frame[kSequenceOffset + i]) << (8 * i);
  return n;
}

SegmentPusher::SegmentPusher(const std::string& host, int port, std::vector<std::vector<uint8_t>> initFrames)
    : SegmentPusher(host, port, std::move(initFrames), Options()) {}

SegmentPusher::SegmentPusher(const std::string& host, int port, std::vector<std::vector<uint8_t>> initFrames,
                             Options options)
    : storage_(host + ":" + std::to_string(port)),
      options_(options),
      pusher_(host, port, pusherOptions(std::move(initFrames), options)) {
  pusher_.setConnectedCallback([this] {
    // A new connection ends the outage (the first one may pass before this is set).
    ++connections_;
    outageTold_ = false;
    // The first init frames go out first, then the ones that replaced them.
    std::vector<std::vector<uint8_t>> inits;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inits = inits_;
    }
    if (!inits.empty()) pusher_.pushFront(std::move(inits));
  });
}

void SegmentPusher::replaceInits(std::vector<std::vector<uint8_t>> initFrames) {
  std::lock_guard<std::mutex> lock(mutex_);
  inits_ = initFrames;
  for (auto& frame : initFrames) pusher_.push(std::move(frame));
}

uint64_t SegmentPusher::droppedSegments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedCount_;
}

void SegmentPusher::push(std::vector<uint8_t> frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dropped_.count(frameSequence(frame)) != 0) return;
  pusher_.push(std::move(frame));
  while (pusher_.queuedBytes() > options_.maxBytes) {
    // The oldest segment: the number of the oldest queued frame (init frames, number 0, stay).
    std::optional<uint32_t> oldest;
    const size_t gone = pusher_.dropQueued([&](const std::vector<uint8_t>& queued) {
      const uint32_t n = frameSequence(queued);
      if (n == 0) return false;
      if (!oldest) oldest = n;
      return n == *oldest;
    });
    if (!oldest || gone == 0) break;
    dropped_.insert(*oldest);
    if (dropped_.size() > kDroppedRemembered) dropped_.erase(dropped_.begin());
    ++droppedCount_;
    if (!outageTold_.exchange(true))
      std::cerr << "fmp4push: " << storage_ << " takes nothing and " << options_.maxBytes
                << " bytes wait for it: dropping the oldest segments of every track until it is back" << std::endl;
  }
}

}  // namespace fmp4push
