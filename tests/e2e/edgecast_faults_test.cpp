// edgecast as a process while its peers fail: a storage that holds a preview's track guess,
// a cloud key service that accepts and never answers, a storage that never answers its
// list, a chunkvault restarted under a live
// feedtap source, a new source that must become playable without waiting for the
// storage refresh, and which resources are found as the storages list them across restarts
// of edgecast and of a storage.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "edgecast/tests/fake_storage.h"
#include "tests/e2e/road.h"
#include "tests/e2e/timed_request.h"
#include "tests/support/connect_burst.h"
#include "transport/api/list_answer.h"
#include "transport/api/storage_request.h"
#include "transport/api/time_answer.h"
#include "web/client.h"
#include "web/server.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kTime = 17000000000000ULL;  // 1/10000 s

std::string fixture(const std::string& name) { return readFile(fs::path(VEXA_FIXTURES_DIR) / "h264_high" / name); }

// A "/time" answer of `count` 6 s segments of track 1 from kTime.
std::string timeAnswer(int count) {
  api::TracksEntries entries;
  for (int i = 0; i < count; ++i) {
    api::TimeEntry e;
    e.trackId = 1;
    e.sequence = static_cast<uint32_t>(25 + i);
    e.syncTime = e.fragmentTime = kTime + static_cast<uint64_t>(i) * 60000;
    e.duration = 60000;
    e.dataSize = 100;
    e.initTime = kTime / 10000;
    entries[1].push_back(e);
  }
  return api::writeTracksAnswer(entries);
}

// `requests` (method, path) sent at once, each on a connection of its own, all driven from
// this one thread with poll(): hundreds of client threads would take, on a loaded or
// instrumented build, the time the test measures in edgecast. Each answer is read until the
// server closes the connection (the request asks it to) or its body is complete.
std::vector<Timed> sendTogether(int port, const std::vector<std::pair<std::string, std::string>>& requests) {
  struct Exchange {
    int fd = -1;
    std::string out;
    size_t sent = 0;
    std::string in;
    bool done = false;
  };
  std::vector<Timed> results(requests.size());
  std::vector<Exchange> exchanges(requests.size());
  const auto start = Clock::now();
  for (size_t i = 0; i < requests.size(); ++i) {
    Exchange& x = exchanges[i];
    x.out = requests[i].first + " " + requests[i].second + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    x.fd = testsupport::beginLoopbackConnect(port);
    if (x.fd < 0) {
      results[i].body = "cannot connect";
      x.done = true;
    }
  }
  // Whether the answer in `in` is whole: its head and as many body bytes as it announces.
  const auto whole = [](const std::string& in) {
    const size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    static const std::regex length(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+))");
    std::smatch m;
    const std::string headers = in.substr(0, head + 2);
    if (!std::regex_search(headers, m, length)) return false;
    return in.size() - (head + 4) >= std::stoull(m[1].str());
  };
  const auto finish = [&](size_t i) {
    Exchange& x = exchanges[i];
    Timed& t = results[i];
    t.took = Clock::now() - start;
    const size_t head = x.in.find("\r\n\r\n");
    if (x.in.rfind("HTTP/1.1 ", 0) == 0 && x.in.size() >= 12) t.status = std::atoi(x.in.substr(9, 3).c_str());
    t.body = head == std::string::npos ? x.in : x.in.substr(head + 4);
    ::close(x.fd);
    x.fd = -1;
    x.done = true;
  };
  const auto limit = start + std::chrono::seconds(60);
  for (;;) {
    std::vector<pollfd> polled;
    std::vector<size_t> which;
    for (size_t i = 0; i < exchanges.size(); ++i) {
      const Exchange& x = exchanges[i];
      if (x.done) continue;
      polled.push_back(pollfd{x.fd, static_cast<short>(x.sent < x.out.size() ? POLLOUT : POLLIN), 0});
      which.push_back(i);
    }
    if (polled.empty() || Clock::now() >= limit) break;
    ::poll(polled.data(), polled.size(), 100);
    for (size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      Exchange& x = exchanges[which[k]];
      if (x.sent < x.out.size()) {
        const ssize_t n = ::send(x.fd, x.out.data() + x.sent, x.out.size() - x.sent, MSG_NOSIGNAL);
        if (n > 0) {
          x.sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          results[which[k]].body = std::string("send: ") + std::strerror(errno);
          finish(which[k]);
        }
        continue;
      }
      char buffer[16384];
      const ssize_t n = ::recv(x.fd, buffer, sizeof buffer, 0);
      if (n > 0) x.in.append(buffer, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || whole(x.in)) finish(which[k]);
    }
  }
  for (size_t i = 0; i < exchanges.size(); ++i) {
    if (exchanges[i].done) continue;
    results[i].took = Clock::now() - start;
    results[i].body = "no answer within 60 s";
    ::close(exchanges[i].fd);
  }
  return results;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// edgecast in front of storages inside the test.
// A storage server inside the test that takes the requests of one route (or of several) and
// never answers them (it keeps them until it stops); with `list`, "/list" answers that list
// at once (and counts the lists it gave).
class SilentStorage {
 public:
  SilentStorage(const char* method, const char* path, std::optional<std::vector<std::string>> list = std::nullopt)
      : SilentStorage(std::vector<std::pair<const char*, const char*>>{{method, path}}, std::move(list)) {}
  SilentStorage(const std::vector<std::pair<const char*, const char*>>& routes,
                std::optional<std::vector<std::string>> list)
      : server(options()) {
    web::RouteOptions quick;
    quick.onIoThread = true;
    if (list) {
      server.route("GET", "/list", [this, answer = api::writeListAnswer(*list)](const web::ResponsePtr& res,
                                                                                  const web::RequestPtr&) {
        ++listsGiven;
        res->write(200, answer);
      }, quick);
    }
    for (const auto& [method, path] : routes) {
      server.route(method, path, [this](const web::ResponsePtr& res, const web::RequestPtr&) {
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(res);
      }, quick);
    }
    server.listen();
    thread = std::thread([this] { server.start(); });
  }
  ~SilentStorage() {
    server.stop();
    thread.join();
  }
  SilentStorage(const SilentStorage&) = delete;
  SilentStorage& operator=(const SilentStorage&) = delete;

  std::string address() { return "127.0.0.1:" + std::to_string(server.port()); }
  // How many requests it holds.
  size_t heldCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  }

 private:
  static web::ServerOptions options() {
    web::ServerOptions o;
    o.address = "127.0.0.1";
    return o;
  }
  std::mutex mutex;
  std::vector<web::ResponsePtr> held;

 public:
  std::atomic<int> listsGiven{0};

 private:
  web::Server server;
  std::thread thread;
};

class EdgecastFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    program = programPath("edgecast");
    if (program.empty()) GTEST_SKIP() << "the edgecast program is not built";
    fs::create_directories(dir.path() / "logs");
  }

  // `storages`: addresses; `extra`: further top-level members, each with a leading comma.
  bool startEdge(const std::vector<std::string>& storages, const std::string& resources, const std::string& extra = "") {
    std::string list;
    for (const auto& s : storages) list += std::string(list.empty() ? "" : ",") + "\"" + s + "\"";
    auto write = [&] {
      port = freeTcpPort();
      writeFile(dir.file("edgecast.json"), R"({"http_port":)" + std::to_string(port) + R"(,"storages":[)" + list +
                                               R"(],"log_folder":")" + dir.file("logs") + R"(","resources":)" +
                                               resources + extra + "}");
    };
    write();
    edge = startEdgecast(dir, program, write);
    return edge->running() && edgecastLog(dir).find("Listening on port") != std::string::npos;
  }

  TempDir dir;
  std::string program;
  int port = 0;
  std::unique_ptr<Process> edge;
};

// While a preview's track guess waits on a storage that answers "/mediainfo" after 8 s,
// requests on new connections (OPTIONS and a live playlist of another resource) are
// answered at once: the guess holds no HTTP I/O thread.
TEST_F(EdgecastFaults, APreviewGuessWaitingOnItsStorageHoldsUpNoOtherRequest) {
  edgecast::testsupport::FakeStorage fast, slow;
  fast.setList(api::writeListAnswer({"cam1"}));
  fast.setResponder([](const std::string&, const std::string&) { return std::make_pair(200, timeAnswer(4)); });
  slow.setList(api::writeListAnswer({"cam2"}));
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  slow.setResponder([held](const std::string& path, const std::string&) {
    if (path == "/mediainfo") held.wait_for(std::chrono::seconds(8));
    return std::make_pair(200, std::string());
  });
  ASSERT_TRUE(startEdge({fast.address(), slow.address()}, R"([{"id":"cam2","segment_count":4}])"))
      << edgecastLog(dir);
  const std::string live = "/cam1/tracks-v1/index.m3u8";
  ASSERT_TRUE(waitUntil([&] { return timedRequest(port, "GET", live).status == 200; }, 20s)) << edgecastLog(dir);
  // The slow storage's list is read too (cam2's playlist asks it for segments): a preview
  // asked before would find no storage for cam2 and not wait at all.
  ASSERT_TRUE(waitUntil(
      [&] {
        timedRequest(port, "GET", "/cam2/tracks-v1/index.m3u8");
        return !slow.postsTo("/time").empty();
      },
      20s))
      << edgecastLog(dir);

  auto preview = std::async(std::launch::async, [&] { return timedRequest(port, "GET", "/cam2/preview.jpg"); });
  ASSERT_TRUE(waitUntil([&] { return slow.postsTo("/mediainfo").size() == 1; }, 20s)) << edgecastLog(dir);

  std::vector<std::pair<std::string, std::string>> requests;
  for (int i = 0; i < 32; ++i) requests.emplace_back(i % 2 ? "OPTIONS" : "GET", live);
  const std::vector<Timed> answers = sendTogether(port, requests);
  Clock::duration longest{};
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200) << requests[i].first << " " << answers[i].body;
    longest = std::max(longest, answers[i].took);
  }
  EXPECT_LT(longest, scaled(1s)) << "the longest answer took " << seconds(longest) << " s";
  // They were answered while the guess still waited.
  EXPECT_EQ(preview.wait_for(0s), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(preview.wait_for(30s), std::future_status::ready);
  const Timed guessed = preview.get();
  EXPECT_EQ(guessed.status, 400) << guessed.body;
  EXPECT_EQ(guessed.body, "Can't guess track for preview\n");
  // The failed guess is remembered: the next preview is refused without asking again.
  EXPECT_EQ(timedRequest(port, "GET", "/cam2/preview.jpg").status, 400);
  EXPECT_EQ(slow.postsTo("/mediainfo").size(), 1u);
}

// 16 'cenc' segment requests of one resource against a cloud key service that accepts and
// never answers: they share one exchange and are all answered within its time limit (10 s)
// plus 2 s, and a clear resource's live playlist is answered at once meanwhile.
TEST_F(EdgecastFaults, ASilentKeyServiceHoldsUpOnlyTheRequestsThatNeedItsKeys) {
  const int silentPort = freeTcpPort();
  PortHolder silent(silentPort);
  ASSERT_TRUE(silent.listening());
  edgecast::testsupport::FakeStorage storage;
  storage.setList(api::writeListAnswer({"clear", "enc"}));
  storage.setResponder([](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
    if (path == "/time") return {200, timeAnswer(4)};
    auto request = api::readStorageRequest(body);
    if (!request.value || request.value->track_id != 1) return {200, ""};
    return {200, request.value->round_count ? fixture("init.mp4") + fixture("seg-1.m4s") : fixture("init.mp4")};
  });
  ASSERT_TRUE(startEdge({storage.address()},
                        R"([{"id":"clear","segment_count":4},
                            {"id":"enc","segment_count":4,"encrypt":true,"encrypt_cenc":true}])",
                        R"(,"wv_server":"127.0.0.1:)" + std::to_string(silentPort) +
                            R"(","wv_provider":"vexa","wv_key":")" + std::string(64, '7') + R"(","wv_iv":")" +
                            std::string(32, '9') + "\""))
      << edgecastLog(dir);
  const std::string clear = "/clear/tracks-v1/index.m3u8";
  ASSERT_TRUE(waitUntil([&] { return timedRequest(port, "GET", clear).status == 200; }, 20s)) << edgecastLog(dir);

  const std::string segment = "/enc/tracks-v1/time-" + std::to_string(kTime) + ".cenc.mp4";
  auto protectedAnswers = std::async(std::launch::async, [&] {
    return sendTogether(port, std::vector<std::pair<std::string, std::string>>(16, {"GET", segment}));
  });
  // The clear playlist, asked again and again while the protected requests wait.
  std::vector<Timed> clearAnswers;
  do {
    clearAnswers.push_back(timedRequest(port, "GET", clear));
  } while (protectedAnswers.wait_for(200ms) == std::future_status::timeout && clearAnswers.size() < 300);
  ASSERT_EQ(protectedAnswers.wait_for(60s), std::future_status::ready);
  const std::vector<Timed> answers = protectedAnswers.get();

  Clock::duration longest{};
  for (const Timed& a : answers) {
    EXPECT_EQ(a.status, 500) << a.body;
    longest = std::max(longest, a.took);
  }
  EXPECT_LE(longest, 10s + scaled(2s)) << "the longest 'cenc' answer took " << seconds(longest) << " s";
  // The clear playlist went on being answered while the protected requests waited: at least
  // five times, most of them at once, and none as long as the key service may take. (One
  // answer may be slow on a loaded machine; a playlist held by the exchange would make them
  // all wait for it, and few would come back before it ended.)
  std::vector<Clock::duration> clearTimes;
  for (const Timed& a : clearAnswers) {
    EXPECT_EQ(a.status, 200) << a.body;
    clearTimes.push_back(a.took);
  }
  ASSERT_GE(clearAnswers.size(), 5u);
  std::sort(clearTimes.begin(), clearTimes.end());
  const Clock::duration medianClear = clearTimes[clearTimes.size() / 2];
  EXPECT_LT(medianClear, scaled(1s)) << "the median clear answer took " << seconds(medianClear) << " s";
  EXPECT_LT(clearTimes.back(), 10s) << "the longest clear answer took " << seconds(clearTimes.back()) << " s";
  const std::string log = edgecastLog(dir);
  EXPECT_EQ(countOf(log, "HTTPS Client exception on WV cloud request"), 1u) << log;
}

// A storage that answers its list but keeps every "/time" request without an answer, asked
// for 250 segments at once: it holds only a few worker-pool threads, so the segments of a
// resource on a healthy storage are answered at their usual pace meanwhile, and the players
// of the silent storage get a storage error, most of them at once.
TEST_F(EdgecastFaults, AStorageThatNeverAnswersHoldsUpOnlyItsOwnPlayers) {
  edgecast::testsupport::FakeStorage healthy;
  healthy.setList(api::writeListAnswer({"cam1"}));
  healthy.setResponder([](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
    if (path == "/time") return {200, timeAnswer(4)};
    auto request = api::readStorageRequest(body);
    if (!request.value || request.value->track_id != 1) return {200, ""};
    return {200, request.value->round_count ? fixture("init.mp4") + fixture("seg-1.m4s") : fixture("init.mp4")};
  });

  SilentStorage silent("POST", "/time", std::vector<std::string>{"stuck"});

  ASSERT_TRUE(startEdge({healthy.address(), silent.address()},
                        R"([{"id":"cam1","segment_count":4},{"id":"stuck","segment_count":4}])"))
      << edgecastLog(dir);
  // Each request its own segment time, so that none joins another's storage request.
  auto segment = [](const std::string& rid, uint64_t n) {
    return "/" + rid + "/tracks-v1/time-" + std::to_string(kTime + n) + ".mp4";
  };
  uint64_t next = 0;
  ASSERT_TRUE(waitUntil([&] { return timedRequest(port, "GET", segment("cam1", next++)).status == 200; }, 20s))
      << edgecastLog(dir);

  std::vector<std::pair<std::string, std::string>> stuck;
  for (uint64_t i = 0; i < 250; ++i) stuck.emplace_back("GET", segment("stuck", i));
  auto stuckAnswers = std::async(std::launch::async, [&] { return sendTogether(port, stuck); });
  ASSERT_TRUE(waitUntil([&] { return silent.heldCount() >= 10; }, 20s)) << edgecastLog(dir);

  // The healthy resource's segments, asked one after another while the silent storage's
  // players wait.
  std::vector<Timed> healthyAnswers;
  do {
    healthyAnswers.push_back(timedRequest(port, "GET", segment("cam1", next++)));
  } while (stuckAnswers.wait_for(100ms) == std::future_status::timeout && healthyAnswers.size() < 400);
  ASSERT_EQ(stuckAnswers.wait_for(60s), std::future_status::ready);
  const std::vector<Timed> answers = stuckAnswers.get();

  Clock::duration longest{};
  for (const Timed& a : healthyAnswers) {
    EXPECT_EQ(a.status, 200) << a.body;
    longest = std::max(longest, a.took);
  }
  // Usually a few milliseconds; waiting behind the silent storage took 10 s and more (its
  // time limit). Stretched in a sanitizer build, the bound stays below that limit.
  EXPECT_LT(longest, scaled(3s)) << "the longest healthy answer took " << seconds(longest) << " s";
  EXPECT_GE(healthyAnswers.size(), 5u);
  size_t atOnce = 0;
  const Clock::duration unheld = std::min<Clock::duration>(scaled(5s), 9s);
  std::vector<double> took;
  for (const Timed& a : answers) {
    EXPECT_EQ(a.status, 503) << a.body;
    if (a.took < unheld) ++atOnce;
    took.push_back(seconds(a.took));
  }
  std::sort(took.begin(), took.end());
  std::ostringstream spread;
  for (size_t i = 0; i < took.size(); i += 10) spread << " " << took[i];
  // All but the few the silent storage held were answered without waiting for its time limit.
  EXPECT_GE(atOnce, 200u) << silent.heldCount() << " held by the storage; every tenth answer time (s):" << spread.str();
  EXPECT_LE(silent.heldCount(), 50u);
  const std::string log = edgecastLog(dir);
  EXPECT_NE(log.find("does not answer: "), std::string::npos) << log;
}

// A standby storage that lists the resources and takes every other request without ever
// answering, beside the healthy storage that serves them: the live playlists of resources
// new to edgecast (whose stored time line it learns before their first window) are each
// answered within a couple of seconds, again and again while the lists are read every
// second, before and after the standby's requests time out. Waiting for the standby's time
// limit (10 s) for each request of that learning took 20 s per resource.
TEST_F(EdgecastFaults, AListingStorageThatNeverAnswersHoldsUpNoLivePlaylist) {
  edgecast::testsupport::FakeStorage healthy;
  const std::vector<std::string> rids{"cam1", "cam2", "cam3"};
  healthy.setList(api::writeListAnswer(rids));
  healthy.setResponder([](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
    if (path == "/time") return {200, timeAnswer(4)};
    if (path == "/mediainfo") return {200, ""};
    auto request = api::readStorageRequest(body);
    if (!request.value || request.value->track_id != 1) return {200, ""};
    return {200, request.value->round_count ? fixture("init.mp4") + fixture("seg-1.m4s") : fixture("init.mp4")};
  });
  SilentStorage standby({{"POST", "/time"}, {"POST", "/mediainfo"}, {"POST", "/data"}}, rids);

  ASSERT_TRUE(startEdge({healthy.address(), standby.address()}, "[]", R"(,"storage_refresh_period":1)"))
      << edgecastLog(dir);
  // Both lists counted: a second round of lists has been read.
  ASSERT_TRUE(waitUntil([&] { return standby.listsGiven >= 2 && healthy.listRequests >= 2; }, 20s))
      << edgecastLog(dir);

  const Clock::duration bound = std::min<Clock::duration>(scaled(2s), 9s);
  std::vector<std::string> slow;
  size_t asked = 0;
  const auto round = [&] {
    for (const auto& rid : rids) {
      for (const char* form : {"/tracks-v1/index.m3u8", "/tracks-v1/index.fmp4.m3u8"}) {
        const std::string path = "/" + rid + form;
        const Timed t = timedRequest(port, "GET", path);
        ++asked;
        EXPECT_EQ(t.status, 200) << path << ": " << t.body;
        if (t.took >= bound) slow.push_back(path + " after " + std::to_string(seconds(t.took)) + " s");
      }
    }
  };
  // Until the standby's first requests have timed out, and two rounds after.
  const auto timedOut = [&] { return edgecastLog(dir).find("HTTP Client exception on") != std::string::npos; };
  const auto start = Clock::now();
  while (!timedOut() && Clock::now() - start < 60s) round();
  ASSERT_TRUE(timedOut()) << edgecastLog(dir);
  round();
  round();
  EXPECT_TRUE(slow.empty()) << slow.size() << " of " << asked << " playlists slow, the first: " << slow.front();
  // The standby was asked for its time line: it was not merely left out.
  EXPECT_GT(standby.heldCount(), 0u);
}

// A storage that takes the "/list" request and never answers, first in "storages", run
// against the same edgecast without it: the healthy storage's resource is answered within
// a second of edgecast listening (it waited for the silent storage's 10 s time limit), and a
// resource new on the healthy storage is found as fast as without the silent one (it waited
// for the next round of lists, each held up by the silent storage).
TEST_F(EdgecastFaults, AStorageThatNeverAnswersItsListHoldsUpNoOtherStorage) {
  edgecast::testsupport::FakeStorage healthy;
  healthy.setResponder([](const std::string& path, const std::string&) -> std::pair<int, std::string> {
    if (path == "/time") return {200, timeAnswer(4)};
    return {200, ""};
  });

  SilentStorage silent("GET", "/list");
  const std::string silentAddress = silent.address();

  struct Run {
    Clock::duration served{};  // from edgecast listening to the first 200 of cam1
    Clock::duration found{};   // from a new resource's listing to its first 200
  };
  const auto playlist = [](const std::string& rid) { return "/" + rid + "/tracks-v1/index.m3u8"; };
  const auto measure = [&](const std::vector<std::string>& storages, const std::string& fresh, Run& run) {
    healthy.setList(api::writeListAnswer({"cam1"}));
    fs::remove(dir.file("logs/edgecast.log"));
    if (!startEdge(storages, "[]")) return false;
    const auto listening = Clock::now();
    if (!waitUntil([&] { return timedRequest(port, "GET", playlist("cam1")).status == 200; }, 30s, 20ms)) return false;
    run.served = Clock::now() - listening;
    healthy.setList(api::writeListAnswer({"cam1", fresh}));
    const auto listed = Clock::now();
    if (!waitUntil([&] { return timedRequest(port, "GET", playlist(fresh)).status == 200; }, 30s, 20ms)) return false;
    run.found = Clock::now() - listed;
    return true;
  };

  Run alone, withSilent;
  ASSERT_TRUE(measure({healthy.address()}, "cam2", alone)) << edgecastLog(dir);
  edge.reset();
  ASSERT_TRUE(measure({silentAddress, healthy.address()}, "cam3", withSilent)) << edgecastLog(dir);
  // The silent storage was asked (on a loaded machine its request may reach it after the
  // rest is done).
  ASSERT_TRUE(waitUntil([&] { return silent.heldCount() > 0; }, 20s))
      << "edgecast never asked the silent storage for its list";
  EXPECT_LT(withSilent.served, scaled(1s)) << "the healthy storage's resource was answered after "
                                           << seconds(withSilent.served) << " s (" << seconds(alone.served)
                                           << " s without the silent storage)";
  // A few milliseconds alone; waiting behind the silent storage took 7 s and more.
  EXPECT_LT(withSilent.found, alone.found + scaled(1s))
      << "the new resource was found after " << seconds(withSilent.found) << " s, "
      << seconds(alone.found) << " s without the silent storage";
  EXPECT_LT(withSilent.found, std::min<Clock::duration>(scaled(2s), 5s));
}

// The start time (1/10000 s) of a playlist's newest segment; 0 without one.
uint64_t newestSegmentIn(const std::string& playlist) {
  static const std::regex name(R"(time-(\d+)\.ts)");
  uint64_t newest = 0;
  for (auto it = std::sregex_iterator(playlist.begin(), playlist.end(), name); it != std::sregex_iterator(); ++it)
    newest = std::max<uint64_t>(newest, std::stoull((*it)[1].str()));
  return newest;
}

// The whole road on loopback with a live feedtap source.
class EdgecastFaultsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
    ASSERT_EQ(missingTools({"ffmpeg"}), "");
  }

  std::unique_ptr<Process> encoder(const std::string& target, int seconds) {
    return std::make_unique<Process>(liveStreamCommand({target}, seconds), dir.file("encoder.log"));
  }

  static uint64_t newestSegment(const std::string& playlist) { return newestSegmentIn(playlist); }

  TempDir dir;
  Road road{dir};
};

// The media sequence of a playlist; -1 without one.
long long mediaSequence(const std::string& playlist) {
  static const std::regex tag(R"(#EXT-X-MEDIA-SEQUENCE:(\d+))");
  std::smatch m;
  return std::regex_search(playlist, m, tag) ? std::stoll(m[1].str()) : -1;
}

// What one poll a second of a live playlist saw while a storage was away.
struct Polls {
  int polls = 0, answered = 0;
  long long lastSequence = -1;
  std::vector<std::string> wentBack;  // what each poll that went back saw
  uint64_t newest = 0;
  std::optional<Clock::duration> advanced;  // when the newest segment first moved on

  void poll(const HttpAnswer& a, uint64_t before, Clock::time_point since) {
    ++polls;
    if (a.status != 200) return;
    const uint64_t segment = newestSegmentIn(a.body);
    if (segment == 0) return;
    ++answered;
    const long long sequence = mediaSequence(a.body);
    if (sequence < lastSequence || segment < newest)
      wentBack.push_back(std::to_string(sequence) + " after " + std::to_string(lastSequence));
    lastSequence = std::max(lastSequence, sequence);
    newest = std::max(newest, segment);
    if (!advanced && segment > before) advanced = Clock::now() - since;
  }
};

// chunkvault stops for 12 s under a live source, with 2 s segments, then 1 s segments: the
// live playlist built before is answered again meanwhile (at least 90 % of polls once a
// second answer 200), with one Warning, ffmpeg playing it live goes on playing, and the
// playlist moves on again within three target durations of the restart.
TEST_F(EdgecastFaultsRoad, AStorageRestartKeepsLivePlaybackGoing) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4},{"id":"cam2","segment_count":4}])")) << road.logs();
  for (const auto& [id, target] : std::vector<std::pair<std::string, int>>{{"cam1", 2}, {"cam2", 1}}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(road.startFeedtap(id, target)) << road.logs();
    auto source = encoder(road.udpTarget(), 120);
    const std::string live = "/" + id + "/tracks-t0/index.m3u8";
    HttpAnswer playlist;
    ASSERT_TRUE(waitUntil([&] { return newestSegment((playlist = road.get(live)).body) != 0; }, 60s))
        << playlist.status << playlist.body << road.logs();
    LivePlayer player(dir, "player-" + id, road.url(live));
    ASSERT_TRUE(waitUntil([&] { return player.played() >= target; }, 30s)) << player.process().log();
    const uint64_t before = newestSegment(road.get(live).body);

    ASSERT_TRUE(road.stopVault()) << road.vaultLog();
    const auto down = Clock::now();
    int polls = 0, answered = 0;
    for (auto next = down; Clock::now() - down < 12s; next += 1s) {
      std::this_thread::sleep_until(next);  // the poll's own pace, once a second
      const HttpAnswer a = road.get(live);
      ++polls;
      if (a.status == 200 && newestSegment(a.body) != 0) ++answered;
    }
    EXPECT_GE(answered * 10, polls * 9) << answered << " of " << polls << " polls answered\n" << road.edgeLog();
    const double playedInOutage = player.played();

    ASSERT_TRUE(road.restartVault()) << road.vaultLog();
    const auto back = Clock::now();
    uint64_t after = 0;
    EXPECT_TRUE(waitUntil([&] { return (after = newestSegment(road.get(live).body)) > before; }, 60s)) << road.logs();
    // Three target durations, as a player waits for a live playlist to move, and a few
    // seconds more for feedtap's reconnection on a loaded machine (it took 3.5 s for 1 s
    // segments beside four busy loops): still well below the 30 s storage refresh that would
    // otherwise bring the new entries.
    EXPECT_LE(Clock::now() - back, scaled(std::chrono::seconds(3 * target)) + 5s)
        << "moved on after " << seconds(Clock::now() - back) << " s";
    // The player is still there and plays what came after the outage.
    EXPECT_TRUE(waitUntil([&] { return player.played() >= playedInOutage + 3 * target; }, 30s))
        << player.played() << " s played, " << playedInOutage << " s when the storage came back\n"
        << player.process().log();
    EXPECT_TRUE(player.process().running()) << player.process().log();
  }
  EXPECT_EQ(countOf(road.edgeLog(), "the live playlist built before is answered again"), 2u) << road.edgeLog();
}

// Two chunkvaults hold the same live stream, each fed by a feedtap of its own from one
// source, behind one edgecast with the default storage refresh period. The storage serving
// the stream is killed for 30 s and started again: the live playlist answers at least 90 %
// of polls once a second, moves on within three target durations of the kill, its media
// sequence and newest segment never go back (also once the killed storage is back in the
// lists), and ffmpeg playing it live goes on playing.
TEST(EdgecastTwoStorages, TheServingStorageDiesAndPlayersDoNotNotice) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg", "curl"}), "");
  constexpr int kTarget = 2;
  TempDir dir, dirA, dirB;
  Road a(dirA), b(dirB);
  ASSERT_TRUE(a.startVault()) << a.vaultLog();
  ASSERT_TRUE(b.startVault()) << b.vaultLog();
  ASSERT_TRUE(a.startFeedtap("cam1", kTarget)) << a.logs();
  ASSERT_TRUE(b.startFeedtap("cam1", kTarget)) << b.logs();
  fs::create_directories(dir.path() / "logs");
  int edgePort = 0;
  auto writeEdge = [&] {
    edgePort = freeTcpPort();
    writeFile(dir.file("edgecast.json"),
              R"({"http_port":)" + std::to_string(edgePort) + R"(,"storages":["127.0.0.1:)" +
                  std::to_string(a.vaultHttp) + R"(","127.0.0.1:)" + std::to_string(b.vaultHttp) +
                  R"("],"log_folder":")" + dir.file("logs") + R"(","resources":[{"id":"cam1","segment_count":4}]})");
  };
  writeEdge();
  auto edge = startEdgecast(dir, programPath("edgecast"), writeEdge);
  auto source = std::make_unique<Process>(liveStreamCommand({a.udpTarget(), b.udpTarget()}, 150),
                                          dir.file("encoder.log"));
  const std::string live = "/cam1/tracks-t0/index.m3u8";
  auto get = [&] { return curlRequest(dir, edgePort, "GET", live); };
  auto logs = [&] { return a.logs() + b.logs() + "--- edgecast (a, b)\n" + edgecastLog(dir); };
  ASSERT_TRUE(waitUntil([&] { return a.listed("cam1") && b.listed("cam1") && newestSegmentIn(get().body) != 0; }, 60s))
      << logs();
  LivePlayer player(dir, "player", "http://127.0.0.1:" + std::to_string(edgePort) + live);
  ASSERT_TRUE(waitUntil([&] { return player.played() >= 2 * kTarget; }, 30s)) << player.process().log();

  const uint64_t before = newestSegmentIn(get().body);
  ASSERT_TRUE(a.killVault()) << a.vaultLog();
  const auto killed = Clock::now();
  Polls polls;
  for (auto next = killed; Clock::now() - killed < 30s; next += 1s) {
    std::this_thread::sleep_until(next);  // the poll's own pace, once a second
    polls.poll(get(), before, killed);
  }
  ASSERT_TRUE(a.restartVault()) << a.vaultLog();
  const double playedWhileKilled = player.played();
  // Past the next refresh of the storage lists, which finds the killed storage again.
  const auto back = Clock::now();
  for (auto next = back; Clock::now() - back < 35s; next += 1s) {
    std::this_thread::sleep_until(next);
    polls.poll(get(), before, killed);
  }
  EXPECT_GE(polls.answered * 10, polls.polls * 9) << polls.answered << " of " << polls.polls << " polls answered\n"
                                                 << logs();
  ASSERT_TRUE(polls.advanced) << logs();
  EXPECT_LE(*polls.advanced, std::chrono::seconds(3 * kTarget))
      << "moved on " << seconds(*polls.advanced) << " s after the kill\n" << logs();
  EXPECT_TRUE(polls.wentBack.empty()) << polls.wentBack.front() << "\n" << logs();
  EXPECT_GE(player.played(), playedWhileKilled + 20) << player.process().log();
  EXPECT_TRUE(player.process().running()) << player.process().log();
}

// Two chunkvaults fed from one source by a feedtap each, behind one edgecast; the feedtap of
// the storage that serves the stream stops (that storage still answers, with a window that no
// longer moves). The live playlist follows the other storage: its newest segment moves on
// again, its media sequence never goes back, and ffmpeg playing it live goes on playing.
TEST(EdgecastTwoStorages, TheLivePlaylistFollowsTheStorageWhoseFeedGoesOn) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg", "curl"}), "");
  constexpr int kTarget = 1;
  TempDir dirA, dirB;
  Road a(dirA), b(dirB);
  ASSERT_TRUE(a.startVault()) << a.vaultLog();
  ASSERT_TRUE(b.startVault()) << b.vaultLog();
  ASSERT_TRUE(a.startFeedtap("cam1", kTarget)) << a.logs();
  ASSERT_TRUE(b.startFeedtap("cam1", kTarget)) << b.logs();
  Process source(liveStreamCommand({a.udpTarget(), b.udpTarget()}, 150), dirA.file("encoder.log"));
  const std::string live = "/cam1/tracks-t0/index.m3u8";
  auto logs = [&] { return a.logs() + "--- b\n" + b.logs(); };
  // edgecast starts once both storages list the resource, so that the first in its list (a)
  // serves it. Started before, it may learn of the resource from b's first new-entry line
  // while a lists nothing yet, and b would serve it for as long as it answers.
  ASSERT_TRUE(waitUntil([&] { return a.listed("cam1") && b.listed("cam1"); }, 60s)) << logs();
  a.moreStorages = {b.vaultHttp};
  a.refreshPeriod = 30;
  ASSERT_TRUE(a.startEdge(R"([{"id":"cam1","segment_count":4}])")) << a.logs();
  ASSERT_TRUE(waitUntil([&] { return newestSegmentIn(a.get(live).body) != 0; }, 60s)) << logs();
  LivePlayer player(dirA, "player", a.url(live));
  ASSERT_TRUE(waitUntil([&] { return player.played() >= 2 * kTarget; }, 30s)) << player.process().log();

  // A second edgecast reading a alone shows where a's feed stopped.
  TempDir dirOnlyA;
  Road onlyA(dirOnlyA);
  onlyA.vaultHttp = a.vaultHttp;
  ASSERT_TRUE(onlyA.startEdge(R"([{"id":"cam1","segment_count":4}])")) << onlyA.edgeLog();

  ASSERT_TRUE(a.stopFeedtap()) << a.feedtapLog();
  const auto stopped = Clock::now();
  const double playedAtStop = player.played();
  Polls polls;
  uint64_t newestOfA = 0, newest = 0;
  auto aMoved = Clock::now();
  // Once a second until a's window has stood still for a while and the playlist has gone
  // past it (or the bound).
  for (auto next = stopped; Clock::now() - stopped < 45s; next += 1s) {
    std::this_thread::sleep_until(next);  // the poll's own pace, once a second
    const HttpAnswer answer = a.get(live);
    polls.poll(answer, 0, stopped);
    newest = std::max(newest, newestSegmentIn(answer.body));
    if (const uint64_t ofA = newestSegmentIn(onlyA.get(live).body); ofA > newestOfA) {
      newestOfA = ofA;
      aMoved = Clock::now();
    }
    if (Clock::now() - aMoved > 5s && newest > newestOfA + 2 * 10000 * kTarget) break;
  }
  ASSERT_GT(Clock::now() - aMoved, 5s) << "a's window went on moving\n" << logs();
  EXPECT_GT(newest, newestOfA + 2 * 10000 * kTarget) << "the live playlist stayed at a's newest segment " << newestOfA
                                                     << "\n" << logs();
  EXPECT_TRUE(polls.wentBack.empty()) << polls.wentBack.front() << "\n" << logs();
  EXPECT_GE(polls.answered * 10, polls.polls * 9) << polls.answered << " of " << polls.polls << " polls answered\n"
                                                 << logs();
  EXPECT_NE(a.edgeLog().find("has no new media for resource cam1"), std::string::npos) << a.edgeLog();
  EXPECT_TRUE(waitUntil([&] { return player.played() >= playedAtStop + 5 * kTarget; }, 30s))
      << player.played() << " s played, " << playedAtStop << " s when the feed stopped\n"
      << player.process().log();
  EXPECT_TRUE(player.process().running()) << player.process().log();
}

// A source that no storage held when edgecast started, with the default storage refresh
// period: its live playlist answers with a segment within three target durations of the
// storage's first new-entry line for it.
TEST_F(EdgecastFaultsRoad, ANewSourceIsPlayableSoonAfterItsFirstSegment) {
  constexpr int kTarget = 2;
  road.refreshPeriod = 30;
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge("[]")) << road.logs();
  NotificationListener listener(road.vaultHttp + 1);
  ASSERT_TRUE(listener.waitConnected()) << road.logs();
  PushSender pusher(road.pushPort);
  uint32_t sentinel = 0;
  ASSERT_TRUE(subscribe(listener, pusher, sentinel)) << road.logs();

  ASSERT_TRUE(road.startFeedtap("cam9", kTarget)) << road.logs();
  auto source = encoder(road.udpTarget(), 60);
  auto announced = [&] {
    for (const auto& line : listener.lines())
      if (line.find(R"("rid":"cam9")") != std::string::npos) return true;
    return false;
  };
  const std::string live = "/cam9/tracks-t0/index.m3u8";
  std::optional<Clock::time_point> first;
  HttpAnswer playlist;
  ASSERT_TRUE(waitUntil(
      [&] {
        if (!first && announced()) first = Clock::now();
        playlist = road.get(live);
        return first && playlist.status == 200 && playlist.body.find("#EXTINF") != std::string::npos;
      },
      60s))
      << playlist.status << " " << playlist.body << road.logs();
  // (Stretched in a sanitizer build, still below the 30 s refresh period it tells apart.)
  EXPECT_LE(Clock::now() - *first, scaled(std::chrono::seconds(3 * kTarget)))
      << "playable " << seconds(Clock::now() - *first) << " s after the first new entry";
}

// The answer to `path` once edgecast has read the storages' lists (503 until then, at most
// `limit`); `notFound` counts the 404s met on the way.
HttpAnswer onceListed(Road& road, const std::string& path, int& notFound,
                      std::chrono::seconds limit = std::chrono::seconds(15)) {
  HttpAnswer answer;
  waitUntil(
      [&] {
        answer = road.get(path);
        if (answer.status == 404) ++notFound;
        return answer.status != 503;
      },
      limit);
  return answer;
}

// How many Warnings say that `id` has no storage.
size_t noStorageWarnings(const std::string& log, const std::string& id) {
  const std::regex warning("^\\[W\\] .*No storage for resource: " + id + "$");
  size_t count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, warning)) ++count;
  return count;
}

// Two chunkvaults a and b behind one edgecast; a holds cam5, which edgecast's "resources"
// does not name, and "resources" names gone, which no storage holds. After an edgecast
// restart, cam5's init and segments answer 200 from their first request (no playlist asked
// before); gone answers 404 while both storages answer, 503 while b is away (it may hold
// it), and 404 again once b is back; a storage's outage warns "No storage for resource" once
// per resource, whatever the number of requests, and once more at its next outage.
TEST(EdgecastStoredResources, FoundAsTheStoragesListThemAcrossRestarts) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  TempDir dirA, dirB;
  Road a(dirA), b(dirB);
  ASSERT_TRUE(a.startVault()) << a.vaultLog();
  ASSERT_TRUE(b.startVault()) << b.vaultLog();
  auto logs = [&] { return a.logs() + "--- b\n" + b.logs(); };
  constexpr uint32_t kSegments = 8;
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 60) * 10000;
  {
    PushSender pusher(a.pushPort);
    ASSERT_TRUE(pusher.connected());
    ASSERT_TRUE(pusher.push("cam5", 1, 0, t0, 0, fixture("init.mp4")));
    for (uint32_t i = 0; i < kSegments; ++i)
      ASSERT_TRUE(pusher.push("cam5", 1, i + 1, t0 + i * 10000, 10000, fixture("seg-" + std::to_string(i % 3) + ".m4s")));
  }
  ASSERT_TRUE(waitUntil([&] { return a.listed("cam5"); }, 10s)) << logs();
  auto file = [&](const std::string& id, uint32_t i, const std::string& kind) {
    return "/" + id + "/tracks-v1/time-" + std::to_string(t0 + i * 10000) + kind;
  };
  a.moreStorages = {b.vaultHttp};
  a.refreshPeriod = 30;
  ASSERT_TRUE(a.startEdge(R"([{"id":"gone","segment_count":4}])")) << logs();

  // cam5's files before and after an edgecast restart, each asked first.
  int notFound = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "edgecast started" : "edgecast restarted");
    if (run == 1) {
      ASSERT_TRUE(a.stopEdge()) << logs();
      ASSERT_TRUE(a.restartEdge()) << logs();
    }
    for (const std::string& path : {file("cam5", 1, ".init.mp4"), file("cam5", 1 + run, ".mp4")}) {
      const HttpAnswer answer = onceListed(a, path, notFound);
      EXPECT_EQ(answer.status, 200) << path << " " << answer.body << a.edgeLog();
      EXPECT_EQ(notFound, 0) << path;
    }
  }

  // gone while every storage answers, while b is away, and once b is back.
  const std::vector<std::string> gonePaths{"/gone/index.fmp4.m3u8", "/gone/tracks-v1/index.fmp4.m3u8",
                                           "/gone/tracks-v1/index.m3u8", file("gone", 1, ".mp4"),
                                           file("gone", 1, ".init.mp4")};
  for (const std::string& path : gonePaths) {
    int ignored = 0;  // b's list may come after a's
    EXPECT_EQ(onceListed(a, path, ignored).status, 404) << path << "\n" << a.edgeLog();
  }
  ASSERT_TRUE(b.stopVault()) << logs();
  EXPECT_TRUE(waitUntil([&] { return a.get(gonePaths[1]).status == 503; }, 15s)) << a.edgeLog();
  for (int round = 0; round < 3; ++round)
    for (const std::string& path : gonePaths) EXPECT_EQ(a.get(path).status, 503) << path << "\n" << a.edgeLog();
  EXPECT_EQ(a.get(file("cam5", 3, ".mp4")).status, 200) << "a still holds cam5\n" << a.edgeLog();
  ASSERT_TRUE(b.restartVault()) << logs();
  EXPECT_TRUE(waitUntil([&] { return a.get(gonePaths[1]).status == 404; }, 15s)) << a.edgeLog();
  EXPECT_EQ(noStorageWarnings(a.edgeLog(), "gone"), 1u) << a.edgeLog();

  // Two outages of a: cam5's requests meanwhile (segments never asked before, and its init)
  // warn once per outage.
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    ASSERT_TRUE(a.stopVault()) << logs();
    const uint32_t first = 2 + outage * 2;
    auto ask = [&] {
      for (uint32_t i = first; i < first + 2; ++i) {
        for (const std::string& path : {file("cam5", i, ".mp4"), file("cam5", 1, ".init.mp4")}) {
          const int status = a.get(path).status;
          EXPECT_TRUE(status == 503 || status == 200) << path << " " << status;
        }
      }
    };
    // Until edgecast has found a away (its first failed read has the lists read again),
    // then as many requests again.
    EXPECT_TRUE(waitUntil([&] {
      ask();
      return noStorageWarnings(a.edgeLog(), "cam5") >= static_cast<size_t>(outage);
    }, 15s)) << a.edgeLog();
    for (int again = 0; again < 3; ++again) ask();
    EXPECT_EQ(noStorageWarnings(a.edgeLog(), "cam5"), static_cast<size_t>(outage)) << a.edgeLog();
    ASSERT_TRUE(a.restartVault()) << logs();
    int missing = 0;  // a 404 here is no fault of the outage: the answer says it
    const HttpAnswer back = onceListed(a, file("cam5", first, ".mp4"), missing);
    EXPECT_EQ(back.status, 200) << a.edgeLog();
  }
}

}  // namespace
