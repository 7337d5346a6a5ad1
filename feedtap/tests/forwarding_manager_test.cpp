#include "feedtap/src/storage/forwarding_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feedtap/src/resource/fragment_frame.h"
#include "tests/e2e/e2e_support.h"
#include "transport/tests/test_support.h"

namespace feedtap {

namespace {

using e2e::PushReceiver;
using e2e::waitUntil;
using namespace std::chrono_literals;

config::IngestNodeConfig node(const std::string& id, int port) {
  config::IngestNodeConfig n;
  n.id = id;
  n.server = "127.0.0.1";
  n.port = port;
  return n;
}

std::vector<uint8_t> initFrame(const std::string& rid) {
  return resource::encodeFragmentFrame(7, rid, 0, 10000, 10000, 0, {0x47});
}
std::vector<uint8_t> mediaFrame(const std::string& rid, unsigned seq) {
  return resource::encodeFragmentFrame(7, rid, seq, 10000 * seq, 10000 * seq, 10000,
                                       std::vector<uint8_t>(188, 0x47));
}

// Forwards frame `seq` of rid until the receiver has more than `before` frames (the pusher
// drops everything until it counts as connected).
void forwardUntilReceived(storage::ForwardingManager& m, PushReceiver& r, const std::string& nodeId,
                          const std::string& rid, unsigned seq) {
  const size_t before = r.frameCount();
  ASSERT_TRUE(waitUntil(
      [&] {
        m.forward(nodeId, rid, initFrame(rid), mediaFrame(rid, seq));
        return waitUntil([&] { return r.frameCount() > before; }, 100ms);
      },
      8s));
}

// (sequence, duration==0) of the frames of rid from position `from` on.
std::vector<std::pair<uint32_t, bool>> shape(PushReceiver& r, size_t from = 0) {
  std::vector<std::pair<uint32_t, bool>> out;
  auto frames = r.frames();
  for (size_t i = from; i < frames.size(); ++i) {
    out.emplace_back(frames[i].fragment.sequenceNum, frames[i].fragment.duration == 0);
  }
  return out;
}

TEST(ForwardingManager, EmptyNodeIdGoesToTheFirstNodeUnknownIdsGoNowhere) {
  PushReceiver first, second;
  storage::ForwardingManager m({node("a", first.port()), node("b", second.port())});
  forwardUntilReceived(m, first, "", "cam1", 1);
  forwardUntilReceived(m, second, "b", "cam2", 1);
  testsupport::CapturedLog log;
  m.forward("zz", "cam3", initFrame("cam3"), mediaFrame("cam3", 1));
  m.forward("zz", "cam3", initFrame("cam3"), mediaFrame("cam3", 2));
  EXPECT_EQ(log.count("Resource cam3 names node \"zz\", which is not configured: its segments are not sent"), 1u);
  m.forward("", "cam1", initFrame("cam1"), mediaFrame("cam1", 2));
  ASSERT_TRUE(waitUntil([&] { return first.frames().back().fragment.sequenceNum == 2; }, 3s));
  for (auto* r : {&first, &second}) {
    for (const auto& f : r->frames()) EXPECT_NE(f.fragment.rid, "cam3");
  }
  for (const auto& f : second.frames()) EXPECT_EQ(f.fragment.rid, "cam2");
  // Init once per resource and connection, then fragments only.
  auto s = shape(first);
  ASSERT_GE(s.size(), 3u);
  EXPECT_TRUE(s[0].second);
  EXPECT_EQ(s.back(), std::make_pair(2u, false));
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](auto& p) { return p.second; }), 1);
}

TEST(ForwardingManager, InitGoesFirstAgainAfterAReconnect) {
  PushReceiver r;
  storage::ForwardingManager m({node("a", r.port())});
  forwardUntilReceived(m, r, "a", "cam1", 1);
  r.disconnectAll();
  // The pusher notices, waits and reconnects; everything forwarded meanwhile is dropped.
  ASSERT_TRUE(waitUntil([&] { return r.connectionCount() == 2; }, 8s));
  forwardUntilReceived(m, r, "a", "cam1", 5);
  ASSERT_TRUE(waitUntil([&] { return r.frames().back().fragment.sequenceNum == 5; }, 3s));
  auto frames = r.frames();
  std::string seen;
  for (const auto& f : frames) {
    seen += "[conn " + std::to_string(f.connection) + " seq " + std::to_string(f.fragment.sequenceNum) +
            (f.fragment.duration == 0 ? " init] " : "] ");
  }
  size_t firstOnSecond = 0;
  while (firstOnSecond < frames.size() && frames[firstOnSecond].connection != 2) ++firstOnSecond;
  ASSERT_LT(firstOnSecond, frames.size()) << seen;
  EXPECT_EQ(frames[firstOnSecond].fragment.duration, 0u)
      << "the new connection must start with init: " << seen;
}

TEST(ForwardingManager, ANewInitFrameGoesOutBeforeTheFragmentThatNeedsIt) {
  PushReceiver r;
  storage::ForwardingManager m({node("a", r.port())});
  forwardUntilReceived(m, r, "a", "cam1", 1);
  const size_t before = r.frameCount();
  m.forward("a", "cam1", initFrame("cam1"), mediaFrame("cam1", 2));  // same init: not again
  // A new source session: its init frame (another time) precedes its first fragment.
  const auto restarted = resource::encodeFragmentFrame(8, "cam1", 0, 30000, 30000, 0, {0x47});
  m.forward("a", "cam1", restarted, mediaFrame("cam1", 3));
  ASSERT_TRUE(waitUntil([&] { return r.frameCount() >= before + 3; }, 3s));
  EXPECT_EQ(shape(r, before), (std::vector<std::pair<uint32_t, bool>>{{2, false}, {0, true}, {3, false}}));
  EXPECT_EQ(r.frames()[before + 1].fragment.syncTime, 30000u);
}

TEST(ForwardingManager, AfterAnOutageInitGoesFirstThenEveryQueuedFragmentInOrder) {
  testsupport::CapturedLog log;
  auto r = std::make_unique<PushReceiver>();
  const int port = r->port();
  storage::ForwardingManager m({node("a", port)});
  forwardUntilReceived(m, *r, "a", "cam1", 1);
  forwardUntilReceived(m, *r, "a", "cam2", 1);
  // The storage server goes away; the fragments cut meanwhile wait in the queue.
  r.reset();
  ASSERT_TRUE(waitUntil([&] { return log.count("TCP Connection closed") == 1; }, 5s));
  for (unsigned seq = 2; seq <= 6; ++seq) {
    m.forward("a", "cam1", initFrame("cam1"), mediaFrame("cam1", seq));
  }
  r = std::make_unique<PushReceiver>(port);
  ASSERT_TRUE(waitUntil([&] { return r->frameCount() >= 7; }, 10s));
  auto frames = r->frames();
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& f : frames) got.emplace_back(f.fragment.rid, f.fragment.sequenceNum);
  // Every init frame first, then the queued fragments in order.
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"cam1", 0}, {"cam2", 0}, {"cam1", 2}, {"cam1", 3}, {"cam1", 4}, {"cam1", 5}, {"cam1", 6}};
  EXPECT_EQ(got, expected);
}

TEST(ForwardingManager, ASessionThatBeganDuringAnOutageKeepsItsOrder) {
  testsupport::CapturedLog log;
  auto r = std::make_unique<PushReceiver>();
  const int port = r->port();
  storage::ForwardingManager m({node("a", port)});
  forwardUntilReceived(m, *r, "a", "cam1", 1);
  r.reset();
  ASSERT_TRUE(waitUntil([&] { return log.count("TCP Connection closed") == 1; }, 5s));
  // Queued meanwhile: fragment 2 of the first session, then a restart (a new init frame)
  // and fragment 3 of the new session.
  const auto restarted = resource::encodeFragmentFrame(8, "cam1", 0, 30000, 30000, 0, {0x47});
  m.forward("a", "cam1", initFrame("cam1"), mediaFrame("cam1", 2));
  m.forward("a", "cam1", restarted, mediaFrame("cam1", 3));
  r = std::make_unique<PushReceiver>(port);
  ASSERT_TRUE(waitUntil(
      [&] {
        auto s = shape(*r);
        return !s.empty() && s.back() == std::make_pair(3u, false);
      },
      10s));
  // On a busy machine the connect loop above may have queued fragment 1 a second time before
  // its first copy arrived; that copy goes out on the new connection behind the first init.
  auto frames = r->frames();
  std::erase_if(frames, [](const auto& f) { return f.fragment.duration != 0 && f.fragment.sequenceNum == 1; });
  std::vector<std::pair<uint32_t, bool>> got;
  for (const auto& f : frames) got.emplace_back(f.fragment.sequenceNum, f.fragment.duration == 0);
  ASSERT_EQ(got, (std::vector<std::pair<uint32_t, bool>>{{0, true}, {2, false}, {0, true}, {3, false}}));
  EXPECT_EQ(frames[0].fragment.syncTime, 10000u);  // the first session's init ahead of its fragment
  EXPECT_EQ(frames[2].fragment.syncTime, 30000u);
  // A later connection starts with the new session's init.
  r->disconnectAll();
  ASSERT_TRUE(waitUntil([&] { return r->connectionCount() == 2; }, 8s));
  forwardUntilReceived(m, *r, "a", "cam1", 4);
  frames = r->frames();
  size_t firstOnSecond = 0;
  while (firstOnSecond < frames.size() && frames[firstOnSecond].connection != 2) ++firstOnSecond;
  ASSERT_LT(firstOnSecond, frames.size());
  EXPECT_EQ(frames[firstOnSecond].fragment.duration, 0u);
  EXPECT_EQ(frames[firstOnSecond].fragment.syncTime, 30000u);
}

TEST(ForwardingManager, ReloadKeepsAnUnchangedNodeAndResendsInit) {
  PushReceiver r;
  storage::ForwardingManager m({node("a", r.port())});
  forwardUntilReceived(m, r, "a", "cam1", 1);
  m.configure({node("a", r.port())});
  const size_t before = r.frameCount();
  m.forward("a", "cam1", initFrame("cam1"), mediaFrame("cam1", 2));
  ASSERT_TRUE(waitUntil([&] { return r.frameCount() >= before + 2; }, 3s));
  EXPECT_EQ(r.connectionCount(), 1);
  auto s = shape(r, before);
  EXPECT_EQ(s[0], std::make_pair(0u, true));
  EXPECT_EQ(s[1], std::make_pair(2u, false));
}

TEST(ForwardingManager, PortChangeMovesTheNodeAndLaterDuplicatesWin) {
  PushReceiver oldTarget, newTarget, unused;
  storage::ForwardingManager m({node("a", oldTarget.port())});
  forwardUntilReceived(m, oldTarget, "a", "cam1", 1);
  m.configure({node("a", unused.port()), node("a", newTarget.port())});
  forwardUntilReceived(m, newTarget, "a", "cam1", 2);
  EXPECT_TRUE(newTarget.frames().front().fragment.duration == 0);
  EXPECT_EQ(unused.frameCount(), 0u);
  // The old connection is closed: a later frame does not reach the old receiver.
  const size_t oldCount = oldTarget.frameCount();
  m.forward("a", "cam1", initFrame("cam1"), mediaFrame("cam1", 3));
  ASSERT_TRUE(waitUntil([&] { return newTarget.frames().back().fragment.sequenceNum == 3; }, 3s));
  EXPECT_EQ(oldTarget.frameCount(), oldCount);
  // A node that is removed stops receiving: when it is added again (a new connection), the
  // next frame arrives, and the frame forwarded meanwhile never did.
  m.configure({});
  m.forward("", "cam1", initFrame("cam1"), mediaFrame("cam1", 4));
  m.configure({node("a", newTarget.port())});
  forwardUntilReceived(m, newTarget, "a", "cam1", 5);
  ASSERT_TRUE(waitUntil([&] { return newTarget.frames().back().fragment.sequenceNum == 5; }, 8s));
  for (const auto& f : newTarget.frames()) EXPECT_NE(f.fragment.sequenceNum, 4u);
}

}  // namespace

}  // namespace feedtap
