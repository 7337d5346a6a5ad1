#include "feedtap/src/resource/resource.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "feedtap/src/resource/resource_manager.h"
#include "feedtap/src/storage/forwarding_manager.h"
#include "tests/e2e/e2e_support.h"
#include "transport/tests/test_support.h"

namespace feedtap {

namespace {

using e2e::PushReceiver;
using e2e::waitUntil;
using namespace std::chrono_literals;

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::IngestNodeConfig n;
    n.id = "vault";
    n.server = "127.0.0.1";
    n.port = receiver.port();
    forwarding = std::make_shared<storage::ForwardingManager>(std::list<config::IngestNodeConfig>{n});
  }

  config::IngestResourceConfig entry(const std::string& url) {
    config::IngestResourceConfig e;
    e.id = "cam1";
    e.url = url;
    e.targetDuration = 1;
    return e;
  }
  std::string silentUdp() { return "udp://127.0.0.1:" + std::to_string(e2e::freeUdpPort()); }

  // Makes one segment and waits until its frame arrives (frames made before the connection
  // is up wait in the queue); returns the number of segments made.
  unsigned segmentUntilReceived(resource::Resource& r, long start) {
    const size_t before = receiver.frameCount();
    r.onSegment(start, 1000, std::vector<uint8_t>(188, 0x47));
    // The init frame goes out first on a new connection: wait for the media frame itself.
    EXPECT_TRUE(waitUntil(
        [&] {
          auto frames = receiver.frames();
          for (size_t i = before; i < frames.size(); ++i) {
            if (frames[i].fragment.duration != 0) return true;
          }
          return false;
        },
        8s));
    return 1;
  }

  PushReceiver receiver;
  std::shared_ptr<storage::ForwardingManager> forwarding;
};

TEST_F(ResourceTest, FirstSegmentFixesTheSessionEvenWhenRefused) {
  resource::Resource r("cam1", forwarding);
  r.configure(entry(silentUdp()));
  Json::Value stats;
  r.collectStatistics(stats);
  EXPECT_EQ(stats["id"].asString(), "cam1");
  EXPECT_EQ(stats["last_sequence_num"].asUInt(), 0u);
  EXPECT_EQ(stats["last_sequence_time"].asInt64(), 0);

  const long before = ::time(nullptr);
  r.onSegment(1700000000000, 0, {});  // duration 0: refused
  const unsigned made = segmentUntilReceived(r, 1700000001000);
  auto frames = receiver.frames();
  ASSERT_GE(frames.size(), 2u);
  const auto& init = frames[0].fragment;
  EXPECT_EQ(init.duration, 0u);
  EXPECT_GE(init.sessionId, before);
  EXPECT_EQ(init.sessionId, frames[1].fragment.sessionId);
  // The first frame that is made is numbered by its cell of the 1 s grid, whatever was
  // refused before.
  EXPECT_EQ(made, 1u);
  EXPECT_EQ(frames[1].fragment.sequenceNum, 1700000001u);
  EXPECT_EQ(frames[1].fragment.syncTime, 17000000010000u);
  EXPECT_EQ(frames[1].fragment.duration, 10000u);
}

TEST_F(ResourceTest, NumberingAndInitFrameSurviveAUrlChange) {
  resource::Resource r("cam1", forwarding);
  r.configure(entry(silentUdp()));
  segmentUntilReceived(r, 1700000001000);
  r.configure(entry(silentUdp()));  // new input, same numbering
  // Counted before the init frame is asked for again: it may arrive at once. The connection's
  // own connected callback may also still add one, so the frames are found by kind.
  const size_t before = receiver.frameCount();
  forwarding->onConnected("vault");
  // In the same cell of the grid as the last one (a short segment before a break): the
  // numbers still go forward.
  r.onSegment(1700000001500, 1000, std::vector<uint8_t>(188, 0x47));
  auto arrived = [&](bool media) {
    auto frames = receiver.frames();
    for (size_t i = before; i < frames.size(); ++i) {
      if ((frames[i].fragment.duration != 0) == media) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitUntil([&] { return arrived(false) && arrived(true); }, 8s));
  auto frames = receiver.frames();
  const ::resource::Fragment* secondInit = nullptr;
  const ::resource::Fragment* latest = nullptr;
  const ::resource::Fragment* previous = nullptr;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i].fragment;
    if (i >= before && f.duration == 0 && !secondInit) secondInit = &f;
    if (f.duration != 0) (i >= before ? latest : previous) = &f;
  }
  ASSERT_TRUE(secondInit && latest && previous);
  const auto& firstInit = frames[0].fragment;
  EXPECT_EQ(firstInit.duration, 0u);
  EXPECT_EQ(secondInit->syncTime, firstInit.syncTime) << "the init frame is made once";
  EXPECT_EQ(previous->sequenceNum, 1700000001u);
  EXPECT_EQ(latest->sequenceNum, previous->sequenceNum + 1);

  Json::Value stats;
  r.collectStatistics(stats);
  EXPECT_EQ(stats["last_sequence_num"].asUInt(), latest->sequenceNum);
  EXPECT_EQ(stats["last_sequence_time"].asInt64(), 1700000001500);
}

// A segment's number is its cell in the grid of the target duration, so ingests of one
// source number alike; it never goes back or repeats, and may skip.
TEST_F(ResourceTest, SegmentsAreNumberedByTheirCellOfTheGrid) {
  struct Step {
    int target;  // seconds, as configured when the segment is made
    long start;  // ms since the epoch
    unsigned long duration;
    uint32_t number;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t warnings;  // segments longer than twice the target are reported once
  } cases[] = {
      {"a segment per cell",
       {{2, 1700000000000, 2000, 850000000}, {2, 1700000002000, 2000, 850000001}, {2, 1700000004040, 1960, 850000002}},
       0},
      {"keyframes further apart than the target skip numbers",
       {{2, 1700000000000, 2400, 850000000}, {2, 1700000002400, 2400, 850000001}, {2, 1700000004800, 4800, 850000002},
        {2, 1700000009600, 4800, 850000004}},
       1},
      {"a break within a cell",
       {{2, 1700000000000, 700, 850000000}, {2, 1700000000900, 1100, 850000001}, {2, 1700000002000, 2000, 850000002}},
       0},
      {"a longer target by a reload goes on from the last number",
       {{2, 1700000000000, 2000, 850000000},
        {10, 1700000002000, 8000, 850000001},
        {10, 1700000010000, 10000, 850000002}},
       0},
      {"a shorter target by a reload skips",
       {{10, 1700000000000, 10000, 170000000}, {2, 1700000010000, 2000, 850000005}}, 0},
      // The numbers of the 60 s grid, which edgecast and fmp4push number such targets on
      // too; the segmenter cuts on that grid.
      {"a target over 60 s numbers on the 60 s grid",
       {{120, 1700000040000, 60000, 28333334}, {120, 1700000100000, 60000, 28333335},
        {600, 1700000160000, 60000, 28333336}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedLog log;
    const size_t before = receiver.frameCount();
    {
      resource::Resource r("cam1", forwarding);
      auto e = entry(silentUdp());
      for (const auto& step : c.steps) {
        e.targetDuration = step.target;
        r.configure(e);
        r.onSegment(step.start, step.duration, std::vector<uint8_t>(188, 0x47));
      }
    }
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(waitUntil(
        [&] {
          numbers.clear();
          auto frames = receiver.frames();
          for (size_t i = before; i < frames.size(); ++i) {
            if (frames[i].fragment.duration != 0) numbers.push_back(frames[i].fragment.sequenceNum);
          }
          return numbers.size() >= c.steps.size();
        },
        8s));
    std::vector<uint32_t> expected;
    for (const auto& step : c.steps) expected.push_back(step.number);
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(log.count("longer than twice the target duration"), c.warnings);
  }
}

TEST_F(ResourceTest, ManagerAppliesTheListAndReportsIt) {
  config::IngestConfig cfg("unused");
  auto a = entry(silentUdp());
  auto b = entry(silentUdp());
  b.id = "cam2";
  auto bLater = b;
  bLater.node = "vault";
  cfg.resources = {a, b, bLater};
  resource::ResourceManager manager(cfg, forwarding, nullptr);
  EXPECT_EQ(manager.size(), 2u);
  auto keep = manager.find("cam1");

  cfg.resources = {a};
  manager.configure(cfg);
  EXPECT_EQ(manager.size(), 1u);
  EXPECT_EQ(manager.find("cam1"), keep) << "a listed id keeps its resource";
  EXPECT_EQ(manager.find("cam2"), nullptr);

  Json::Value stats;
  manager.collectStatistics(stats);
  ASSERT_TRUE(stats.isArray());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["id"].asString(), "cam1");

  cfg.resources.clear();
  manager.configure(cfg);
  manager.collectStatistics(stats);
  EXPECT_TRUE(stats.isArray());
  EXPECT_EQ(stats.size(), 0u);
}

}  // namespace

}  // namespace feedtap
