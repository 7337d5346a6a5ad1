#include "chunkvault/src/storage/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "chunkvault/tests/push_test_support.h"
#include "chunkvault/src/resource/manager.h"
#include "chunkvault/tests/resource_test_support.h"
#include "chunkvault/src/storage/message_server.h"

namespace chunkvault {

namespace {

using namespace testsupport;

// Push frames, their bytes and the notification lines they are expected to give.
::resource::Fragment pushed(const std::string& rid, uint16_t track, uint32_t sequence, uint64_t syncTime,
                          uint64_t duration, const std::string& payload) {
  return testsupport::fragment(rid, track, sequence, syncTime, duration, payload);
}

std::vector<uint8_t> frame(const ::resource::Fragment& f) { return ::resource::serializeFragment(f); }

std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint64_t nowTicks() { return static_cast<uint64_t>(std::time(nullptr)) * 10000; }

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  void start(storage::StorageWorker::Options options = {}, storage::ForwardFunction forward = nullptr) {
    resources = std::make_shared<resource::ResourceManager>(storage.models, storage.statistics,
                                                            resource::systemClock(), false);
    resources->configure({}, 0, false);
    messages = std::make_shared<storage::MessageServer>();
    ASSERT_TRUE(messages->start(0));
    worker = std::make_shared<storage::StorageWorker>(resources, messages, std::move(forward), 0, storage.statistics,
                                                      std::move(options));
    ASSERT_TRUE(worker->Init());
    lines = std::make_unique<NotificationListener>(messages->port());
    ASSERT_TRUE(eventually([&] { return messages->clientCount() == 1; }));
  }
  void run() {
    runner = std::thread([this] { worker->Run(); });
  }
  void stop() {
    if (!worker) return;
    worker->Stop();
    if (runner.joinable()) runner.join();
    messages->stop();
    lines.reset();
    worker.reset();
    messages.reset();
    resources.reset();
  }

  int connect() { return connectLoopback(worker->port()); }

  std::vector<std::string> sequencesOf(const std::string& rid) {
    std::vector<std::string> out;
    for (const auto& line : lines->lines()) {
      if (line.find("\"rid\":\"" + rid + "\"") != std::string::npos) {
        auto at = line.find("\"sequence\":\"") + 12;
        out.push_back(line.substr(at, line.find('"', at) - at));
      }
    }
    return out;
  }

  Storage storage;
  std::shared_ptr<resource::ResourceManager> resources;
  std::shared_ptr<storage::MessageServer> messages;
  std::shared_ptr<storage::StorageWorker> worker;
  std::unique_ptr<NotificationListener> lines;
  std::thread runner;
};

TEST_F(WorkerTest, EveryWayOfCuttingTheStreamFilesTheSameFragments) {
  run();
  const uint64_t t = nowTicks();
  const size_t header = ::resource::kFragmentHeaderSize;
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // chunk boundaries
  };
  std::vector<Case> cases = {
      {"whole", {}},
      {"inside the marker", {10, 12}},
      {"inside the header", {7 + 40, 7 + 119 + 60}},
      {"inside the payload", {7 + header + 1 + header + 1000}},
      {"at frame ends", {7, 7 + header + 1, 7 + header + 1 + header + 3000}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].name);
    const std::string rid = "cam" + std::to_string(n);
    // A garbage prefix, an init frame and two media frames.
    auto renamed = join({{'j', 'u', 'n', 'k', 't', 'r', 'a'},
                         frame(tsInit(rid, 0, t)),
                         frame(pushed(rid, 0, 1, t, 20000, std::string(3000, 'a'))),
                         frame(pushed(rid, 0, 2, t + 20000, 20000, std::string(5000, 'b')))});
    int fd = connect();
    ASSERT_GE(fd, 0);
    size_t from = 0;
    for (size_t cut : cases[n].cuts) {
      ASSERT_TRUE(sendAll(fd, renamed.data() + from, cut - from));
      std::this_thread::sleep_for(20ms);  // separate chunks on the receiving side
      from = cut;
    }
    ASSERT_TRUE(sendAll(fd, renamed.data() + from, renamed.size() - from));
    ASSERT_TRUE(eventually([&] { return sequencesOf(rid).size() == 2; })) << lines->lines().size();
    EXPECT_EQ(sequencesOf(rid), (std::vector<std::string>{"1", "2"}));
    auto found = resources->getEntriesForTime(rid, 0, false, 0, t, 40000);
    EXPECT_EQ(found.entries.size(), 2u);
    ::close(fd);
  }
}

TEST_F(WorkerTest, LogsTheBytesItSetsAsideOnAConnection) {
  LogCapture log;
  run();
  const uint64_t t = nowTicks();
  // 30 bytes of noise, a header whose length is over the cap, then a good frame.
  std::vector<uint8_t> over = frame(pushed("big", 0, 1, t, 10000, ""));
  const uint64_t tooLong = ::resource::kMaxFragmentPayload + 1;
  for (int i = 0; i < 8; ++i) over[9 + i] = static_cast<uint8_t>(tooLong >> (8 * i));
  over.resize(9 + 8);  // the marker and the length field are all that is read of it
  auto bytes = join({std::vector<uint8_t>(30, 'q'), frame(tsInit("noisy", 0, t)), over,
                     frame(pushed("noisy", 0, 1, t, 10000, "x"))});
  int fd = connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, bytes.data(), bytes.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("noisy").size() == 1; }));
  EXPECT_EQ(log.count("Async fragment header for 30  bytes. Some data may be lost"), 1u) << log.text();
  EXPECT_EQ(log.count("Fragment data size too much: 104857601, skipping frame"), 1u) << log.text();
  ::close(fd);
}

TEST_F(WorkerTest, ChecksResourceIdLengthAndTimesAheadOfTheClock) {
  stop();
  const uint64_t now = 1700000000;
  storage::StorageWorker::Options options;
  options.now = [now] { return now; };
  start(options);
  run();
  const uint64_t t = now * 10000;
  const std::string rid30(30, 'r'), rid31(31, 'r');
  const uint64_t limit = (now + 10000) * 10000;
  // In one chunk: refused fragments must not hold up the frames behind them.
  auto bytes = join({frame(tsInit(rid31, 0, t)), frame(pushed(rid31, 0, 1, t, 10000, "x")),
                     frame(tsInit("late", 0, t)), frame(pushed("late", 0, 1, limit + 10000, 10000, "x")),
                     frame(tsInit(rid30, 0, t)), frame(pushed(rid30, 0, 1, t, 10000, "x")),
                     frame(tsInit("edge", 0, t)), frame(pushed("edge", 0, 1, limit + 9999, 10000, "x")),
                     frame(pushed("zero", 0, 1, 0, 10000, "x")),
                     // A barrier: filed after all the others, its line comes last.
                     frame(tsInit("sentinel", 0, t)), frame(pushed("sentinel", 0, 1, t, 10000, "s"))});
  int fd = connect();
  ASSERT_TRUE(sendAll(fd, bytes.data(), bytes.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("sentinel").size() == 1; }));
  EXPECT_EQ(sequencesOf(rid30).size(), 1u);
  EXPECT_EQ(sequencesOf("edge").size(), 1u);
  EXPECT_TRUE(sequencesOf(rid31).empty());
  EXPECT_TRUE(sequencesOf("late").empty());
  EXPECT_EQ(resources->find(rid31), nullptr);
  EXPECT_EQ(resources->find("zero"), nullptr);
  ::close(fd);
}

TEST_F(WorkerTest, ResourceIdsThatAreNotSafeNamesNeverMakeAResource) {
  // New resources go to the memory model, which has no path rules of its own.
  config::StorageResourceConfig inMemory;
  inMemory.id = "default";
  inMemory.depth = 3600;
  inMemory.fileLimit = 600;
  inMemory.liveFragments = 20;
  inMemory.dataModel = "mem";
  resources->configure({inMemory}, 0, true);
  run();
  const uint64_t t = nowTicks();
  const std::vector<std::string> refused = {"", ".", "..", "/etc", "a\x01" "b",
                                            "line\nbreak", "sp ace"};
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& rid : refused) {
    frames.push_back(frame(tsInit(rid, 0, t)));
    frames.push_back(frame(pushed(rid, 0, 1, t, 10000, "x")));
  }
  frames.push_back(frame(tsInit("ok", 0, t)));
  frames.push_back(frame(pushed("ok", 0, 1, t, 10000, "x")));
  const auto bytes = join(frames);
  int fd = connect();
  ASSERT_TRUE(sendAll(fd, bytes.data(), bytes.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("ok").size() == 1; }));
  EXPECT_EQ(lines->lines().size(), 1u);  // nothing announced for the refused ids
  std::vector<std::string> made;
  for (const auto& [rid, resource] : resources->list()) made.push_back(rid);
  EXPECT_EQ(made, (std::vector<std::string>{"default", "ok"}));
  ::close(fd);
}

TEST_F(WorkerTest, InitFramesAndSequenceZeroGiveNoLine) {
  run();
  const uint64_t t = nowTicks();
  // The last frame is a barrier: frames of one connection are filed in order, so a line for
  // the second init would come before the sentinel's.
  auto bytes = join({frame(tsInit("cam", 0, t)), frame(pushed("cam", 0, 1, t, 10000, "a")),
                     frame(tsInit("cam", 1, t)), frame(pushed("sentinel", 0, 1, t, 10000, "s"))});
  int fd = connect();
  ASSERT_TRUE(sendAll(fd, bytes.data(), bytes.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("sentinel").size() == 1; }));
  EXPECT_EQ(lines->count(), 2u);
  const std::string line = lines->lines()[0];
  EXPECT_EQ(line, "{\"type\":\"new_entry\",\"duration\":\"10000\",\"fragmentTime\":\"" + std::to_string(t) +
                      "\",\"rid\":\"cam\",\"sequence\":\"1\",\"syncTime\":\"" + std::to_string(t) +
                      "\",\"trackId\":\"0\"}");
  ::close(fd);
}

// Another storage server gets each filed media fragment with the number it was stored
// under, marked as stored here, so a copy numbers alike even where this server numbered on
// from its own entries, and nothing this server did not store. Init frames go unmarked.
TEST_F(WorkerTest, ForwardedFragmentsCarryTheStoredNumbers) {
  stop();
  std::mutex forwardedMutex;
  std::vector<std::tuple<uint64_t, uint32_t, bool>> forwarded;  // (duration, sequence, marked) of "cam"
  start({}, [&](const ::resource::Fragment& f) {
    if (f.rid != "cam") return;
    std::lock_guard<std::mutex> lock(forwardedMutex);
    forwarded.emplace_back(f.duration, f.sequenceNum, f.forwarded);
  });
  run();
  const uint64_t t = nowTicks();
  int first = connect();
  // A source numbering from its time line, then one restarted at 1 in a new session.
  auto a = join({frame(tsInit("cam", 0, t)), frame(fragment("cam", 0, 898765432, t, 10000, "a", 5)),
                 frame(fragment("cam", 0, 898765433, t + 10000, 10000, "b", 5))});
  ASSERT_TRUE(sendAll(first, a.data(), a.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("cam").size() == 2; }));
  auto b = join({frame(tsInit("cam", 0, t + 20000)), frame(fragment("cam", 0, 1, t + 20000, 10000, "c", 6)),
                 frame(fragment("cam", 0, 2, t + 30000, 10000, "d", 6))});
  ASSERT_TRUE(sendAll(first, b.data(), b.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("cam").size() == 4; }));
  const std::vector<std::string> stored{"898765432", "898765433", "898765434", "898765435"};
  EXPECT_EQ(sequencesOf("cam"), stored);
  // What is not stored here is not forwarded either: a fragment sent again, one with other
  // bytes for a stored time. The copy holds what this server holds.
  auto c = join({frame(fragment("cam", 0, 2, t + 30000, 10000, "d", 6)),
                 frame(fragment("cam", 0, 2, t + 30000, 10000, "other", 6)),
                 frame(fragment("cam", 0, 3, t + 40000, 10000, "e", 6))});
  ASSERT_TRUE(sendAll(first, c.data(), c.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("cam").size() == 5; }));
  std::lock_guard<std::mutex> lock(forwardedMutex);
  const std::vector<std::tuple<uint64_t, uint32_t, bool>> expected{
      {0, 0, false},           {10000, 898765432, true}, {10000, 898765433, true}, {0, 0, false},
      {10000, 898765434, true}, {10000, 898765435, true}, {10000, 898765436, true}};
  EXPECT_EQ(forwarded, expected);
  ::close(first);
}

TEST_F(WorkerTest, ASecondConnectionDoesNotFeedAResourceThatHasALiveSource) {
  run();
  const uint64_t t = nowTicks();
  int first = connect();
  auto a = join({frame(tsInit("cam", 0, t)), frame(pushed("cam", 0, 1, t, 10000, "a"))});
  ASSERT_TRUE(sendAll(first, a.data(), a.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("cam").size() == 1; }));
  int second = connect();
  // The sentinel behind the refused frame is a barrier: filed, the frame before it was seen.
  auto b = join({frame(pushed("cam", 0, 2, t + 10000, 10000, "b")), frame(tsInit("sentinel", 0, t)),
                 frame(pushed("sentinel", 0, 1, t, 10000, "s"))});
  ASSERT_TRUE(sendAll(second, b.data(), b.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("sentinel").size() == 1; }));
  EXPECT_EQ(sequencesOf("cam").size(), 1u);
  // Once the first connection is gone, the second may feed the resource.
  ::close(first);
  ASSERT_TRUE(eventually([&] { return resources->find("cam")->currentSource() != 0; }));
  auto c = frame(pushed("cam", 0, 3, t + 20000, 10000, "c"));
  ASSERT_TRUE(sendAll(second, c.data(), c.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("cam").size() == 2; }));
  ::close(second);
}

TEST_F(WorkerTest, APusherThatReconnectsAtOnceIsTakenOnceItsOldConnectionIsHandled) {
  // The old connection's receive thread is held up on its last fragment (another resource's,
  // in the forwarding step) while its peer has already closed it and reconnected: the new
  // connection's fragments must wait for the old end instead of being refused as a second source.
  stop();
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool held = false, open = false;
  start({}, [&](const ::resource::Fragment& f) {
    if (f.rid != "blocker") return;
    std::unique_lock<std::mutex> lock(gateMutex);
    held = true;
    gateChanged.notify_all();
    gateChanged.wait(lock, [&] { return open; });
  });
  const auto openGate = [&] {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
    gateChanged.notify_all();
  };
  run();
  const uint64_t t = nowTicks();
  int first = connect();
  auto a = join({frame(tsInit("cam", 0, t)), frame(pushed("cam", 0, 1, t, 10000, "a")),
                 frame(pushed("blocker", 0, 1, t, 10000, "x")), frame(pushed("cam", 0, 2, t + 10000, 10000, "b"))});
  ASSERT_TRUE(sendAll(first, a.data(), a.size()));
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    ASSERT_TRUE(gateChanged.wait_for(lock, 10s, [&] { return held; }));
  }
  ::close(first);
  int second = connect();
  auto b = join({frame(tsInit("cam", 0, t + 20000)), frame(pushed("cam", 0, 3, t + 20000, 10000, "c"))});
  ASSERT_TRUE(sendAll(second, b.data(), b.size()));
  const bool waited = eventually([&] { return worker->awaitingSources() == 1; }, 10s);
  openGate();
  ASSERT_TRUE(waited);
  // Every fragment of both connections is filed, the old connection's last one first.
  ASSERT_TRUE(eventually([&] { return sequencesOf("cam").size() == 3; }, 10s)) << sequencesOf("cam").size();
  EXPECT_EQ(sequencesOf("cam"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(worker->awaitingSources(), 0u);
  ::close(second);
}

TEST_F(WorkerTest, AReceiverThatDoesNotReadHoldsTheSenderBackAndNothingIsLost) {
  // Run() does not run yet: nothing is read, so the socket buffers fill up.
  const uint64_t t = nowTicks();
  int fd = connect();
  auto init = frame(tsInit("cam", 0, t));
  ASSERT_TRUE(sendAll(fd, init.data(), init.size()));
  // Sends stop succeeding once both socket buffers are full.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const std::string payload(64 * 1024, 'p');
  size_t sentFrames = 0;
  bool blocked = false;
  for (int i = 0; i < 2000 && !blocked; ++i) {
    auto f = frame(pushed("cam", 0, static_cast<uint32_t>(i + 1), t + static_cast<uint64_t>(i) * 1000, 1000, payload));
    size_t off = 0;
    while (off < f.size()) {
      ssize_t n = ::send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        blocked = true;
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (!blocked) ++sentFrames;
    else {
      // Finish the frame that was cut short once the worker runs.
      run();
      timeval none{0, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
      ASSERT_TRUE(sendAll(fd, f.data() + off, f.size() - off));
      ++sentFrames;
    }
  }
  ASSERT_TRUE(blocked) << "2000 frames of 64 KiB went out without the receiver taking any";
  ASSERT_TRUE(eventually([&] { return sequencesOf("cam").size() == sentFrames; }, 10s))
      << sequencesOf("cam").size() << " of " << sentFrames;
  ::close(fd);
}

TEST_F(WorkerTest, StatisticsListTheConnectedClients) {
  run();
  int a = connect(), b = connect();
  ASSERT_TRUE(eventually([&] { return worker->clientCount() == 2; }));
  boost::property_tree::ptree section;
  worker->collectStatistics(section);
  ASSERT_EQ(section.size(), 2u);
  EXPECT_EQ(section.front().second.get<std::string>("id"), "0");
  EXPECT_EQ(section.back().second.get<std::string>("id"), "1");
  EXPECT_EQ(section.front().second.get<std::string>("address").rfind("127.0.0.1:", 0), 0u);
  ::close(a);
  ::close(b);
}

// Closed clients leave at once, with their descriptors, not when the next one connects.
TEST_F(WorkerTest, ClosedClientsAreReleasedAtOnce) {
  run();
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = openDescriptors();
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(connect());
  ASSERT_TRUE(eventually([&] { return worker->clientCount() == fds.size(); }));
  // Each connection holds a descriptor on both ends here.
  EXPECT_GE(openDescriptors(), before + 2 * static_cast<long>(fds.size()));
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(eventually([&] { return worker->clientCount() == 0; }, 5s));
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }, 5s)) << openDescriptors() << " > " << before;
}

// Idle clients are closed once the time-out has passed, also when nobody else connects;
// a client that keeps pushing stays.
TEST_F(WorkerTest, IdleClientsAreClosedAfterTheTimeOutWithoutANewConnection) {
  stop();
  storage::StorageWorker::Options options;
  options.idleTimeout = std::chrono::milliseconds(1000);
  start(options);
  run();
  const uint64_t t = nowTicks();
  int silent = connect();
  int talkedOnce = connect();
  int pushing = connect();
  auto once = join({frame(tsInit("once", 0, t)), frame(pushed("once", 0, 1, t, 10000, "o"))});
  ASSERT_TRUE(sendAll(talkedOnce, once.data(), once.size()));
  auto init = frame(tsInit("busy", 0, t));
  ASSERT_TRUE(sendAll(pushing, init.data(), init.size()));
  timeval tv{10, 0};
  for (int fd : {silent, talkedOnce}) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // The pusher sends a fragment every 100 ms until both idle clients have been shut down.
  char byte;
  uint32_t sequence = 0;
  std::atomic<bool> done{false};
  std::thread keepPushing([&] {
    while (!done.load()) {
      ++sequence;
      auto f = frame(pushed("busy", 0, sequence, t + sequence * 10000, 10000, "b"));
      if (!sendAll(pushing, f.data(), f.size())) return;
      std::this_thread::sleep_for(100ms);  // the pusher's own pace, not a wait for the worker
    }
  });
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  EXPECT_EQ(::recv(talkedOnce, &byte, 1, 0), 0);
  done = true;
  keepPushing.join();
  EXPECT_TRUE(eventually([&] { return worker->clientCount() == 1; }));
  EXPECT_TRUE(eventually([&] { return sequencesOf("busy").size() == sequence; }));
  ::close(silent);
  ::close(talkedOnce);
  ::close(pushing);
}

// At the connection limit a new client takes the place of the one idle the longest, first
// among those that never sent a whole frame: a pusher that filed stays, however long ago.
TEST_F(WorkerTest, AtTheLimitTheLongestIdleClientMakesRoomAndPushersStay) {
  stop();
  storage::StorageWorker::Options options;
  options.maxConnections = 3;
  options.idleTimeout = std::chrono::milliseconds(0);
  start(options);
  run();
  const uint64_t t = nowTicks();
  int pusher = connect();
  auto a = join({frame(tsInit("cam", 0, t)), frame(pushed("cam", 0, 1, t, 10000, "a"))});
  ASSERT_TRUE(sendAll(pusher, a.data(), a.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("cam").size() == 1; }));
  int olderSilent = connect();
  ASSERT_TRUE(eventually([&] { return worker->clientCount() == 2; }));
  int newerSilent = connect();
  ASSERT_TRUE(eventually([&] { return worker->clientCount() == 3; }));
  timeval tv{10, 0};
  for (int fd : {olderSilent, newerSilent}) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  int fresh = connect();
  char byte;
  EXPECT_EQ(::recv(olderSilent, &byte, 1, 0), 0);  // closed to make room
  auto b = join({frame(tsInit("new", 0, t)), frame(pushed("new", 0, 1, t, 10000, "n"))});
  ASSERT_TRUE(sendAll(fresh, b.data(), b.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("new").size() == 1; }));
  auto c = frame(pushed("cam", 0, 2, t + 10000, 10000, "c"));
  ASSERT_TRUE(sendAll(pusher, c.data(), c.size()));
  EXPECT_TRUE(eventually([&] { return sequencesOf("cam").size() == 2; }));
  // The next newcomer takes the place of the other silent one.
  int another = connect();
  EXPECT_EQ(::recv(newerSilent, &byte, 1, 0), 0);
  for (int fd : {pusher, olderSilent, newerSilent, fresh, another}) ::close(fd);
}

// A connection that has sent nothing costs no thread; its receive thread starts with its
// first bytes.
TEST_F(WorkerTest, SilentClientsHoldNoThread) {
  run();
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
  };
  const auto before = threads();
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) fds.push_back(connect());
  ASSERT_TRUE(eventually([&] { return worker->clientCount() == fds.size(); }));
  EXPECT_LT(threads(), before + 10);
  EXPECT_EQ(worker->readingClients(), 0u);
  const uint64_t t = nowTicks();
  auto a = join({frame(tsInit("cam", 0, t)), frame(pushed("cam", 0, 1, t, 10000, "a"))});
  ASSERT_TRUE(sendAll(fds[42], a.data(), a.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("cam").size() == 1; }));
  EXPECT_EQ(worker->readingClients(), 1u);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(eventually([&] { return worker->clientCount() == 0; }, 5s));
}

TEST_F(WorkerTest, AClientWhoseUnfinishedFrameOutgrowsTheLimitIsDropped) {
  stop();
  storage::StorageWorker::Options options;
  options.maxClientBuffer = 4096;
  start(options);
  run();
  const uint64_t t = nowTicks();
  int good = connect();
  int bad = connect();
  // A frame that announces 64 KiB of payload: 8 KiB of it already pass the limit.
  auto big = frame(pushed("big", 0, 1, t, 10000, std::string(64 * 1024, 'x')));
  ASSERT_TRUE(sendAll(bad, big.data(), 8192));
  char byte;
  timeval tv{5, 0};
  ::setsockopt(bad, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_EQ(::recv(bad, &byte, 1, 0), 0);  // shut down by the receiver
  // Other clients go on.
  auto ok = join({frame(tsInit("ok", 0, t)), frame(pushed("ok", 0, 1, t, 10000, "fine"))});
  ASSERT_TRUE(sendAll(good, ok.data(), ok.size()));
  ASSERT_TRUE(eventually([&] { return sequencesOf("ok").size() == 1; }));
  ::close(bad);
  ::close(good);
}

}  // namespace

namespace {

// The payload of frame `i` of pusher `p`: different for every frame, so a swap shows.
std::string payloadOf(int p, int i) { return "pusher" + std::to_string(p) + "-frame" + std::to_string(i) + std::string(static_cast<size_t>(3000 + i * 7), 'x'); }

}  // namespace

TEST_F(WorkerTest, ConcurrentPushersEachHaveTheirFragmentsFiledInOrder) {
  run();
  const uint64_t t = nowTicks() - 10000 * 1000;
  constexpr int kPushers = 8, kFrames = 60;
  std::vector<std::thread> pushers;
  std::atomic<int> failures{0};
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      const std::string rid = "cam" + std::to_string(p);
      int fd = connect();
      std::vector<uint8_t> stream = frame(tsInit(rid, 0, t));
      for (int i = 0; i < kFrames; ++i) {
        auto f = frame(pushed(rid, 0, static_cast<uint32_t>(i + 1), t + static_cast<uint64_t>(i) * 20000, 20000, payloadOf(p, i)));
        stream.insert(stream.end(), f.begin(), f.end());
      }
      // Odd-sized writes, so frames straddle the reads.
      for (size_t at = 0; at < stream.size(); at += 7777) {
        if (!sendAll(fd, stream.data() + at, std::min<size_t>(7777, stream.size() - at))) ++failures;
      }
      ASSERT_TRUE(eventually([&] { return sequencesOf(rid).size() == static_cast<size_t>(kFrames); }, 10s));
      ::close(fd);
    });
  }
  for (auto& p : pushers) p.join();
  ASSERT_EQ(failures.load(), 0);
  for (int p = 0; p < kPushers; ++p) {
    const std::string rid = "cam" + std::to_string(p);
    SCOPED_TRACE(rid);
    std::vector<std::string> expected;
    for (int i = 1; i <= kFrames; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(sequencesOf(rid), expected);  // announced in the order pushed
    chunkvault::resource::DataList data;
    auto found = resources->getEntriesForTime(rid, 0, false, 0, t, 20000ull * kFrames, &data);
    ASSERT_EQ(data.size(), static_cast<size_t>(kFrames));
    int i = 0;
    for (const auto& d : data) EXPECT_EQ(textOf(d), payloadOf(p, i++));  // stored in that order
  }
}

// Unfinished frames of all clients together are capped: over the cap the client holding
// the most is dropped (and only it); a header that only claims a large payload costs its
// own bytes; a closed connection's bytes are given back at once.
TEST_F(WorkerTest, UnfinishedFramesOfAllClientsTogetherAreCapped) {
  stop();
  storage::StorageWorker::Options options;
  options.maxHeldBytes = 300 * 1024;
  start(options);
  run();
  const uint64_t t = nowTicks();
  // Frames that claim 10 MiB of payload each; only a part of each is sent.
  auto claim = frame(pushed("big", 0, 1, t, 10000, std::string(10 * 1024 * 1024, 'x')));
  std::vector<int> headersOnly;
  for (int i = 0; i < 20; ++i) {
    headersOnly.push_back(connect());
    ASSERT_TRUE(sendAll(headersOnly.back(), claim.data(), ::resource::kFragmentHeaderSize));
  }
  ASSERT_TRUE(eventually([&] { return worker->heldBytes() == 20 * ::resource::kFragmentHeaderSize; }));

  auto modest = frame(pushed("fine", 0, 1, t, 10000, std::string(200 * 1024, 'y')));
  int small = connect(), middle = connect(), large = connect();
  ASSERT_TRUE(sendAll(small, claim.data(), 60 * 1024));
  ASSERT_TRUE(sendAll(middle, modest.data(), 100 * 1024));
  ASSERT_TRUE(eventually([&] { return worker->heldBytes() == 20 * ::resource::kFragmentHeaderSize + 160 * 1024; }));
  ASSERT_TRUE(sendAll(large, claim.data(), 150 * 1024));  // 310 KiB held together: over the cap
  char byte;
  timeval tv{5, 0};
  ::setsockopt(large, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_EQ(::recv(large, &byte, 1, 0), 0);  // dropped by the receiver
  ASSERT_TRUE(eventually([&] { return worker->heldBytes() == 20 * ::resource::kFragmentHeaderSize + 160 * 1024; }));
  // The others were kept: they can still finish their frames.
  ASSERT_TRUE(sendAll(middle, modest.data() + 100 * 1024, modest.size() - 100 * 1024));
  ASSERT_TRUE(eventually([&] { return sequencesOf("fine").size() == 1; }, 10s));

  // A connection that goes away gives its bytes back at once.
  ::close(small);
  ASSERT_TRUE(eventually([&] { return worker->heldBytes() == 20 * ::resource::kFragmentHeaderSize; }));
  for (int fd : headersOnly) ::close(fd);
  ASSERT_TRUE(eventually([&] { return worker->heldBytes() == 0; }));
  ::close(middle);
  ::close(large);
}

}  // namespace chunkvault
