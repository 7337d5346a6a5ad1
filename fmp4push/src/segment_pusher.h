#pragma once
// Pushes the fragment frames of a resource's tracks to one storage server without ever
// holding up the caller: frames are queued and go out in order on a sender thread, the init
// frames of the tracks first on every new connection (storage::MessagePusher, which also
// sends again, whole, a frame the storage had not acknowledged when a connection was lost).
//
// While the storage is away everything waits in the queue, so a storage back before the
// queue reaches its bound gets every fragment, with no hole. Past the bound the oldest
// segment goes, on every track alike: a segment is the frames that carry one sequence
// number (a track's fragment, the subtitle cue that goes with it, the other tracks'
// fragments of the same span), and a frame of a dropped number that comes later is dropped
// too, so that the tracks' holes stay the same. The first drop of an outage is said once
// on standard error.
//
//   fmp4push::SegmentPusher pusher("127.0.0.1", 7000, {videoInit, audioInit});
//   pusher.push(videoFrame);   // never blocks on the network
//   pusher.push(audioFrame);
//   while (!pusher.waitSent(1s) && !stopped) ...;   // at the end

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transport/storage/message_pusher.h"

namespace fmp4push {

class SegmentPusher {
 public:
  struct Options {
    size_t maxBytes = size_t{256} * 1024 * 1024;  // what waits for the storage at most
    std::chrono::milliseconds reconnectDelay{1000};
  };

  SegmentPusher(const std::string& host, int port, std::vector<std::vector<uint8_t>> initFrames);
  SegmentPusher(const std::string& host, int port, std::vector<std::vector<uint8_t>> initFrames, Options options);

  // Queues one push frame (a fragment or a cue, with a sequence number above 0).
  void push(std::vector<uint8_t> frame);
  // New init frames (the encoder started over): queued now, before what is pushed after
  // them, and sent on every new connection from then on, after the first ones.
  void replaceInits(std::vector<std::vector<uint8_t>> initFrames);
  // Waits until everything queued went out, at most `limit`; false sooner while there is no
  // connection.
  bool waitSent(std::chrono::milliseconds limit) { return pusher_.waitSent(limit); }

  size_t queuedBytes() const { return pusher_.queuedBytes(); }
  // Segments (sequence numbers) dropped at the bound so far.
  uint64_t droppedSegments() const;
  int connections() const { return connections_.load(); }
  bool connected() const { return pusher_.isConnected(); }

 private:
  const std::string storage_;  // host:port, as messages name it
  const Options options_;
  std::atomic<int> connections_{0};
  std::atomic<bool> outageTold_{false};
  mutable std::mutex mutex_;          // guards dropped_, droppedCount_ and inits_
  std::vector<std::vector<uint8_t>> inits_;  // replacing the first ones, if any
  std::set<uint32_t> dropped_;        // the latest numbers dropped
  uint64_t droppedCount_ = 0;
  storage::MessagePusher pusher_;     // last: its thread stops before the rest goes
};

// The sequence number in a push frame's header; 0 for bytes too short to hold one.
uint32_t frameSequence(const std::vector<uint8_t>& frame);

}  // namespace fmp4push
