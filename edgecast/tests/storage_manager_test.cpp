// The storage manager against storage servers inside the test: which storage serves a
// resource, what a failing and recovering storage does to the maps and to notifications,
// a storage whose list is late or never comes,
// and the relay under a high notification rate while a storage keeps failing and
// recovering (run under ThreadSanitizer too).

#include "edgecast/src/storage/storage_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "edgecast/tests/fake_storage.h"
#include "edgecast/tests/test_support.h"
#include "transport/api/list_answer.h"
#include "transport/api/new_entry.h"
#include "transport/socket/tcp_server.h"
#include "tests/support/ports.h"

namespace edgecast {
namespace {

using namespace std::chrono_literals;
using storage::StorageManager;
using testsupport::FakeStorage;
using testsupport::waitFor;

struct Received {
  void operator()(const std::string& id, unsigned sequence) {
    std::lock_guard<std::mutex> lock(mutex);
    got.emplace_back(id, sequence);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
  std::vector<std::pair<std::string, unsigned>> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(got, {});
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, unsigned>> got;
};

StorageManager::NewEntryCallback subscriber(Received& received) {
  return std::make_shared<std::function<void(const std::string&, unsigned)>>(
      [&received](const std::string& id, unsigned sequence) { received(id, sequence); });
}

std::string line(const std::string& rid, uint32_t sequence) {
  return api::writeNewEntryLine(api::NewEntry{rid, 0, 1, 1, 20000, sequence});
}

TEST(StorageManager, FirstStorageWinsAndOnlyItsNotificationsAreRelayed) {
  Received received;  // outlives the manager, whose relays call it
  FakeStorage a, b;
  a.setList(api::writeListAnswer({"cam1", "cam2"}));
  b.setList(api::writeListAnswer({"cam2", "cam3"}));
  testsupport::LogCapture log;
  StorageManager manager({a.address(), "bad:port", b.address()}, 0, nullptr, {}, false);
  EXPECT_FALSE(manager.getStorageForResource("cam1"));  // nothing before the first refresh
  manager.refreshStorages();
  ASSERT_TRUE(manager.getStorageForResource("cam1"));
  EXPECT_EQ(manager.getStorageForResource("cam1")->address(), a.address());
  EXPECT_EQ(manager.getStorageForResource("cam2")->address(), a.address());
  EXPECT_EQ(manager.getStorageForResource("cam3")->address(), b.address());
  EXPECT_FALSE(manager.getStorageForResource("cam4"));
  EXPECT_TRUE(log.contains("Duplicate resource cam2 on storage: " + b.address())) << log.text();
  EXPECT_TRUE(log.contains("Failed to load resources list from: bad:port")) << log.text();

  manager.setNewEntryCallback(subscriber(received));
  ASSERT_TRUE(waitFor([&] { return a.clientCount() == 1 && b.clientCount() == 1; }, 5s));
  b.sendLine(line("cam2", 5) + line("cam3", 6));  // cam2 belongs to a: dropped
  a.sendLine(line("cam2", 7));
  ASSERT_TRUE(waitFor([&] { return received.count() == 2; }, 5s));
  auto got = received.take();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, unsigned>>{{"cam2", 7}, {"cam3", 6}}));

  boost::property_tree::ptree tree;
  manager.collectStatistics(tree);
  ASSERT_EQ(tree.size(), 2u);
}

// A storage away holds counting up (it may hold what fills a hole) until it has been away
// longer than the bound given, counted from its last list answered, or from the start for one
// never listed; one that answers again holds it up again when it goes away.
TEST(StorageManager, AStorageAwayMayTellUntilItHasBeenAwayLong) {
  FakeStorage a, b;
  a.setList(api::writeListAnswer({"cam1"}));
  b.setList(api::writeListAnswer({"cam1"}));
  b.status = 500;
  StorageManager manager({a.address(), b.address()}, 0, nullptr, {}, false);
  manager.refreshStorages();
  struct Row {
    const char* what;
    std::chrono::milliseconds gone;
    bool mayTell;
  };
  const std::vector<Row> awayRows{{"never listed, within the bound", 1h, false},
                                  {"never listed, past the bound", 0ms, true}};
  for (const Row& row : awayRows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(manager.everyStorageMayTell(row.gone), row.mayTell);
  }
  b.status = 200;
  manager.refreshStorages();
  EXPECT_TRUE(manager.everyStorageMayTell(0ms));
  EXPECT_TRUE(manager.everyStorageMayTell(1h));
  b.status = 500;
  manager.refreshStorages();
  std::this_thread::sleep_for(20ms);  // the time it is away, measured against bounds far from it
  const std::vector<Row> againRows{{"away again, within the bound", 1h, false},
                                   {"away again, past the bound", 1ms, true}};
  for (const Row& row : againRows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(manager.everyStorageMayTell(row.gone), row.mayTell);
  }
}

TEST(StorageManager, AFailingStorageDropsOutAndComesBackWithANewReader) {
  Received received;
  FakeStorage a;
  a.setList(api::writeListAnswer({"cam1"}));
  StorageManager manager({a.address()}, 0, nullptr, {}, false);
  manager.refreshStorages();
  auto first = manager.getStorageForResource("cam1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(waitFor([&] { return a.clientCount() == 1; }, 5s));

  EXPECT_TRUE(manager.everyStorageListed());

  testsupport::LogCapture log;
  a.status = 500;
  manager.refreshStorages();
  EXPECT_FALSE(manager.getStorageForResource("cam1"));
  EXPECT_FALSE(manager.everyStorageListed());
  EXPECT_TRUE(log.contains("Failed to load resources list from: " + a.address())) << log.text();
  // The dropped reader lives on in `first` and relays nothing.
  manager.setNewEntryCallback(subscriber(received));

  a.status = 200;
  manager.refreshStorages();
  EXPECT_TRUE(manager.everyStorageListed());
  auto second = manager.getStorageForResource("cam1");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  ASSERT_TRUE(waitFor([&] { return a.clientCount() == 2; }, 5s));  // a new notification connection
  a.sendLine(line("cam1", 3));
  ASSERT_TRUE(waitFor([&] { return received.count() == 1; }, 5s));
  EXPECT_EQ(received.take().front().second, 3u);  // once: the old reader's line was not relayed

  a.setList("{}");
  manager.refreshStorages();
  EXPECT_TRUE(log.contains("Failed to parse resources list from: " + a.address())) << log.text();
  a.setList(api::writeListAnswer({}));  // "resources": ""
  manager.refreshStorages();
  EXPECT_FALSE(manager.getStorageForResource("cam1"));
}

// Whether a resource is stored, as the lists tell: listed by some storage; listed by none
// while every storage answered its list (or none is configured); or listed by none while a
// storage did not answer its list, or was not read yet (it may hold it).
TEST(StorageManager, AResourceNoListNamesIsUnknownOnlyWhileAStorageDidNotAnswer) {
  using Holding = StorageManager::Holding;
  FakeStorage a, b;
  a.setList(api::writeListAnswer({"cam1"}));
  b.setList(api::writeListAnswer({"cam2"}));
  struct Case {
    std::string name;
    std::list<std::string> addresses;
    bool refreshed;
    int statusOfB;
    Holding cam1, cam2, cam9;
  };
  const Case cases[] = {
      {"no storage configured", {}, true, 200, Holding::Unlisted, Holding::Unlisted, Holding::Unlisted},
      {"lists not read yet", {a.address(), b.address()}, false, 200, Holding::Unknown, Holding::Unknown,
       Holding::Unknown},
      {"every storage answered", {a.address(), b.address()}, true, 200, Holding::Listed, Holding::Listed,
       Holding::Unlisted},
      {"one storage fails its list", {a.address(), b.address()}, true, 500, Holding::Listed, Holding::Unknown,
       Holding::Unknown},
      {"one address without a storage", {a.address(), "bad:port"}, true, 200, Holding::Listed, Holding::Unknown,
       Holding::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.status = c.statusOfB;
    StorageManager manager(c.addresses, 0, nullptr, {}, false);
    if (c.refreshed) manager.refreshStorages();
    EXPECT_EQ(manager.holding("cam1"), c.cam1);
    EXPECT_EQ(manager.holding("cam2"), c.cam2);
    EXPECT_EQ(manager.holding("cam9"), c.cam9);
  }
  b.status = 200;
}

// "No storage for resource" is warned once per resource while it has no storage: again only
// after a list names it, or every storage answers, again.
TEST(StorageManager, ANoStorageWarningComesOncePerOutageAndResource) {
  FakeStorage a, b;
  a.setList(api::writeListAnswer({"cam1", "cam2"}));
  b.setList(api::writeListAnswer({"cam3"}));
  StorageManager manager({a.address(), b.address()}, 0, nullptr, {}, false);
  manager.refreshStorages();
  testsupport::LogCapture log;
  auto warnings = [&](const std::string& id) {
    const std::string needle = "No storage for resource: " + id;
    size_t n = 0;
    for (const std::string& record : log.records("W"))
      if (record.size() >= needle.size() && record.compare(record.size() - needle.size(), needle.size(), needle) == 0) ++n;
    return n;
  };
  // An outage of both storages: each resource warned of once, whatever the number of requests.
  a.status = 500;
  b.status = 500;
  manager.refreshStorages();
  for (int i = 0; i < 5; ++i) {
    for (const char* id : {"cam1", "cam3"}) {
      ASSERT_TRUE(manager.storagesFor(id).empty());
      manager.warnNoStorage(id);
    }
  }
  EXPECT_EQ(warnings("cam1"), 1u) << log.text();
  EXPECT_EQ(warnings("cam3"), 1u) << log.text();
  // a comes back (b still away): cam1's outage ended, cam3's goes on.
  a.status = 200;
  manager.refreshStorages();
  ASSERT_FALSE(manager.everyStorageListed());
  manager.warnNoStorage("cam3");
  EXPECT_EQ(warnings("cam3"), 1u) << log.text();
  // A second outage of a: cam1 is warned of again.
  a.status = 500;
  manager.refreshStorages();
  manager.warnNoStorage("cam1");
  manager.warnNoStorage("cam1");
  EXPECT_EQ(warnings("cam1"), 2u) << log.text();
  // Every storage answers again, and cam9 (listed by none) has no storage: one Warning for it
  // now and one after the next outage, not one per request.
  a.status = 200;
  b.status = 200;
  manager.refreshStorages();
  manager.warnNoStorage("cam9");
  manager.warnNoStorage("cam9");
  EXPECT_EQ(warnings("cam9"), 1u) << log.text();
  b.status = 500;
  manager.refreshStorages();
  b.status = 200;
  manager.refreshStorages();
  manager.warnNoStorage("cam9");
  EXPECT_EQ(warnings("cam9"), 2u) << log.text();
}

// Two storages list a resource: the first serves it. A read it fails hands the resource to
// the other at once (no refresh needed), and only that one's notifications are relayed; the
// first one answering again takes nothing back. A storage that answers that it lacks what was
// asked (404) keeps the resource.
TEST(StorageManager, AFailedReadHandsTheResourceToTheNextStorageAtOnce) {
  Received received;
  FakeStorage a, b;
  a.setList(api::writeListAnswer({"cam1"}));
  b.setList(api::writeListAnswer({"cam1"}));
  StorageManager manager({a.address(), b.address()}, 0, nullptr, {}, false);
  manager.refreshStorages();
  auto readers = manager.storagesFor("cam1");
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ(readers[0]->address(), a.address());
  EXPECT_EQ(readers[1]->address(), b.address());
  manager.setNewEntryCallback(subscriber(received));
  ASSERT_TRUE(waitFor([&] { return a.clientCount() == 1 && b.clientCount() == 1; }, 5s));

  testsupport::LogCapture log;
  a.status = 500;
  EXPECT_FALSE(readers[0]->getInfo("{}"));
  manager.readFailed("cam1", *readers[0]);
  ASSERT_TRUE(manager.getStorageForResource("cam1"));
  EXPECT_EQ(manager.getStorageForResource("cam1")->address(), b.address());
  EXPECT_EQ(manager.storagesFor("cam1").back()->address(), a.address());  // asked last while it fails
  EXPECT_TRUE(log.contains("Storage " + a.address() + " does not answer: resource cam1 is read from " + b.address()))
      << log.text();
  a.sendLine(line("cam1", 8));
  b.sendLine(line("cam1", 508));
  ASSERT_TRUE(waitFor([&] { return received.count() == 1; }, 5s));
  EXPECT_EQ(received.take().front().second, 508u);

  a.status = 200;
  manager.refreshStorages();
  EXPECT_EQ(manager.getStorageForResource("cam1")->address(), b.address());
  b.status = 404;
  EXPECT_FALSE(manager.getStorageForResource("cam1")->getInfo("{}"));
  manager.readFailed("cam1", *manager.getStorageForResource("cam1"));
  EXPECT_EQ(manager.getStorageForResource("cam1")->address(), b.address());
}

// The failover step every read of a resource takes: storages in turn until one serves; one
// that answers without what was asked is no failure and keeps the resource, one that fails
// hands it on.
TEST(StorageManager, ReadsInTurnStopAtTheFirstThatServesAndHandOnOnlyWhatFailed) {
  using Read = StorageManager::Read;
  using Got = StorageManager::Got<std::string>;
  FakeStorage a, b;
  a.setList(api::writeListAnswer({"cam1"}));
  b.setList(api::writeListAnswer({"cam1"}));
  StorageManager manager({a.address(), b.address()}, 0, nullptr, {}, false);
  manager.refreshStorages();
  struct Case {
    const char* what;
    int statusA;
    int statusB;
    std::string answerA;  // what a storage that answers holds ("" = not what was asked)
    std::string answerB;
    bool served;
    bool answered;
    int asked;            // storages asked
    std::string serving;  // serves cam1 afterwards
  };
  const std::vector<Case> cases = {
      {"the first serves", 200, 200, "x", "y", true, true, 1, a.address()},
      {"the first lacks it, the next serves", 200, 200, "", "y", true, true, 2, a.address()},
      {"both lack it", 200, 200, "", "", false, true, 2, a.address()},
      {"the first fails, the next serves", 500, 200, "x", "y", true, true, 2, b.address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a.status = c.statusA;
    b.status = c.statusB;
    auto asked = std::make_shared<std::atomic<int>>(0);
    const std::string addressA = a.address();
    const auto turn = manager.readInTurn<std::string>(
        "cam1", manager.storagesFor("cam1"), [c, asked, addressA](storage::StorageReader& reader) {
          ++*asked;
          if (!reader.getInfo("{}")) return Got{Read::Failed, ""};
          const std::string& holds = reader.address() == addressA ? c.answerA : c.answerB;
          return Got{holds.empty() ? Read::Lacks : Read::Served, holds};
        });
    EXPECT_EQ(turn.served, c.served);
    EXPECT_EQ(turn.answered, c.answered);
    EXPECT_EQ(turn.value, c.served ? (c.answerA.empty() || c.statusA != 200 ? c.answerB : c.answerA) : "");
    EXPECT_EQ(*asked, c.asked);
    EXPECT_EQ(manager.getStorageForResource("cam1")->address(), c.serving);
  }
  // None answers: no answer at all.
  a.status = b.status = 500;
  const auto none = manager.readInTurn<std::string>("cam1", manager.storagesFor("cam1"), [](storage::StorageReader& reader) {
    return Got{reader.getInfo("{}") ? Read::Served : Read::Failed, ""};
  });
  EXPECT_FALSE(none.served);
  EXPECT_FALSE(none.answered);
}

// How long a player's read waits for a storage: the resource's bounded wait, or about the time
// the storage's answers take now and a margin, never past a request's time limit.
TEST(StorageManager, APlayersReadWaitsAboutAsLongAsTheStoragesAnswersTake) {
  struct Case {
    std::chrono::milliseconds answerTime, wait, patience;
  };
  const std::vector<Case> cases = {
      {0ms, 2000ms, 2000ms},       // nothing answered lately (or a hung storage that answered at once)
      {20ms, 1000ms, 1025ms},      // a storage that answers at once
      {700ms, 2000ms, 2000ms},     // slower, still well within the wait
      {1000ms, 2000ms, 2250ms},    // just over
      {3000ms, 2000ms, 4750ms},    // a storage 3 s late
      {8000ms, 2000ms, StorageManager::kLateReadLimit},  // never past a request's time limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.answerTime.count()) + " ms answers, wait " + std::to_string(c.wait.count()));
    EXPECT_EQ(StorageManager::patienceFor(c.answerTime, c.wait), c.patience);
  }
}

// A read of a segment the serving storage lacks goes on to a storage that answers slowly and
// holds it: served when its answer comes within the read's bounded wait, and when it comes
// later from a storage that answers late (its answers lately took over half that wait),
// which is then waited for up to its request's time limit; a storage that answered at once
// and turned hung holds the read for the bounded wait only, never for its time limit.
TEST(StorageManager, AReadInTurnWaitsForASlowStorageThatHoldsWhatNoFasterOneDoes) {
  using Read = StorageManager::Read;
  using Got = StorageManager::Got<std::string>;
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    int beforeMs;  // how late its answers came before the read
    int lateMs;    // how late it answers the read (-1: never, hung)
    bool served;
    std::chrono::milliseconds under;  // the read ends before this
  };
  // The bounded wait is 2 s; a request's time limit 4 s.
  const std::vector<Case> cases = {
      {"slow by less than the wait", 0, 1000, true, 2000ms},
      {"slow by more than the wait, after answers a little late", 1200, 3000, true, 4000ms},
      {"hung after answering at once", 0, -1, false, 3000ms},
      {"hung after answering a little late", 1200, -1, false, 5000ms},
  };
  storage::StorageLimits limits;
  limits.request = 4000ms;
  auto factory = [limits](const std::string& address) { return std::make_shared<storage::StorageReader>(address, limits); };
  auto read = [](storage::StorageReader& reader) {
    std::optional<std::string> answer = reader.getInfo("{}");
    if (!answer) return Got{Read::Failed, ""};
    return Got{answer->empty() ? Read::Lacks : Read::Served, *answer};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStorage a, s;
    a.setList(api::writeListAnswer({"cam1"}));
    s.setList(api::writeListAnswer({"cam1"}));
    a.setPathAnswer("/time", "");
    s.setPathAnswer("/time", "held");
    StorageManager manager({a.address(), s.address()}, 0, nullptr, factory, false);
    manager.refreshStorages();
    const auto readers = manager.storagesFor("cam1");
    ASSERT_EQ(readers.size(), 2u);
    ASSERT_EQ(readers.front()->address(), a.address());
    s.delayMs = c.beforeMs;
    ASSERT_TRUE(readers.back()->getInfo("{}"));  // how long its answers take, learnt
    if (c.lateMs < 0) {
      s.holdPosts("/time");
    } else {
      s.delayMs = c.lateMs;
    }
    const auto start = Clock::now();
    const auto turn = manager.readInTurn<std::string>("cam1", manager.storagesFor("cam1"), read);
    const auto took = Clock::now() - start;
    EXPECT_EQ(turn.served, c.served);
    EXPECT_TRUE(turn.answered) << "the first storage answered without it";
    EXPECT_EQ(turn.value, c.served ? "held" : "");
    EXPECT_LT(took, c.under);
    s.releasePosts();
  }
}

TEST(StorageManager, TheRefreshThreadFollowsAShorterPeriod) {
  FakeStorage a;
  StorageManager manager({a.address()}, 300, nullptr);
  ASSERT_TRUE(waitFor([&] { return a.listRequests == 1; }, 5s));
  manager.updateStorages({a.address()}, 1);
  EXPECT_TRUE(waitFor([&] { return a.listRequests >= 2; }, 5s));
}

// A resource no storage is known to hold, asked for or announced by a storage, makes the
// refresh thread look at once instead of at the end of its period; one id at most once a
// second.
TEST(StorageManager, AnUnknownResourceIsLookedForAtOnce) {
  Received received;
  FakeStorage a;
  a.setList(api::writeListAnswer({"cam1"}));
  StorageManager manager({a.address()}, 300, nullptr);
  manager.setNewEntryCallback(subscriber(received));
  ASSERT_TRUE(waitFor([&] { return a.listRequests == 1 && manager.getStorageForResource("cam1"); }, 5s));

  // Asked for.
  a.setList(api::writeListAnswer({"cam1", "cam2"}));
  manager.lookFor("cam2");
  manager.lookFor("cam2");  // within the second: no second look
  ASSERT_TRUE(waitFor([&] { return manager.getStorageForResource("cam2") != nullptr; }, 5s));
  EXPECT_EQ(a.listRequests.load(), 2);

  // Announced by the storage before any list named it: found, and relayed from then on.
  ASSERT_TRUE(waitFor([&] { return a.clientCount() >= 1; }, 5s));
  a.setList(api::writeListAnswer({"cam1", "cam2", "cam3"}));
  a.sendLine(line("cam3", 1));
  ASSERT_TRUE(waitFor([&] { return manager.getStorageForResource("cam3") != nullptr; }, 5s));
  EXPECT_EQ(a.listRequests.load(), 3);
  EXPECT_EQ(received.count(), 0u);
  ASSERT_TRUE(waitFor(
      [&] {
        a.sendLine(line("cam3", 2));
        return waitFor([&] { return received.count() > 0; }, 200ms);
      },
      5s));
  EXPECT_EQ(received.take().front().first, "cam3");
}

TEST(StorageManager, NotificationsAtAHighRateWhileAStorageFailsAndRecovers) {
  Received received;
  FakeStorage a, b;
  a.setList(api::writeListAnswer({"cam1"}));
  b.setList(api::writeListAnswer({"cam2"}));
  StorageManager manager({a.address(), b.address()}, 0, nullptr, {}, false);
  manager.setNewEntryCallback(subscriber(received));
  manager.refreshStorages();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (uint32_t i = 1; !stop; ++i) {
      a.sendLine(line("cam1", i));
      b.sendLine(line("cam2", i));
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::thread reader([&] {
    while (!stop) {
      auto r = manager.getStorageForResource("cam1");
      if (r) r->address();
    }
  });
  for (int round = 0; round < 40; ++round) {
    b.status = round % 2 ? 200 : 500;
    manager.refreshStorages();
    if (round % 10 == 0) manager.setNewEntryCallback(subscriber(received));
  }
  b.status = 200;
  manager.refreshStorages();
  stop = true;
  sender.join();
  reader.join();
  EXPECT_GT(received.count(), 0u);
  ASSERT_TRUE(manager.getStorageForResource("cam2"));
}

// A listener that is no HTTP server: it takes connections and, when `greeting` is not
// empty, sends it on each (a push port sends nothing, an SSH server its banner).
class NotHttp {
 public:
  explicit NotHttp(std::string greeting) : greeting_(std::move(greeting)) {
    server_.onNewConnection = [this](std::unique_ptr<TCPSocket> socket) {
      if (!greeting_.empty()) socket->Send(greeting_.data(), greeting_.size());
      std::lock_guard<std::mutex> lock(mutex_);
      kept_.push_back(std::move(socket));
    };
    ok_ = server_.Bind("127.0.0.1", 0) && server_.Listen();
  }
  ~NotHttp() {
    server_.Close();
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
  }
  bool ok() const { return ok_; }
  std::string address() { return "127.0.0.1:" + std::to_string(server_.LocalPort()); }

 private:
  std::string greeting_;
  TCPServer server_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<TCPSocket>> kept_;
  bool ok_ = false;
};

// An address where no storage answers is named at Error level with what answers there
// instead: nothing, something that is not HTTP, or an HTTP error.
TEST(StorageManager, AnAddressWithoutAStorageIsNamedWithWhatAnswersThere) {
  NotHttp pushPort(""), banner("SSH-2.0-OpenSSH_9.2\r\n");
  ASSERT_TRUE(pushPort.ok() && banner.ok());
  FakeStorage wrongPath;
  wrongPath.status = 404;
  const std::string nothing = "127.0.0.1:" + std::to_string(::testsupport::freeTcpPort());
  struct Row {
    std::string address;
    std::string said;
  };
  const Row rows[] = {
      {nothing, "nothing answers HTTP there: HTTP client: cannot connect to http://" + nothing + ": Connection refused"},
      {pushPort.address(), "no HTTP answer: the connection is taken but nothing comes back within 1 s"},
      {banner.address(), "no HTTP answer: what comes back is not HTTP"},
      {wrongPath.address(), "an HTTP error: GET /list is answered 404 Not Found"},
  };
  for (const Row& row : rows) {
    testsupport::LogCapture log;
    StorageManager manager({row.address}, 0, nullptr,
                           [](const std::string& address) {
                             storage::StorageLimits limits;
                             limits.connect = 1s;
                             limits.request = 1s;
                             return std::make_shared<storage::StorageReader>(address, limits);
                           },
                           false);
    manager.refreshStorages();
    const std::string expected = "Failed to load resources list from: " + row.address + ": " + row.said;
    const std::string text = log.text();
    const size_t at = text.find(expected);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.compare(text.rfind('\n', at) + 1, 3, "[E]"), 0) << text;
  }
}

// Readers whose "/list" waits up to a minute for an answer: far beyond every wait below.
StorageManager::ReaderFactory patientReaders() {
  return [](const std::string& address) {
    storage::StorageLimits limits;
    limits.request = 60s;
    return std::make_shared<storage::StorageReader>(address, limits);
  };
}

// A storage that takes the "/list" request and never answers, first in the list: the
// other's list counts as soon as it comes, a resource new on the other is found at once,
// and a reload that drops the silent storage does not wait for its read either.
TEST(StorageManager, AStorageThatNeverAnswersItsListHoldsUpNoOtherStorage) {
  FakeStorage b;
  b.setList(api::writeListAnswer({"cam1"}));
  std::unique_ptr<StorageManager> manager;
  // Declared after the manager, so gone before it: its connections close and the read
  // that waits on it ends.
  NotHttp silent("");
  ASSERT_TRUE(silent.ok());
  manager = std::make_unique<StorageManager>(std::list<std::string>{silent.address(), b.address()}, 300, nullptr,
                                             patientReaders());
  ASSERT_TRUE(waitFor([&] { return manager->getStorageForResource("cam1") != nullptr; }, 5s));
  EXPECT_EQ(manager->getStorageForResource("cam1")->address(), b.address());

  b.setList(api::writeListAnswer({"cam1", "cam2"}));
  manager->lookFor("cam2");
  ASSERT_TRUE(waitFor([&] { return manager->getStorageForResource("cam2") != nullptr; }, 5s));

  manager->updateStorages({b.address()}, 300);
  b.setList(api::writeListAnswer({"cam1", "cam2", "cam3"}));
  manager->lookFor("cam3");
  ASSERT_TRUE(waitFor([&] { return manager->getStorageForResource("cam3") != nullptr; }, 5s));
}

// The first storage's list comes after the second's: what the second lists is served from
// it at once, and stays there when the first storage's list comes (a player is not moved to
// another storage's media); a resource nobody asked for meanwhile is served by the first
// storage, and only the serving storage's notifications are relayed.
TEST(StorageManager, AnEarlierStorageWhoseListComesLateTakesNothingAlreadyServed) {
  Received received;
  FakeStorage a, b;
  a.holdList(true);
  a.setList(api::writeListAnswer({"cam1", "cam2", "cam3"}));
  b.setList(api::writeListAnswer({"cam1", "cam2"}));
  StorageManager manager({a.address(), b.address()}, 300, nullptr);
  manager.setNewEntryCallback(subscriber(received));
  ASSERT_TRUE(waitFor([&] { return manager.getStorageForResource("cam1") != nullptr; }, 5s));
  EXPECT_EQ(manager.getStorageForResource("cam1")->address(), b.address());
  EXPECT_FALSE(manager.getStorageForResource("cam3"));  // only the first storage has it

  a.holdList(false);
  ASSERT_TRUE(waitFor([&] { return manager.getStorageForResource("cam3") != nullptr; }, 5s));
  EXPECT_EQ(manager.getStorageForResource("cam3")->address(), a.address());
  auto readers = manager.storagesFor("cam1");
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ(readers[0]->address(), b.address());
  EXPECT_EQ(readers[1]->address(), a.address());
  EXPECT_EQ(manager.getStorageForResource("cam2")->address(), a.address());

  ASSERT_TRUE(waitFor([&] { return a.clientCount() == 1 && b.clientCount() == 1; }, 5s));
  a.sendLine(line("cam1", 9));   // cam1 is b's: dropped
  b.sendLine(line("cam2", 10));  // cam2 is a's: dropped
  b.sendLine(line("cam1", 11));
  a.sendLine(line("cam2", 12));
  ASSERT_TRUE(waitFor([&] { return received.count() == 2; }, 5s));
  auto got = received.take();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, unsigned>>{{"cam1", 11}, {"cam2", 12}}));
}

}  // namespace
}  // namespace edgecast
