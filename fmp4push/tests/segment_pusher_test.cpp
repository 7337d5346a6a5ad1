#include "fmp4push/src/segment_pusher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/ports.h"
#include "tests/support/push_frames.h"
#include "tests/support/wait.h"
#include "transport/resource/fragment.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PushReceiver;
using testsupport::ReceivedFrame;
using testsupport::scaled;
using testsupport::waitUntil;

constexpr size_t kPayload = 1000;

std::vector<uint8_t> frame(uint16_t track, uint32_t sequence) {
  resource::Fragment f;
  f.rid = "live";
  f.trackId = track;
  f.sequenceNum = sequence;
  f.syncTime = 17'000'000'000'000 + uint64_t{sequence} * 10000;
  f.fragmentTime = f.syncTime;
  f.duration = sequence == 0 ? 0 : 10000;  // 0: an init frame
  f.data = std::make_shared<std::vector<uint8_t>>(kPayload, static_cast<uint8_t>(track));
  return resource::serializeFragment(f);
}

std::vector<std::vector<uint8_t>> initFrames() { return {frame(1, 0), frame(2, 0)}; }

fmp4push::SegmentPusher::Options quick(size_t maxBytes = size_t{64} << 20) {
  fmp4push::SegmentPusher::Options o;
  o.maxBytes = maxBytes;
  o.reconnectDelay = 100ms;
  return o;
}

// (track, sequence) of each frame; init frames have sequence 0.
std::vector<std::pair<uint16_t, uint32_t>> named(const std::vector<ReceivedFrame>& frames) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  for (const auto& f : frames) out.emplace_back(f.fragment.trackId, f.fragment.sequenceNum);
  return out;
}

bool startsWithTheInits(const std::vector<std::pair<uint16_t, uint32_t>>& frames) {
  return frames.size() >= 2 && frames[0] == std::make_pair<uint16_t, uint32_t>(1, 0) &&
         frames[1] == std::make_pair<uint16_t, uint32_t>(2, 0);
}

// A storage that goes away (its port refuses connections) and comes back on the same port
// before the queue reaches its bound gets every fragment, in order: the init frames lead each
// connection, and what was pushed meanwhile follows on the new one with no hole.
TEST(SegmentPusher, AStorageBackWithinTheBoundGetsEveryFragmentInOrder) {
  auto storage = std::make_unique<PushReceiver>();
  const int port = storage->port();
  fmp4push::SegmentPusher pusher("127.0.0.1", port, initFrames(), quick());
  for (uint32_t n = 1; n <= 3; ++n) {
    pusher.push(frame(1, n));
    pusher.push(frame(2, n));
  }
  ASSERT_TRUE(waitUntil([&] { return storage->frameCount() == 8; }, scaled(10s)));
  const auto before = named(storage->frames());
  EXPECT_TRUE(startsWithTheInits(before));
  // The first connection may come before the pusher counts connections: count from here.
  const int connected = pusher.connections();

  storage.reset();  // gone: the connection closes and the port refuses new ones
  for (uint32_t n = 4; n <= 12; ++n) {
    pusher.push(frame(1, n));
    pusher.push(frame(2, n));
  }
  storage = std::make_unique<PushReceiver>(port);
  ASSERT_TRUE(waitUntil([&] { return pusher.waitSent(0ms) && storage->frameCount() >= 20; }, scaled(20s)))
      << storage->frameCount();
  const auto after = named(storage->frames());
  ASSERT_TRUE(startsWithTheInits(after));
  // Frames the first storage never acknowledged may come again first; then the rest in order.
  std::vector<std::pair<uint16_t, uint32_t>> expected;
  for (uint32_t n = 4; n <= 12; ++n) {
    expected.emplace_back(1, n);
    expected.emplace_back(2, n);
  }
  ASSERT_GE(after.size(), 2 + expected.size());
  const std::vector<std::pair<uint16_t, uint32_t>> last(after.end() - static_cast<long>(expected.size()), after.end());
  EXPECT_EQ(last, expected);
  EXPECT_EQ(pusher.droppedSegments(), 0u);
  EXPECT_EQ(pusher.connections(), connected + 1);
}

// An encoder that started over gives new init frames: they go out at once, before what is
// pushed after them, and lead every later connection after the first ones (each holds from
// its own time on), so a storage back after an outage files the new run against them.
TEST(SegmentPusher, ReplacedInitFramesGoOutAtOnceAndOnEveryLaterConnection) {
  auto storage = std::make_unique<PushReceiver>();
  const int port = storage->port();
  fmp4push::SegmentPusher pusher("127.0.0.1", port, initFrames(), quick());
  pusher.push(frame(1, 1));
  pusher.push(frame(2, 1));
  ASSERT_TRUE(waitUntil([&] { return storage->frameCount() == 4; }, scaled(10s)));
  // The new run's inits hold from later on: told apart by their time.
  auto newInit = [](uint16_t track) {
    resource::Fragment f;
    f.rid = "live";
    f.trackId = track;
    f.syncTime = 18'000'000'000'000;
    f.fragmentTime = f.syncTime;
    f.data = std::make_shared<std::vector<uint8_t>>(kPayload, static_cast<uint8_t>(track));
    return resource::serializeFragment(f);
  };
  pusher.replaceInits({newInit(1), newInit(2)});
  pusher.push(frame(1, 2));
  pusher.push(frame(2, 2));
  ASSERT_TRUE(waitUntil([&] { return storage->frameCount() == 8; }, scaled(10s)));
  // (track, sequence, a new init) of each frame.
  auto described = [](const std::vector<ReceivedFrame>& frames) {
    std::vector<std::tuple<uint16_t, uint32_t, bool>> out;
    for (const auto& f : frames)
      out.emplace_back(f.fragment.trackId, f.fragment.sequenceNum, f.fragment.syncTime == 18'000'000'000'000);
    return out;
  };
  using D = std::vector<std::tuple<uint16_t, uint32_t, bool>>;
  EXPECT_EQ(described(storage->frames()),
            (D{{1, 0, false}, {2, 0, false}, {1, 1, false}, {2, 1, false}, {1, 0, true}, {2, 0, true}, {1, 2, false},
               {2, 2, false}}));

  storage.reset();
  pusher.push(frame(1, 3));
  pusher.push(frame(2, 3));
  storage = std::make_unique<PushReceiver>(port);
  ASSERT_TRUE(waitUntil([&] { return pusher.waitSent(0ms) && storage->frameCount() >= 6; }, scaled(20s)))
      << storage->frameCount();
  const auto after = described(storage->frames());
  ASSERT_GE(after.size(), 6u);
  EXPECT_EQ(D(after.begin(), after.begin() + 4), (D{{1, 0, false}, {2, 0, false}, {1, 0, true}, {2, 0, true}}));
  EXPECT_EQ(D(after.end() - 2, after.end()), (D{{1, 3, false}, {2, 3, false}}));
}

// Past the bound the oldest segment goes on every track alike, also where one track's frames
// of it come after the drop (a track listed late), and the drop is told once per outage.
struct Order {
  const char* name;
  std::vector<std::pair<uint16_t, uint32_t>> pushes;
};

std::vector<Order> orders() {
  Order interleaved{"interleaved", {}}, audioLate{"audio after all the video", {}};
  for (uint32_t n = 1; n <= 10; ++n) {
    interleaved.pushes.emplace_back(1, n);
    interleaved.pushes.emplace_back(2, n);
    audioLate.pushes.emplace_back(1, n);
  }
  for (uint32_t n = 1; n <= 10; ++n) audioLate.pushes.emplace_back(2, n);
  return {interleaved, audioLate};
}

TEST(SegmentPusher, OverTheBoundTheOldestSegmentGoesOnEveryTrackAlikeAndIsToldOncePerOutage) {
  for (const Order& order : orders()) {
    SCOPED_TRACE(order.name);
    const size_t frameBytes = frame(1, 1).size();
    const int port = testsupport::freeTcpPort();  // nothing listens yet
    testing::internal::CaptureStderr();
    std::unique_ptr<PushReceiver> storage;
    {
      // Room for three segments of both tracks.
      fmp4push::SegmentPusher pusher("127.0.0.1", port, initFrames(), quick(6 * frameBytes));
      for (const auto& [track, n] : order.pushes) pusher.push(frame(track, n));
      EXPECT_LE(pusher.queuedBytes(), 6 * frameBytes);
      EXPECT_EQ(pusher.droppedSegments(), 7u);

      storage = std::make_unique<PushReceiver>(port);
      ASSERT_TRUE(waitUntil([&] { return pusher.waitSent(0ms) && storage->frameCount() >= 8; }, scaled(20s)));
      std::map<uint16_t, std::vector<uint32_t>> numbers;
      const auto got = named(storage->frames());
      EXPECT_TRUE(startsWithTheInits(got));
      for (size_t i = 2; i < got.size(); ++i) numbers[got[i].first].push_back(got[i].second);
      EXPECT_EQ(numbers[1], (std::vector<uint32_t>{8, 9, 10}));
      EXPECT_EQ(numbers[2], (std::vector<uint32_t>{8, 9, 10}));

      // A second outage is told again.
      storage.reset();
      ASSERT_TRUE(waitUntil([&] { return !pusher.connected(); }, scaled(10s)));
      for (uint32_t n = 11; n <= 20; ++n) {
        pusher.push(frame(1, n));
        pusher.push(frame(2, n));
      }
      EXPECT_EQ(pusher.droppedSegments(), 14u);
    }
    const std::string told = testing::internal::GetCapturedStderr();
    size_t times = 0;
    for (size_t at = told.find("dropping the oldest segments"); at != std::string::npos;
         at = told.find("dropping the oldest segments", at + 1))
      ++times;
    EXPECT_EQ(times, 2u) << told;
  }
}

TEST(SegmentPusher, ReadsTheSequenceNumberOfAFrame) {
  EXPECT_EQ(fmp4push::frameSequence(frame(1, 0x01020304)), 0x01020304u);
  EXPECT_EQ(fmp4push::frameSequence(std::vector<uint8_t>(10, 0xff)), 0u);
}

}  // namespace
