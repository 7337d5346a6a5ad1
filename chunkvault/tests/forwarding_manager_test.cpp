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

#include "transport/resource/fragment.h"

namespace chunkvault {

namespace {

// A loopback push receiver that keeps every byte it gets and counts its connections.
class Receiver {
 public:
  Receiver() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 8) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
  }
  ~Receiver() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    acceptor.join();
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : readers) t.join();
    for (int fd : fds) ::close(fd);
  }

  // Waits (at most 20 s) until pred holds.
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), pred);
  }
  std::vector<uint8_t> bytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

  uint16_t port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> received;
  int connections = 0;

 private:
  void acceptLoop() {
    while (true) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex);
      fds.push_back(fd);
      ++connections;
      readers.emplace_back([this, fd] { readLoop(fd); });
      changed.notify_all();
    }
  }
  void readLoop(int fd) {
    uint8_t buffer[65536];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mutex);
      received.insert(received.end(), buffer, buffer + n);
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

::resource::Fragment fragment(const std::string& rid, uint32_t sequence, uint64_t duration, std::string payload) {
  ::resource::Fragment f;
  f.rid = rid;
  f.trackId = 1;
  f.sessionId = 42;
  f.sequenceNum = sequence;
  f.syncTime = 16000000000000 + sequence * 20000;
  f.fragmentTime = f.syncTime;
  f.duration = duration;
  f.avgBitrate = 1000;
  f.peakBitrate = 2000;
  f.data = std::make_shared<std::vector<uint8_t>>(payload.begin(), payload.end());
  return f;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

bool waitConnected(storage::ForwardingManager& manager, size_t nodes) {
  for (int i = 0; i < 2000; ++i) {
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
  EXPECT_EQ(onlyOther.bytes(), frame);
  EXPECT_EQ(onlyOther.connections, 1);
  EXPECT_EQ(manager.nodeCount(), 2u);
}

TEST(Forwarding, NodesAreKeyedByServerPortAndIndex) {
  // As one text "127.0.0.1" + "17000" and "127.0.0.11" + "7000" read the same.
  storage::ForwardingManager manager({node("127.0.0.1", 17000), node("127.0.0.11", 7000),
                                      node("127.0.0.1", 17000, 1), node("127.0.0.1", 17000)});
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

}  // namespace

}  // namespace chunkvault
