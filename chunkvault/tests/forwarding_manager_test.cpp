/*
 * Checks over real loopback sockets that a ForwardingManager writes forwarded fragments to the
 * nodes that take their resource, byte for byte as serializeFragment gives them. Receiver plays
 * the node: an accept thread starts one reader thread per connection, and the readers append to
 * shared buffers under one mutex and wake the waiting test. A test forwards fragments, waits until
 * enough bytes are in and then compares. Where the outcome depends on the state of the connection,
 * the test first polls connectedNodeCount, since connecting and noticing a closed peer happen in
 * the background.
 */
#include "chunkvault/src/storage/forwarding_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/ports.h"
#include "transport/resource/fragment.h"

namespace chunkvault {

namespace {

// A loopback push receiver that keeps every byte it gets, also per connection, and can go
// down (closing its port and connections) and come up again on the same port.
class Receiver {
 public:
  Receiver() { listen(0); }
  ~Receiver() { down(); }

  // Stops listening and closes every connection, as a server that dies.
  void down() {
    if (listener < 0) return;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    listener = -1;
    // The shutdown above makes the blocked accept fail, so this join returns. After it nothing
    // adds to fds or readers, which is why readers can be walked below without the lock.
    acceptor.join();
    {
      // The lock must end with this block, before the joins: a reader that has just received bytes
      // needs the mutex to store them.
      std::lock_guard<std::mutex> lock(mutex);
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : readers) t.join();
    readers.clear();
    // Closed only after the readers have ended, so no recv can run on a descriptor number that the
    // system has already given out again.
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  // Listens again on the same port.
  void up() { listen(port); }

  // Waits (at most 20 s) until pred holds.
  bool waitFor(const std::function<bool()>& pred) {
    // pred runs with the mutex held, so it reads the fields directly; calling bytes() or bytesOf()
    // in it would lock the same mutex twice. The result is false if pred still fails when the time
    // is up.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), pred);
  }
  std::vector<uint8_t> bytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  std::vector<uint8_t> bytesOf(size_t connection) {
    std::lock_guard<std::mutex> lock(mutex);
    return connection < perConnection.size() ? perConnection[connection] : std::vector<uint8_t>{};
  }

  uint16_t port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> received;
  // Indexed in order of accept. down() clears neither this nor received nor connections, so after
  // one down() and up() the new connection has index 1.
  std::vector<std::vector<uint8_t>> perConnection;
  int connections = 0;

 private:
  // A wanted port of 0 lets the system choose a free one; getsockname then tells which, and up()
  // passes that number back in.
  void listen(uint16_t wanted) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without SO_REUSEADDR the bind in up() could fail, because connections closed by down() may
    // linger on the port in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(wanted);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 8) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // The descriptor is copied into the thread because down() sets listener to -1 while the accept
    // loop may still be running.
    acceptor = std::thread([this, fd = listener] { acceptLoop(fd); });
  }
  void acceptLoop(int listening) {
    while (true) {
      int fd = ::accept(listening, nullptr, nullptr);
      if (fd < 0) return;
      // Held to the end of the pass, so that the buffer, the reader and the count change together:
      // a predicate that sees connections == 2 can index perConnection[1]. The reader's index is
      // taken before the increment, so the first connection gets 0.
      std::lock_guard<std::mutex> lock(mutex);
      fds.push_back(fd);
      perConnection.emplace_back();
      readers.emplace_back([this, fd, index = static_cast<size_t>(connections)] { readLoop(fd, index); });
      ++connections;
      changed.notify_all();
    }
  }
  void readLoop(int fd, size_t index) {
    uint8_t buffer[65536];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mutex);
      received.insert(received.end(), buffer, buffer + n);
      perConnection[index].insert(perConnection[index].end(), buffer, buffer + n);
      changed.notify_all();
    }
  }

  int listener = -1;
  std::thread acceptor;
  std::vector<int> fds;
  std::list<std::thread> readers;
};

config::ForwardNodeConfig node(const std::string& server, uint16_t port, int32_t index = 0,
                               std::set<std::string> rids = {}) {
  config::ForwardNodeConfig c;
  c.server = server;
  c.port = port;
  c.index = index;
  c.resources = std::move(rids);
  return c;
}

::resource::Fragment fragment(const std::string& rid, uint32_t sequence, uint64_t duration, std::string payload,
                              uint16_t track = 1) {
  ::resource::Fragment f;
  f.rid = rid;
  f.trackId = track;
  f.sessionId = 42;
  f.sequenceNum = sequence;
  // Times follow from the sequence alone: sequence 2 gives 16000000040000. The queue bound test
  // relies on this when it works out a dropped frame's time from a fragment with no payload.
  f.syncTime = 16000000000000 + sequence * 20000;
  f.fragmentTime = f.syncTime;
  f.duration = duration;
  f.avgBitrate = 1000;
  f.peakBitrate = 2000;
  f.data = std::make_shared<std::vector<uint8_t>>(payload.begin(), payload.end());
  return f;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Polls for about 30 s at most (3000 times 10 ms). The count must match exactly, so passing 0
// waits for the manager to notice that its peers are gone.
bool waitConnected(storage::ForwardingManager& manager, size_t nodes) {
  for (int i = 0; i < 3000; ++i) {
    if (manager.connectedNodeCount() == nodes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Forwarding, NodesReceiveFramesByteIdenticalToThePushFrame) {
  Receiver all, onlyOther;
  storage::ForwardingManager manager({node("127.0.0.1", all.port), node("127.0.0.1", onlyOther.port, 0, {"other"})});
  ASSERT_TRUE(waitConnected(manager, 2));

  std::vector<uint8_t> expected;
  std::vector<::resource::Fragment> fragments = {fragment("cam", 0, 0, std::string(1, '\x47')),
                                               fragment("cam", 1, 20000, std::string(100000, 'a')),
                                               fragment("cam", 2, 20000, "bb")};
  for (const auto& f : fragments) {
    manager.forward(f);
    append(expected, ::resource::serializeFragment(f));
  }
  ASSERT_TRUE(all.waitFor([&] { return all.received.size() >= expected.size(); }));
  EXPECT_EQ(all.bytes(), expected);
  EXPECT_TRUE(onlyOther.bytes().empty());

  // A reload that only changes the resource list keeps the connection.
  manager.configure({node("127.0.0.1", all.port), node("127.0.0.1", onlyOther.port, 0, {"cam"})});
  auto f = fragment("cam", 3, 20000, "ccc");
  manager.forward(f);
  auto frame = ::resource::serializeFragment(f);
  ASSERT_TRUE(onlyOther.waitFor([&] { return onlyOther.received.size() >= frame.size(); }));
  // Just the new frame: the three cam frames forwarded before the reload are not sent to this node
  // afterwards.
  EXPECT_EQ(onlyOther.bytes(), frame);
  EXPECT_EQ(onlyOther.connections, 1);
  EXPECT_EQ(manager.nodeCount(), 2u);
}

TEST(Forwarding, NodesAreKeyedByServerPortAndIndex) {
  // As one text "127.0.0.1" + "17000" and "127.0.0.11" + "7000" read the same.
  storage::ForwardingManager manager({node("127.0.0.1", 17000), node("127.0.0.11", 7000),
                                      node("127.0.0.1", 17000, 1), node("127.0.0.1", 17000)});
  // The first and last entries agree in server, port and index and count once; index 1 makes the
  // third a node of its own.
  EXPECT_EQ(manager.nodeCount(), 3u);
  manager.configure({});
  EXPECT_EQ(manager.nodeCount(), 0u);
  manager.forward(fragment("cam", 1, 20000, "x"));  // nothing to send to
}

TEST(Forwarding, DroppingANodeNeverHoldsUpForward) {
  Receiver live;
  // 192.0.2.1 (TEST-NET-1) does not answer: its pusher sits in a connect attempt.
  storage::ForwardingManager manager({node("127.0.0.1", live.port), node("192.0.2.1", 9)});
  ASSERT_TRUE(waitConnected(manager, 1));
  auto f = fragment("cam", 1, 20000, "during reload");
  bool forwardedWhileDropping = false;
  // The hook has to run inside configure, as the check right after that call requires. If
  // configure held a lock there that forward needs, the test would hang.
  manager.setDroppedNodesHook([&] {
    // The unreachable node is not destroyed yet; forward must not wait for it.
    manager.forward(f);
    forwardedWhileDropping = true;
  });
  manager.configure({node("127.0.0.1", live.port)});
  EXPECT_TRUE(forwardedWhileDropping);
  auto frame = ::resource::serializeFragment(f);
  ASSERT_TRUE(live.waitFor([&] { return live.received.size() >= frame.size(); }));
  EXPECT_EQ(live.bytes(), frame);
}


TEST(Forwarding, WhatANodeMissedWhileDownReachesItInOrderOnceItIsBack) {
  Receiver target;
  storage::ForwardingManager manager({node("127.0.0.1", target.port)});
  ASSERT_TRUE(waitConnected(manager, 1));
  const auto videoInit = fragment("cam", 0, 0, "video init", 1);
  const auto audioInit = fragment("cam", 0, 0, "audio init", 2);
  std::vector<uint8_t> before;
  for (const auto& f : {videoInit, audioInit, fragment("cam", 1, 20000, "one", 1)}) {
    manager.forward(f);
    append(before, ::resource::serializeFragment(f));
  }
  ASSERT_TRUE(target.waitFor([&] { return target.received.size() >= before.size(); }));

  target.down();
  // The manager must have seen the loss before anything is forwarded; a frame written to the dying
  // connection would be missing from the queue and from the count below.
  ASSERT_TRUE(waitConnected(manager, 0));
  // While the target is down: fragments, and a new session's init frame between them.
  const auto newInit = fragment("cam", 0, 0, "video init of the next session", 1);
  const std::vector<::resource::Fragment> missed = {fragment("cam", 2, 20000, std::string(70000, 'b'), 1),
                                                    fragment("cam", 2, 20000, "audio two", 2), newInit,
                                                    fragment("cam", 3, 20000, "three", 1)};
  for (const auto& f : missed) manager.forward(f);
  // Four frames. The init frames that the next connection begins with are not part of this count.
  EXPECT_EQ(manager.queuedFrames(), missed.size());

  target.up();
  // The new connection begins with the init frames in force for what was queued (audio
  // before video: they go by resource and track), then everything missed, in order.
  std::vector<uint8_t> expected;
  // Track 1 goes before track 2. The old video init is still the right one here because the first
  // missed fragment precedes newInit, which arrives at its own place in the queue.
  append(expected, ::resource::serializeFragment(videoInit));
  append(expected, ::resource::serializeFragment(audioInit));
  for (const auto& f : missed) append(expected, ::resource::serializeFragment(f));
  ASSERT_TRUE(target.waitFor([&] { return target.connections == 2 && target.perConnection[1].size() >= expected.size(); }));
  EXPECT_EQ(target.bytesOf(1), expected);

  // A later connection starts with the newest init frame.
  target.down();
  ASSERT_TRUE(waitConnected(manager, 0));
  const auto four = fragment("cam", 4, 20000, "four", 1);
  manager.forward(four);
  target.up();
  std::vector<uint8_t> after;
  // newInit has replaced videoInit for track 1, while track 2 keeps audioInit from the first
  // connection. Frames already delivered, such as "three", do not come again.
  append(after, ::resource::serializeFragment(newInit));
  append(after, ::resource::serializeFragment(audioInit));
  append(after, ::resource::serializeFragment(four));
  ASSERT_TRUE(target.waitFor([&] { return target.connections == 3 && target.perConnection[2].size() >= after.size(); }));
  EXPECT_EQ(target.bytesOf(2), after);
}

TEST(Forwarding, AFullQueueDropsTheOldestFramesAndSaysWhichWereLost) {
  testsupport::LogCapture log;
  // Nothing listens there: every frame waits in the queue, which holds about three.
  const uint16_t closed = static_cast<uint16_t>(testsupport::freeTcpPort());
  const std::string payload(1000, 'p');
  const size_t frameSize = ::resource::serializeFragment(fragment("cam", 1, 20000, payload)).size();
  // The bound is three and a half frames: the fourth frame pushes out sequence 1 and the fifth
  // pushes out sequence 2, leaving 3, 4 and 5.
  storage::ForwardingManager manager({node("127.0.0.1", closed)}, 3 * frameSize + frameSize / 2);
  for (uint32_t sequence = 1; sequence <= 5; ++sequence) manager.forward(fragment("cam", sequence, 20000, payload));
  EXPECT_EQ(manager.queuedFrames(), 3u);
  const std::string text = log.text();
  EXPECT_NE(text.find("Forwarding to 127.0.0.1:" + std::to_string(closed) + " dropped 1 frame(s) not sent yet at its "
                      "queue bound: cam track 1 at " + std::to_string(fragment("cam", 1, 20000, "").syncTime) +
                      " sequence 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("cam track 1 at " + std::to_string(fragment("cam", 2, 20000, "").syncTime) + " sequence 2"),
            std::string::npos)
      << text;
  EXPECT_EQ(log.count("queue bound"), 2u) << text;
}

}  // namespace

}  // namespace chunkvault
