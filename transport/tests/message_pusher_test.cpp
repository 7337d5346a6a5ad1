#include "transport/storage/message_pusher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "transport/resource/fragment.h"
#include "transport/tests/test_support.h"
#include "tests/support/connect_burst.h"

namespace {

using storage::MessagePusher;
using testsupport::eventually;

std::vector<uint8_t> frameNumber(uint32_t n, size_t payload = 100) {
  resource::Fragment f;
  f.rid = "r";
  f.sequenceNum = n;
  f.data = std::make_shared<std::vector<uint8_t>>(payload, static_cast<uint8_t>(n));
  return resource::serializeFragment(f);
}

std::vector<uint32_t> sequencesIn(const std::vector<unsigned char>& bytes) {
  resource::FragmentReader reader;
  reader.append(bytes.data(), bytes.size());
  std::vector<uint32_t> out;
  while (auto f = reader.next()) out.push_back(f->sequenceNum);
  EXPECT_EQ(reader.pending(), 0u);
  return out;
}

// The records of `text` at the level with the letter `level` that hold `needle`.
size_t recordsAt(char level, const std::string& text, const std::string& needle) {
  size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 3 && line[0] == '[' && line[1] == level && line[2] == ']' &&
        line.find(needle) != std::string::npos)
      ++n;
  return n;
}

MessagePusher::Options quickOptions() {
  MessagePusher::Options o;
  o.reconnectDelay = std::chrono::milliseconds(100);
  return o;
}

TEST(MessagePusher, SendsInOrderAndAfterAPeerCloseReconnectsAndSendsWhatWasQueued) {
  testsupport::CapturedLog log;
  testsupport::Listener listener;
  MessagePusher pusher("127.0.0.1", listener.port, quickOptions());
  std::atomic<int> connects{0};
  pusher.setConnectedCallback([&] {
    EXPECT_FALSE(pusher.isConnected());  // runs before the pusher counts as connected
    ++connects;
  });
  // The callback was set after the thread started; the first connect may have passed it by.
  ASSERT_TRUE(eventually([&] { return pusher.isConnected(); }));
  const int connectsBefore = connects.load();

  for (uint32_t n = 1; n <= 3; ++n) pusher.push(frameNumber(n));
  ASSERT_TRUE(eventually([&] { return sequencesIn(listener.receivedOn(0)).size() == 3; }));
  EXPECT_EQ(sequencesIn(listener.receivedOn(0)), (std::vector<uint32_t>{1, 2, 3}));

  listener.dropSocket(0);
  ASSERT_TRUE(eventually([&] { return !pusher.isConnected(); }));
  for (uint32_t n = 4; n <= 6; ++n) pusher.push(frameNumber(n, 5000));

  ASSERT_TRUE(eventually([&] { return sequencesIn(listener.receivedOn(1)).size() == 3; }));
  EXPECT_EQ(sequencesIn(listener.receivedOn(1)), (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_TRUE(pusher.isConnected());
  EXPECT_EQ(connects.load(), connectsBefore + 1);
  EXPECT_EQ(log.count("TCP Connection closed"), 1u);
  // The peer closed it: a Warning.
  EXPECT_EQ(recordsAt('W', log.text(), "TCP Connection closed"), 1u) << log.text();
  EXPECT_GE(log.count("Trying to reconnect TCP server"), 1u);
  EXPECT_EQ(log.count("Successfully connected to TCP server"), 2u) << log.text();
  // A connection made is news, not a warning: each of those records is at Info.
  EXPECT_EQ(recordsAt('I', log.text(), "Successfully connected to TCP server"), 2u) << log.text();
}

TEST(MessagePusher, StopThenRunSendsWhatWasQueuedOnANewConnection) {
  testsupport::CapturedLog log;
  testsupport::Listener listener;
  MessagePusher pusher("127.0.0.1", listener.port, quickOptions());
  ASSERT_TRUE(eventually([&] { return pusher.isConnected(); }));
  pusher.push(frameNumber(1));
  ASSERT_TRUE(eventually([&] { return sequencesIn(listener.receivedOn(0)).size() == 1; }));
  pusher.stop();
  ASSERT_TRUE(eventually([&] { return !pusher.isConnected(); }));
  // The pusher's own stop closed the connection: that is no warning.
  ASSERT_TRUE(eventually([&] { return log.count("TCP Connection closed") == 1; })) << log.text();
  EXPECT_EQ(recordsAt('D', log.text(), "TCP Connection closed"), 1u) << log.text();
  pusher.push(frameNumber(2));
  pusher.run();
  pusher.run();  // a second call while running does nothing
  ASSERT_TRUE(eventually([&] { return sequencesIn(listener.receivedOn(1)).size() == 1; }));
  EXPECT_EQ(sequencesIn(listener.receivedOn(1)), std::vector<uint32_t>{2});
  EXPECT_EQ(listener.acceptedCount(), 2u);
}

TEST(MessagePusher, QueueKeepsAtMost501FramesAndDropsTheOldest) {
  testsupport::CapturedLog log;
  MessagePusher::Options options;
  options.reconnectDelay = std::chrono::hours(1);  // never connects during the test
  MessagePusher pusher("127.0.0.1", testsupport::freePort(), options);
  pusher.push(std::vector<uint8_t>{});  // empty frames are ignored
  EXPECT_EQ(pusher.queuedFrames(), 0u);

  for (uint32_t n = 0; n < 600; ++n) pusher.push(frameNumber(n));
  EXPECT_EQ(pusher.queuedFrames(), 501u);
  EXPECT_EQ(pusher.queuedBytes(), 501u * frameNumber(0).size());
  EXPECT_EQ(log.count("TCP pusher queue overflow (501)!"), 99u);
  // Each loss is counted in the log line and in all.
  EXPECT_EQ(log.count("Dropped 1 oldest frame(s)"), 99u);
  EXPECT_EQ(log.count(", 99 in all"), 1u);
  EXPECT_EQ(pusher.droppedFrames(), 99u);
  std::vector<uint8_t> out;
  ASSERT_TRUE(pusher.popFrame(out, 0));
  EXPECT_EQ(out, frameNumber(99));
}

TEST(MessagePusher, FramesPutInFrontGoAheadOfTheQueueInTheirOrder) {
  MessagePusher::Options options;
  options.reconnectDelay = std::chrono::hours(1);  // never connects during the test
  MessagePusher pusher("127.0.0.1", testsupport::freePort(), options);
  pusher.push(frameNumber(3));
  pusher.push(frameNumber(4));
  pusher.pushFront({frameNumber(1), {}, frameNumber(2)});
  EXPECT_EQ(pusher.queuedFrames(), 4u);
  EXPECT_EQ(pusher.queuedBytes(), 4 * frameNumber(1).size());
  // Once the connect has failed nothing can be sent: no wait for the next one.
  EXPECT_FALSE(pusher.waitSent(std::chrono::hours(1)));
  for (uint32_t n = 1; n <= 4; ++n) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(pusher.popFrame(out, 0));
    EXPECT_EQ(out, frameNumber(n));
  }
}

TEST(MessagePusher, DropsTheQueuedFramesItIsToldToAndCountsTheirBytes) {
  MessagePusher::Options options;
  options.reconnectDelay = std::chrono::hours(1);  // never connects during the test
  MessagePusher pusher("127.0.0.1", testsupport::freePort(), options);
  for (uint32_t n = 1; n <= 5; ++n) pusher.push(frameNumber(n, 100 * n));
  std::vector<size_t> seen;
  const size_t dropped = pusher.dropQueued([&](const std::vector<uint8_t>& frame) {
    seen.push_back(frame.size());
    return frame == frameNumber(2, 200) || frame == frameNumber(4, 400);
  });
  EXPECT_EQ(dropped, frameNumber(2, 200).size() + frameNumber(4, 400).size());
  // Every frame is offered once, oldest first.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(pusher.queuedFrames(), 3u);
  EXPECT_EQ(pusher.queuedBytes(),
            frameNumber(1, 100).size() + frameNumber(3, 300).size() + frameNumber(5, 500).size());
  for (uint32_t n : {1u, 3u, 5u}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(pusher.popFrame(out, 0));
    EXPECT_EQ(out, frameNumber(n, 100 * n));
  }
}

TEST(MessagePusher, TheGreetingLeadsEveryConnectionTheFirstToo) {
  testsupport::Listener listener;
  MessagePusher::Options options = quickOptions();
  options.greeting = {frameNumber(100), frameNumber(101)};
  MessagePusher pusher("127.0.0.1", listener.port, options);
  pusher.push(frameNumber(1));
  ASSERT_TRUE(eventually([&] { return sequencesIn(listener.receivedOn(0)).size() == 3; }));
  EXPECT_EQ(sequencesIn(listener.receivedOn(0)), (std::vector<uint32_t>{100, 101, 1}));

  listener.dropSocket(0);
  ASSERT_TRUE(eventually([&] { return !pusher.isConnected(); }));
  pusher.push(frameNumber(2));
  ASSERT_TRUE(eventually([&] { return sequencesIn(listener.receivedOn(1)).size() >= 3; }));
  const std::vector<uint32_t> second = sequencesIn(listener.receivedOn(1));
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(second.begin(), second.begin() + 2), (std::vector<uint32_t>{100, 101}));
  EXPECT_EQ(second.back(), 2u);
}

TEST(MessagePusher, WaitSentReturnsOnceEverythingIsOut) {
  testsupport::Listener listener;
  MessagePusher pusher("127.0.0.1", listener.port, quickOptions());
  ASSERT_TRUE(eventually([&] { return pusher.isConnected(); }));
  for (uint32_t n = 1; n <= 200; ++n) pusher.push(frameNumber(n, 20000));
  EXPECT_TRUE(pusher.waitSent(std::chrono::seconds(20)));
  EXPECT_EQ(pusher.queuedFrames(), 0u);
  ASSERT_TRUE(eventually([&] { return listener.receivedOn(0).size() == 200 * frameNumber(1, 20000).size(); }));
  EXPECT_EQ(sequencesIn(listener.receivedOn(0)).size(), 200u);
}

// A service that stops right after it started hands its last frames over while the pusher
// may still be connecting: waiting for them waits for that connect, and they all go out.
TEST(MessagePusher, WaitSentWaitsForAConnectInProgress) {
  testsupport::Listener listener(false);  // refuses connects until it listens
  MessagePusher pusher("127.0.0.1", listener.port, quickOptions());
  // The connect in progress is held in the connected callback until the wait has begun.
  std::promise<void> entered, calling;
  std::shared_future<void> called = calling.get_future().share();
  std::atomic<bool> first{true};
  pusher.setConnectedCallback([&entered, &first, called] {
    if (!first.exchange(false)) return;
    entered.set_value();
    called.wait();
  });
  for (uint32_t n = 1; n <= 3; ++n) pusher.push(frameNumber(n));
  listener.listen();
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_FALSE(pusher.isConnected());
  calling.set_value();  // the callback returns as the wait starts, or soon after
  EXPECT_TRUE(pusher.waitSent(std::chrono::seconds(20)));
  EXPECT_EQ(pusher.queuedFrames(), 0u);
  ASSERT_TRUE(eventually([&] { return listener.received().size() == 3 * frameNumber(1).size(); }));
  EXPECT_EQ(sequencesIn(listener.received()), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(MessagePusher, QueueIsAlsoBoundedInBytes) {
  MessagePusher::Options options;
  options.reconnectDelay = std::chrono::hours(1);
  options.maxBytes = 10 * 1000;
  MessagePusher pusher("127.0.0.1", testsupport::freePort(), options);
  const size_t frameSize = frameNumber(0, 882).size();  // 1000 bytes
  ASSERT_EQ(frameSize, 1000u);
  for (uint32_t n = 0; n < 25; ++n) pusher.push(frameNumber(n, 882));
  EXPECT_EQ(pusher.queuedFrames(), 10u);
  EXPECT_EQ(pusher.queuedBytes(), 10u * frameSize);
  std::vector<uint8_t> out;
  ASSERT_TRUE(pusher.popFrame(out, 0));
  EXPECT_EQ(out, frameNumber(15, 882));
}

// A peer that accepts connections in the kernel but never reads: sends block once the
// buffers are full.
class StalledPeer {
 public:
  explicit StalledPeer(int backlog = 4) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    ::listen(fd, backlog);
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
  }
  ~StalledPeer() { ::close(fd); }
  int fd;
  unsigned short port;
};

// Whether a connection of this host to 127.0.0.1:`port` waits for its handshake (SYN_SENT).
bool handshakePendingTo(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "02") return true;
  }
  return false;
}

TEST(MessagePusher, DestructorReturnsPromptly) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<MessagePusher>&)> setUp;
  };
  MessagePusher::Options slow;
  slow.reconnectDelay = std::chrono::hours(1);
  slow.connectTimeout = std::chrono::hours(1);
  StalledPeer stalled;
  testsupport::Listener closing;
  // A listener whose accept queue is full: a new connection's SYN is dropped, and its
  // connect waits.
  StalledPeer full(0);
  testsupport::ConnectBurst filler;
  testsupport::connectBurst(full.port, 1, std::chrono::seconds(5), filler);
  ASSERT_EQ(filler.handshakes, 1);
  const std::vector<Case> cases = {
      {"waiting to reconnect",
       [&](std::unique_ptr<MessagePusher>& p) {
         p = std::make_unique<MessagePusher>("127.0.0.1", closing.port, slow);
         ASSERT_TRUE(eventually([&] { return p->isConnected(); }));
         ASSERT_TRUE(eventually([&] { return closing.acceptedCount() == 1; }));
         closing.dropSocket(0);
         // Its connection lost, the sender waits an hour before it connects again.
         ASSERT_TRUE(eventually([&] { return !p->isConnected(); }));
       }},
      {"connect in progress",
       [&](std::unique_ptr<MessagePusher>& p) {
         p = std::make_unique<MessagePusher>("127.0.0.1", full.port, slow);
         // Some kernels complete handshakes to a full queue: connected is as good a start.
         ASSERT_TRUE(eventually([&] { return handshakePendingTo(full.port) || p->isConnected(); }));
       }},
      {"send blocked by a stalled peer",
       [&](std::unique_ptr<MessagePusher>& p) {
         p = std::make_unique<MessagePusher>("127.0.0.1", stalled.port, slow);
         ASSERT_TRUE(eventually([&] { return p->isConnected(); }));
         p->push(std::vector<uint8_t>(64 * 1024 * 1024, 1));
         ASSERT_TRUE(eventually([&] { return p->queuedFrames() == 0; }));  // taken by the sender
       }},
  };
  for (const auto& c : cases) {
    std::unique_ptr<MessagePusher> pusher;
    c.setUp(pusher);
    auto done = std::async(std::launch::async, [&] { pusher.reset(); });
    // Every wait above is an hour long; only a direct wake-up ends the thread in time.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
  }
}

// The next connection to the listening socket `fd`, waited for at most 10 s; -1 when none came.
int acceptWithin(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return -1;
  return ::accept(fd, nullptr, nullptr);
}

// Reads from the connection `fd` until `count` more whole frames have come, at most 10 s in
// all, appending their sequence numbers; false when they did not all come.
bool readFrames(int fd, size_t count, resource::FragmentReader& reader, std::vector<uint32_t>& into) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count > 0) {
    while (count > 0) {
      auto fragment = reader.next();
      if (!fragment) break;
      into.push_back(fragment->sequenceNum);
      --count;
    }
    if (count == 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    unsigned char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    reader.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// A peer that closes, or dies, while the pusher does not know it yet: the frames the pusher
// sends into that connection meanwhile are never acknowledged, and go out again on the next
// connection, in order and once.
TEST(MessagePusher, FramesSentAfterThePeerClosedGoOutAgainOnTheNextConnection) {
  StalledPeer peer;
  MessagePusher pusher("127.0.0.1", peer.port, quickOptions());
  const int first = acceptWithin(peer.fd);
  ASSERT_GE(first, 0);
  std::vector<uint32_t> received;
  resource::FragmentReader firstReader;
  pusher.push(frameNumber(1));
  ASSERT_TRUE(readFrames(first, 1, firstReader, received));

  // The peer writes a few megabytes and closes, everything it was sent read: the pusher's
  // receive thread reads them all before it meets the end of the stream, and the pusher
  // takes the connection for alive meanwhile.
  ::fcntl(first, F_SETFL, ::fcntl(first, F_GETFL) | O_NONBLOCK);
  const std::vector<unsigned char> chatter(64 * 1024, 'x');
  for (size_t sent = 0; sent < 8 * 1024 * 1024;) {
    const ssize_t n = ::send(first, chatter.data(), chatter.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(first);
  for (uint32_t n = 2; n <= 4; ++n) pusher.push(frameNumber(n, 5000));

  const int second = acceptWithin(peer.fd);
  ASSERT_GE(second, 0);
  resource::FragmentReader secondReader;
  ASSERT_TRUE(readFrames(second, 3, secondReader, received)) << ::testing::PrintToString(received);
  // A frame behind them shows that none comes twice.
  pusher.push(frameNumber(5));
  ASSERT_TRUE(readFrames(second, 1, secondReader, received)) << ::testing::PrintToString(received);
  EXPECT_EQ(received, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  ::close(second);
}

}  // namespace
