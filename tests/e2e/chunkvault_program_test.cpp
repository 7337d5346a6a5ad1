// chunkvault as a process: fMP4 fragments of the fixtures are pushed as push frames on
// its push port, and what it announces, lists and serves is checked; then reload, the
// admin routes, stop, port failures and a restart after a hard kill.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/connect_burst.h"
#include "tests/support/slow_clients.h"

namespace {

using namespace e2e;


using Answer = HttpAnswer;
using Clock = std::chrono::steady_clock;

class ChunkvaultProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    program = programPath("chunkvault");
    ASSERT_FALSE(program.empty()) << "the chunkvault program is not built";
    ASSERT_EQ(missingTools({"curl", "ffprobe", "cmp"}), "");
    httpPort = freeTcpPortPair();
    pushPort = freeTcpPort();
    fs::create_directories(dir.path() / "store");
    writeConfig("");
  }

  std::string configText(const std::string& extra) const {
    return portsJson(httpPort, pushPort) +
           R"(,"admin_password":"s3cret","data_models":[{"id":"disk","type":"file","fill_percent":100,"path":")" + dir.file("store") +
           R"("}])" + extra + "}";
  }
  void writeConfig(const std::string& extra) {
    configExtra = extra;
    writeFile(dir.file("chunkvault.json"), configText(extra));
  }

  // Started and answering; on fresh ports when one of its ports was taken meanwhile.
  std::unique_ptr<Process> start() {
    auto p = startService(
        [&] {
          return std::make_unique<Process>(std::vector<std::string>{program, "-c", dir.file("chunkvault.json")},
                                           dir.file("chunkvault.log"));
        },
        [&](Process&) { return http("GET", "/ping").status == 200; },
        [&] {
          httpPort = freeTcpPortPair();
          pushPort = freeTcpPort();
          if (rewriteConfig) {
            rewriteConfig();
          } else {
            writeConfig(configExtra);
          }
        });
    EXPECT_EQ(http("GET", "/ping").status, 200) << p->log();
    return p;
  }

  Answer http(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::string> extra = {}) {
    return curlRequest(dir, httpPort, method, path, body, extra);
  }

  static std::string fixture(const std::string& name) { return readFile(std::string(VEXA_FIXTURES_DIR) + "/" + name); }

  static uint64_t now() { return static_cast<uint64_t>(std::time(nullptr)) * 10000; }

  // Pushes the init and the first `count` (at most three) segments of h264_baseline for rid,
  // 1 s each from t0; gives what "/data" answers for them with the init (empty when a push
  // failed).
  static std::string pushBaseline(PushSender& pusher, const std::string& rid, uint64_t t0, uint32_t count = 3) {
    std::string stored = fixture("h264_baseline/init.mp4");
    if (!pusher.push(rid, 0, 0, t0, 0, stored)) return {};
    for (uint32_t i = 0; i < count; ++i) {
      const std::string seg = fixture("h264_baseline/seg-" + std::to_string(i) + ".m4s");
      if (!pusher.push(rid, 0, i + 1, t0 + i * 10000, 10000, seg)) return {};
      stored += seg;
    }
    return stored;
  }

  std::string request(const std::string& rid, uint64_t time, uint64_t duration, bool init) const {
    return R"({"resource_id":")" + rid + R"(","track_id":"0","has_init":")" + (init ? "1" : "0") + R"(","time":")" +
           std::to_string(time) + R"(","duration":")" + std::to_string(duration) + R"("})";
  }

  bool subscribe(NotificationListener& listener, PushSender& pusher) {
    return e2e::subscribe(listener, pusher, sentinelSequence);
  }

  // `listener` on the notification port and `pusher` on the push port, both connected, and
  // the listener subscribed (see subscribe) so that no later line is missed.
  ::testing::AssertionResult connectSubscribed(Process& vault) {
    if (::testing::AssertionResult connected = connectClients(); !connected) return connected;
    if (!subscribe(*listener, *pusher)) return ::testing::AssertionFailure() << "not subscribed\n" << vault.log();
    return ::testing::AssertionSuccess();
  }
  // The same without the sentinel, whose fragments would take room in a data model under
  // test: the service has taken the listener in.
  ::testing::AssertionResult connectListening(Process& vault) {
    if (::testing::AssertionResult connected = connectClients(); !connected) return connected;
    if (!vault.waitForLog("New message client: ", 5s)) return ::testing::AssertionFailure() << vault.log();
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult connectClients() {
    listener.emplace(httpPort + 1);
    pusher.emplace(pushPort);
    if (!listener->connected()) return ::testing::AssertionFailure() << "the listener did not connect";
    if (!pusher->connected()) return ::testing::AssertionFailure() << "the pusher did not connect";
    return ::testing::AssertionSuccess();
  }

  // POSTs each body to `path`, one request after the other in a single run of curl: the
  // status and body of each (status -1 for all when curl failed).
  std::vector<Answer> postEach(const std::string& path, const std::vector<std::string>& bodies) {
    std::vector<std::string> argv{"curl"};
    for (size_t n = 0; n < bodies.size(); ++n) {
      writeFile(dir.file("each-request" + std::to_string(n)), bodies[n]);
      if (n != 0) argv.push_back("--next");
      argv.insert(argv.end(), {"-s", "-X", "POST", "--data-binary", "@" + dir.file("each-request" + std::to_string(n)),
                               "-o", dir.file("each-answer" + std::to_string(n)), "-w", "%{http_code}\n",
                               "http://127.0.0.1:" + std::to_string(httpPort) + path});
    }
    auto [code, out] = runLogged(argv, dir.file("each.log"), 120s);
    std::istringstream statuses(out);
    std::vector<Answer> answers(bodies.size());
    for (size_t n = 0; n < bodies.size(); ++n) {
      std::string status;
      std::getline(statuses, status);
      answers[n].status = code == 0 ? std::atoi(status.c_str()) : -1;
      answers[n].body = readFile(dir.file("each-answer" + std::to_string(n)));
    }
    return answers;
  }

  // Runs the program to its end while another socket listens on `port` (every address): its
  // exit code and output.
  std::pair<int, std::string> runWhileTaken(int port) {
    PortHolder holder(port);
    if (!holder.listening()) {
      ADD_FAILURE() << "port " << port << " could not be held";
      return {-1, ""};
    }
    return runLogged({program, "-c", dir.file("chunkvault.json")}, dir.file("taken.log"), 20s);
  }

  // The start of a configuration of the test's own: its ports, with no closing brace.
  static std::string portsJson(int http, int push) {
    return R"({"http_port":)" + std::to_string(http) + R"(,"tcp_port":)" + std::to_string(push);
  }

  TempDir dir;
  std::string program;
  int httpPort = 0, pushPort = 0;
  std::string configExtra;
  std::function<void()> rewriteConfig;  // writes a configuration of the test's own on fresh ports
  uint32_t sentinelSequence = 0;
  std::optional<NotificationListener> listener;  // see connectSubscribed
  std::optional<PushSender> pusher;
};

TEST_F(ChunkvaultProgram, PushedFragmentsAreAnnouncedListedAndServedByteForByte) {
  auto vault = start();
  ASSERT_TRUE(connectSubscribed(*vault));
  const uint64_t t0 = now();
  const std::string stored = pushBaseline(*pusher, "cam1", t0);
  ASSERT_FALSE(stored.empty());
  ASSERT_TRUE(waitUntil([&] { return listener->lines().size() == 3; }, 5s)) << vault->log();
  auto lines = listener->lines();
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i], R"({"type":"new_entry","duration":"10000","fragmentTime":")" + std::to_string(t0 + i * 10000) +
                            R"(","rid":"cam1","sequence":")" + std::to_string(i + 1) + R"(","syncTime":")" +
                            std::to_string(t0 + i * 10000) + R"(","trackId":"0"})");
  }

  Answer list = http("GET", "/list");
  EXPECT_EQ(list.status, 200);
  const Json::Value resources = parseJson(list.body)["resources"];
  ASSERT_EQ(resources.size(), 2u) << list.body;
  EXPECT_EQ(resources[0].asString(), "cam1") << list.body;
  EXPECT_EQ(resources[1].asString(), kSentinel) << list.body;
  EXPECT_EQ(list.headers.find("Content-Type"), std::string::npos);

  Answer times = http("POST", "/time", request("cam1", t0, 30000, false));
  ASSERT_EQ(times.status, 200) << times.body;
  EXPECT_NE(times.body.find(std::to_string(t0 + 20000)), std::string::npos) << times.body;

  Answer info = http("POST", "/mediainfo", R"({"resource_id":"cam1","time":")" + std::to_string(t0) + R"("})");
  ASSERT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("avc1"), std::string::npos) << info.body;

  Answer data = http("POST", "/data", request("cam1", t0, 30000, true));
  ASSERT_EQ(data.status, 200) << data.body;
  const std::string dataFile = data.bodyFile;
  writeFile(dir.file("expected.mp4"), stored);
  auto [cmpCode, cmpOut] = runLogged({"cmp", dataFile, dir.file("expected.mp4")}, dir.file("cmp.log"));
  EXPECT_EQ(cmpCode, 0) << cmpOut;
  auto [probeCode, probe] = runLogged({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                 dataFile},
                                dir.file("ffprobe.log"));
  EXPECT_EQ(probeCode, 0);
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;

  // Storage API errors.
  EXPECT_EQ(http("POST", "/mediainfo", R"({"resource_id":"nope"})").body, "Can't find resource with resource id = nope\n");
  EXPECT_EQ(http("POST", "/data", request("nope", t0, 10000, true)).status, 404);
  EXPECT_EQ(http("POST", "/time", "this is not json").status, 400);
  EXPECT_EQ(http("POST", "/time", std::string(2 * 1024 * 1024, ' ')).status, 413);

  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
  EXPECT_NE(vault->log().find("Exited successfully."), std::string::npos);
}

TEST_F(ChunkvaultProgram, WithoutAUsableDataModelNothingIsFiledOrAnnounced) {
  fs::remove_all(dir.path() / "store");
  auto vault = start();
  EXPECT_NE(vault->log().find("Could not create any data model: disk (directory " + dir.file("store") +
                              " does not exist)"),
            std::string::npos)
      << vault->log();
  ASSERT_TRUE(connectClients());
  ASSERT_FALSE(pushBaseline(*pusher, "cam1", now(), 2).empty());
  // Both fragments were refused by the data model; none was announced.
  ASSERT_TRUE(vault->waitForLog("Could not add entry to :cam1", 5s, 2)) << vault->log();
  EXPECT_TRUE(listener->lines().empty());
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

TEST_F(ChunkvaultProgram, ReloadsOnSighupAndOnAPostedConfiguration) {
  auto vault = start();
  vault->signal(SIGHUP);
  ASSERT_TRUE(vault->waitForLog("New config is the same. Skipping.", 5s)) << vault->log();

  // Admin routes: credentials, no caching of the answer.
  Answer refused = http("GET", "/api/config.json", "", {"-H", "X-Real-IP: 10.0.0.1", "-u", "admin:wrong"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.headers.find(R"(WWW-Authenticate: Basic realm="Edgecast Admin", charset="UTF-8")"),
            std::string::npos)
      << refused.headers;
  Answer config = http("GET", "/api/config.json", "", {"-u", "admin:s3cret"});
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body, configText(""));
  EXPECT_NE(config.headers.find("Cache-Control: no-store"), std::string::npos) << config.headers;
  EXPECT_EQ(vault->log().find("s3cret"), std::string::npos);

  // A posted configuration that turns the profiler on is installed and applied.
  Answer tooBig = http("POST", "/api/config.json", std::string(17 * 1024 * 1024, ' '), {"-u", "admin:s3cret"});
  EXPECT_EQ(tooBig.status, 413);
  Answer bad = http("POST", "/api/config.json", R"({"http_port":1})", {"-u", "admin:s3cret"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(fs::exists(dir.file("chunkvault.json.tmp")));
  const std::string posted = configText(R"(,"profiler":true)");
  Answer post = http("POST", "/api/config.json", posted, {"-u", "admin:s3cret"});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(readFile(dir.file("chunkvault.json")), posted);
  EXPECT_EQ(fs::status(dir.file("chunkvault.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(vault->waitForLog("Reloading configuration", 5s, 2)) << vault->log();
  ASSERT_TRUE(waitUntil(
      [&] {
        http("GET", "/list?a=1");
        // The profiler writes its lines in batches, and the configuration POST has a line of its
        // own: wait for the line of this very request.
        std::istringstream log(vault->log());
        for (std::string line; std::getline(log, line);) {
          if (line.find(R"( "GET /list?a=1 ")") != std::string::npos) return line.find("127.0.0.1 -  [") != std::string::npos;
        }
        return false;
      },
      10s))
      << vault->log();

  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

TEST_F(ChunkvaultProgram, ATakenHttpPortEndsTheServiceWithExitCodeOne) {
  auto [code, out] = runWhileTaken(httpPort);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("Web server failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("Exited with errors."), std::string::npos) << out;
}

TEST_F(ChunkvaultProgram, ATakenPushPortEndsTheServiceWithExitCodeOne) {
  auto [code, out] = runWhileTaken(pushPort);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("Exited with errors."), std::string::npos) << out;
}

TEST_F(ChunkvaultProgram, CommandLineAndConfigurationErrors) {
  auto [versionCode, version] = runLogged({program, "-v", "-c", dir.file("missing.json")}, dir.file("v.log"));
  EXPECT_EQ(versionCode, 0);
  EXPECT_NE(version.find("Chunkvault version: 1.3.10"), std::string::npos);
  auto [noPathCode, noPath] = runLogged({program}, dir.file("n.log"));
  EXPECT_EQ(noPathCode, 1);
  EXPECT_NE(noPath.find("Config file path was not provided"), std::string::npos);
  writeFile(dir.file("broken.json"), "{");
  auto [badCode, bad] = runLogged({program, "-c", dir.file("broken.json")}, dir.file("b.log"));
  EXPECT_EQ(badCode, 1);
  EXPECT_NE(bad.find("Config is incorrect"), std::string::npos);
}

TEST_F(ChunkvaultProgram, EveryAnnouncedFragmentIsServedAfterAHardKillAndARestart) {
  auto vault = start();
  ASSERT_TRUE(connectSubscribed(*vault));
  const uint64_t t0 = now();
  const std::string init = fixture("aac_lc/init.mp4");
  std::vector<std::string> segments;
  for (int i = 0; i < 3; ++i) segments.push_back(fixture("aac_lc/seg-" + std::to_string(i) + ".m4s"));
  {
    ASSERT_TRUE(pusher->push("radio", 0, 0, t0, 0, init));
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      waitUntil([&] { return listener->lines().size() >= 20; }, 10s);
      vault->signal(SIGKILL);
      killed = true;
    });
    // Paced, so that the kill comes while frames are still arriving.
    for (uint32_t i = 0; i < 2000 && !killed; ++i) {
      if (!pusher->push("radio", 0, i + 1, t0 + i * 1000, 1000, segments[i % 3])) break;
      if (i % 20 == 19) std::this_thread::sleep_for(2ms);
    }
    killer.join();
    pusher.reset();
  }
  ASSERT_TRUE(vault->wait(5s).has_value());
  // Lines of fragments that were filed before the kill: all are in once the listener has
  // read to the end of its connection.
  ASSERT_TRUE(waitUntil([&] { return !listener->connected(); }, 5s));
  auto lines = listener->lines();
  listener.reset();
  ASSERT_GE(lines.size(), 20u);

  vault = start();
  // The newest lines (the fragments most at risk), the first ones and a sample between.
  for (size_t n = 0; n < lines.size(); ++n) {
    if (n >= 5 && n + 20 < lines.size() && n % 25 != 0) continue;
    const std::string& line = lines[n];
    Json::Value entry = parseJson(line);
    const uint64_t time = std::stoull(entry["syncTime"].asString());
    const uint64_t index = (time - t0) / 1000;
    Answer data = http("POST", "/data", request("radio", time, 1000, false));
    ASSERT_EQ(data.status, 200) << line;
    ASSERT_EQ(data.body, segments[index % 3]) << line;
  }
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

// Fragments of 0.1 s and 1 to 256 KB, filed fast into items of 3 s; a hard kill while frames
// still arrive; a restart; and the pusher goes on in a second session with the numbers after
// the last fragment filed. The second session's first item then begins in a second of which
// the item open at the kill already holds entries, or it has that item's very name. Every
// announced entry, from either session, answers its own bytes; what the restarted storage
// holds of the first session is what was announced, and the fragment pushed last before the
// kill, which may have been filed with its line still queued when the kill came.
TEST_F(ChunkvaultProgram, AfterAHardKillAndASecondSessionEveryAnnouncedEntryAnswersItsOwnBytes) {
  writeConfig(R"(,"resources":[{"id":"default","depth":3600,"file_limit":3,"live_fragments":0}])");
  auto vault = start();
  ASSERT_TRUE(connectSubscribed(*vault));
  const uint64_t t0 = now();
  constexpr uint64_t kStep = 1000;  // 0.1 s
  // Items begin at whole seconds t0, t0 + 4 s, ...; ten fragments a second.
  struct Case {
    std::string rid;
    uint32_t before;  // fragments filed before the kill (one more may get in)
  };
  const Case cases[] = {
      {"split", 56},  // the open item began at 4 s; the last entries and the next session's first lie in 5 s
      {"same", 42},   // the next session's first fragment lies in the open item's first second
  };
  const auto payload = [](const std::string& rid, uint64_t index) {
    std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(rid) + index));
    std::string bytes(1024 + random() % (255 * 1024), '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
  };
  const std::string init = fixture("aac_lc/init.mp4");
  const auto push = [&](PushSender& to, const std::string& rid, uint64_t index) {
    return to.push(rid, 0, static_cast<uint32_t>(index + 1), t0 + index * kStep, kStep, payload(rid, index));
  };

  size_t filed = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(pusher->push(c.rid, 0, 0, t0, 0, init));
    for (uint32_t i = 0; i < c.before; ++i) ASSERT_TRUE(push(*pusher, c.rid, i));
    filed += c.before;
  }
  ASSERT_TRUE(waitUntil([&] { return listener->lines().size() == filed; }, 30s)) << vault->log();
  for (const Case& c : cases) push(*pusher, c.rid, c.before);
  vault->signal(SIGKILL);
  ASSERT_TRUE(vault->wait(5s).has_value());
  ASSERT_TRUE(waitUntil([&] { return !listener->connected(); }, 5s));
  std::vector<std::string> lines = listener->lines();
  listener.reset();
  pusher.reset();

  struct Announced {
    std::string rid;
    uint64_t index;
  };
  std::vector<Announced> announced;
  std::map<std::string, uint64_t> next;
  const auto note = [&](const std::string& line) {
    Json::Value entry = parseJson(line);
    const uint64_t index = (std::stoull(entry["syncTime"].asString()) - t0) / kStep;
    const std::string rid = entry["rid"].asString();
    announced.push_back({rid, index});
    next[rid] = std::max(next[rid], index + 1);
  };
  for (const std::string& line : lines) note(line);
  for (const Case& c : cases) ASSERT_GE(next[c.rid], c.before) << c.rid;
  std::set<std::pair<std::string, uint64_t>> announcedBefore;
  for (const Announced& a : announced) announcedBefore.insert({a.rid, a.index});

  vault = start();
  // The last fragment filed is the storage's to tell: the kill may come between the filing of
  // a fragment and the sending of its line. Such a fragment is held as pushed (it answers its
  // own bytes below), and the second session goes on after it.
  for (const Case& c : cases) {
    const Answer held = http("POST", "/time", request(c.rid, t0, 3600 * 10000, false));
    ASSERT_EQ(held.status, 200) << held.body;
    const Json::Value entries = parseJson(held.body);
    for (const Json::Value& e : entries["entry"]) {
      const uint64_t index = (std::stoull(e["syncTime"].asString()) - t0) / kStep;
      if (announcedBefore.count({c.rid, index}) != 0) continue;
      EXPECT_EQ(index, c.before) << c.rid << ": held, never announced, and not the fragment pushed at the kill";
      std::cout << c.rid << ": fragment " << index << " was filed, its line went with the kill\n";
      announced.push_back({c.rid, index});
      next[c.rid] = std::max(next[c.rid], index + 1);
    }
  }

  ASSERT_TRUE(connectSubscribed(*vault));
  PushSender second(pushPort, 2);
  ASSERT_TRUE(second.connected());
  constexpr uint64_t kSecondSession = 80;  // two more items
  for (const Case& c : cases) {
    for (uint64_t i = next[c.rid]; i < next[c.rid] + kSecondSession; ++i) ASSERT_TRUE(push(second, c.rid, i));
  }
  ASSERT_TRUE(waitUntil([&] { return listener->lines().size() == kSecondSession * std::size(cases); }, 30s))
      << vault->log();
  for (const std::string& line : listener->lines()) note(line);

  std::vector<std::string> bodies;
  for (const Announced& a : announced) bodies.push_back(request(a.rid, t0 + a.index * kStep, kStep, false));
  const std::vector<Answer> answers = postEach("/data", bodies);
  ASSERT_EQ(answers.size(), announced.size());
  for (size_t n = 0; n < announced.size(); ++n) {
    const Announced& a = announced[n];
    const std::string own = payload(a.rid, a.index);
    EXPECT_TRUE(answers[n].status == 200 && answers[n].body == own)
        << a.rid << " entry " << a.index << " answered " << answers[n].status << " with " << answers[n].body.size()
        << " bytes; its own are " << own.size();
  }
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

TEST_F(ChunkvaultProgram, ForwardsPushedFragmentsToTheNextStorageServer) {
  // The second server, fed only by the forwarding of the first.
  int nextHttp = 0, nextPush = 0;
  auto configureNext = [&] {
    nextHttp = freeTcpPortPair();
    nextPush = freeTcpPort();
    writeFile(dir.file("next.json"), portsJson(nextHttp, nextPush) +
                                         R"(,"data_models":[{"id":"disk","type":"file","fill_percent":100,"path":")" + dir.file("next") +
                                         R"("}]})");
  };
  fs::create_directories(dir.path() / "next");
  configureNext();
  auto nextProcess = startService(
      [&] { return std::make_unique<Process>(std::vector<std::string>{program, "-c", dir.file("next.json")},
                                             dir.file("next.log")); },
      [&](Process&) { return curlRequest(dir, nextHttp, "GET", "/ping").status == 200; }, configureNext);
  Process& next = *nextProcess;
  ASSERT_TRUE(next.waitForLog("Storage started.", 10s)) << next.log();
  NotificationListener nextEntries(nextHttp + 1);
  writeConfig(R"(,"forward_nodes":[{"server":"127.0.0.1","port":)" + std::to_string(nextPush) + "}]");
  auto vault = start();

  PushSender pusher(pushPort);
  const uint64_t t0 = now();
  // Frames are forwarded only while the forwarding connection is up, which may be after
  // the first frames: push an init and a media frame until the next server announces one.
  uint32_t sequence = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        ++sequence;
        pusher.push("cam2", 0, 0, t0 + sequence * 10000, 0, fixture("h264_high/init.mp4"));
        pusher.push("cam2", 0, sequence, t0 + sequence * 10000, 10000, fixture("h264_high/seg-0.m4s"));
        return waitUntil([&] { return !nextEntries.lines().empty(); }, 50ms);
      },
      10s))
      << vault->log() << next.log();
  Json::Value entry = parseJson(nextEntries.lines().front());
  EXPECT_EQ(entry["rid"].asString(), "cam2");
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(10s), 0);
}

// How the entry list `theirs` differs from `ours` (entries written "syncTime duration size
// sequence"): the entries it lacks, those it holds besides, and where the two lists part,
// each time also as whole seconds after `t0`.
std::string entryDifferences(const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
                             uint64_t t0) {
  const auto described = [t0](const std::string& entry) {
    const uint64_t time = std::stoull(entry.substr(0, entry.find(' ')));
    return "[" + entry + "] at t0 + " + (time >= t0 ? std::to_string((time - t0) / 10000) + " s" : "?");
  };
  std::multiset<std::string> left(ours.begin(), ours.end()), right(theirs.begin(), theirs.end());
  std::ostringstream text;
  text << ours.size() << " entries here, " << theirs.size() << " there\n";
  for (const std::string& entry : ours) {
    if (auto it = right.find(entry); it != right.end()) {
      right.erase(it);
    } else {
      text << "  missing there: " << described(entry) << "\n";
    }
  }
  for (const std::string& entry : theirs) {
    if (auto it = left.find(entry); it != left.end()) {
      left.erase(it);
    } else {
      text << "  only there: " << described(entry) << "\n";
    }
  }
  const auto parted = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
  if (parted.first != ours.end() || parted.second != theirs.end()) {
    text << "  the lists part at entry " << (parted.first - ours.begin()) << ": here "
         << (parted.first != ours.end() ? described(*parted.first) : "(end)") << ", there "
         << (parted.second != theirs.end() ? described(*parted.second) : "(end)") << "\n";
  }
  return text.str();
}

// A live resource pushed into one server that forwards it to a second: the second server
// is killed for a minute and started again. What the first took meanwhile waited for it:
// once back, it lists every entry the first lists, with the same times, sizes and media
// sequences, and serves the same bytes.
TEST_F(ChunkvaultProgram, AForwardingTargetDownForAMinuteGetsAllItMissedOnceBack) {
  int nextHttp = freeTcpPortPair(), nextPush = freeTcpPort();
  fs::create_directories(dir.path() / "next");
  writeFile(dir.file("next.json"), portsJson(nextHttp, nextPush) + R"(,"data_models":[{"id":"disk","type":"file","fill_percent":100,"path":")" +
                                       dir.file("next") + R"("}]})");
  auto startNext = [&] {
    auto p = std::make_unique<Process>(std::vector<std::string>{program, "-c", dir.file("next.json")},
                                       dir.file("next.log"));
    EXPECT_TRUE(waitUntil([&] { return curlRequest(dir, nextHttp, "GET", "/ping").status == 200 || !p->running(); },
                          20s));
    return p;
  };
  auto next = startNext();
  ASSERT_EQ(curlRequest(dir, nextHttp, "GET", "/ping").status, 200) << next->log();
  writeConfig(R"(,"forward_nodes":[{"server":"127.0.0.1","port":)" + std::to_string(nextPush) + "}]");
  auto vault = start();

  // The entries a server holds of the live resource, as (time, duration, size, sequence).
  const uint64_t t0 = now();
  auto entries = [&](int port) {
    std::vector<std::string> out;
    Answer a = curlRequest(dir, port, "POST", "/time",
                           R"({"resource_id":"live","track_id":0,"time":)" + std::to_string(t0) +
                               R"(,"duration":100000000})");
    const Json::Value answer = parseJson(a.body);
    for (const auto& e : answer["entry"]) {
      out.push_back(e["syncTime"].asString() + " " + e["duration"].asString() + " " + e["dataSize"].asString() + " " +
                    e["sequence"].asString());
    }
    return out;
  };
  auto holds = [&](int port, uint64_t time) {
    Answer a = curlRequest(dir, port, "POST", "/time",
                           R"({"resource_id":"live","track_id":0,"time":)" + std::to_string(time) +
                               R"(,"duration":10000})");
    return a.status == 200 && a.body.find(R"("syncTime":")" + std::to_string(time) + "\"") != std::string::npos;
  };

  // A live source: one 1 s fragment a second, each pushed once it is whole.
  PushSender pusher(pushPort);
  ASSERT_TRUE(pusher.push("live", 0, 0, t0, 0, fixture("h264_baseline/init.mp4")));
  uint32_t sequence = 0;
  auto pace = Clock::now();
  auto pushNext = [&] {
    pace += 1s;
    std::this_thread::sleep_until(pace);  // the source's own pace
    ++sequence;
    return pusher.push("live", 0, sequence, t0 + (sequence - 1) * 10000, 10000,
                       fixture("h264_baseline/seg-" + std::to_string(sequence % 3) + ".m4s"));
  };
  auto pushFor = [&](std::chrono::seconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      if (!pushNext()) return false;
    }
    return true;
  };
  auto lastTime = [&] { return t0 + (sequence - 1) * 10000; };

  // The second server holds what came so far; it dies between two fragments.
  ASSERT_TRUE(pushFor(3s));
  ASSERT_TRUE(waitUntil([&] { return holds(nextHttp, lastTime()); }, 20s)) << next->log();
  next->signal(SIGKILL);
  ASSERT_TRUE(next->wait(10s).has_value());
  // Its ports stay its own while it is down: tests running beside pick free ports.
  std::vector<std::unique_ptr<PortHolder>> held;
  for (int port : {nextHttp, nextHttp + 1, nextPush}) {
    held.push_back(std::make_unique<PortHolder>(port, PortHolder::Kind::Unlistened));
  }
  const uint32_t before = sequence;
  ASSERT_TRUE(pushFor(60s)) << vault->log();
  const uint32_t missed = sequence - before;

  held.clear();
  next = startNext();
  ASSERT_EQ(curlRequest(dir, nextHttp, "GET", "/ping").status, 200) << next->log();
  ASSERT_TRUE(pushFor(20s)) << vault->log();
  ASSERT_TRUE(waitUntil([&] { return holds(nextHttp, lastTime()); }, 20s)) << next->log() << vault->log();

  const std::vector<std::string> first = entries(httpPort);
  ASSERT_EQ(first.size(), sequence) << vault->log();
  const std::vector<std::string> second = entries(nextHttp);
  EXPECT_EQ(second, first) << entryDifferences(first, second, t0) << "the outage held " << missed
                           << " fragments, from t0 + " << before << " s\n--- the forwarding server:\n"
                           << vault->log() << "--- the server it forwards to, before and after the kill:\n"
                           << next->log();
  // The bytes of a fragment from the middle of the outage.
  const uint64_t middle = t0 + (before + missed / 2) * 10000;
  Answer ours = http("POST", "/data", request("live", middle, 10000, true));
  Answer theirs = curlRequest(dir, nextHttp, "POST", "/data", request("live", middle, 10000, true));
  ASSERT_EQ(ours.status, 200);
  EXPECT_EQ(theirs.status, 200);
  EXPECT_TRUE(ours.body == theirs.body);
  EXPECT_EQ(countOf(vault->log(), "queue bound"), 0u) << vault->log();

  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(10s), 0);
}

// True when the server ends the connection (EOF or reset) within a few seconds.
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

TEST_F(ChunkvaultProgram, DeeplyNestedBodiesAreRefusedAndTheServiceStays) {
  auto vault = start();
  // About 1 MB of '[': enough to overflow an HTTP thread's stack in a recursive reader.
  const std::string deep = R"({"resource_id":"cam","x":)" + std::string(1000000, '[');
  for (const char* path : {"/time", "/mediainfo", "/data"}) {
    EXPECT_EQ(http("POST", path, deep).status, 400) << path;
  }
  Answer config = http("POST", "/api/config.json", configText(R"(,"x":)" + std::string(1000000, '[')),
                       {"-u", "admin:s3cret"});
  EXPECT_EQ(config.status, 400);
  EXPECT_EQ(config.body, "Config syntax incorrect\nJSON nested deeper than 32 levels in " +
                             dir.file("chunkvault.json") + "\n");
  EXPECT_FALSE(fs::exists(dir.file("chunkvault.json.tmp")));
  EXPECT_EQ(http("GET", "/ping").body, "pong");
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

// A refused configuration post says why after the status text, for well-formed JSON with a
// value that does not work too, and names the configuration file the operator knows, not
// the temporary file the text was checked in.
TEST_F(ChunkvaultProgram, ARefusedConfigPostSaysWhyAndNamesTheConfigurationFile) {
  auto vault = start();
  const std::string file = dir.file("chunkvault.json");
  const std::string original = readFile(file);
  struct Refused {
    std::string body;
    std::string reason;
  };
  const Refused texts[] = {
      {configText(R"(,"forward_queue_bytes":"lots")"),
       "can`t read forward_queue_bytes: \"forward_queue_bytes\" is \"lots\" in " + file},
      {R"({"http_port":"8o","tcp_port":7000})",
       "Config[error] : can`t read API http port: \"http_port\" is \"8o\" in " + file},
      {"{\"http_port\": 8080,", "Config parse error: "},
  };
  for (const auto& [body, reason] : texts) {
    SCOPED_TRACE(body);
    Answer refused = http("POST", "/api/config.json", body, {"-u", "admin:s3cret"});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body.rfind("Config syntax incorrect\n" + reason, 0), 0u) << refused.body;
    EXPECT_NE(refused.body.find(file + "\n"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find(".tmp"), std::string::npos) << refused.body;
    EXPECT_EQ(readFile(file), original);
    EXPECT_FALSE(fs::exists(file + ".tmp"));
  }
  EXPECT_EQ(vault->log().find(".tmp"), std::string::npos) << vault->log();
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

TEST_F(ChunkvaultProgram, HeadAnswersEveryGetRouteLikeGetWithoutTheBody) {
  auto vault = start();
  struct Route {
    const char* path;
    std::vector<std::string> credentials;
  } routes[] = {{"/ping", {}},
                {"/list", {}},
                {"/api/stat.json", {"-u", "admin:s3cret"}},
                {"/api/config.json", {"-u", "admin:s3cret"}}};
  for (const auto& route : routes) {
    Answer get = http("GET", route.path, "", route.credentials);
    std::vector<std::string> extra = route.credentials;
    extra.push_back("-I");
    Answer head = http("HEAD", route.path, "", extra);
    EXPECT_EQ(head.status, 200) << route.path;
    EXPECT_EQ(get.status, 200) << route.path;
    EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(get.body.size()) + "\r\n"), std::string::npos)
        << route.path << "\n" << head.headers;
  }
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

TEST_F(ChunkvaultProgram, AtEachPortsLimitNewConnectionsAreRefusedOrTakeAnIdleOnesPlace) {
  writeConfig(R"(,"push_connection_limit":3,"message_connection_limit":2,"http_connection_limit":4)");
  auto vault = start();
  auto closeAll = [](std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
  };

  // Notification port: two listeners, a third is closed at once.
  NotificationListener first(httpPort + 1), second(httpPort + 1);
  ASSERT_TRUE(first.connected() && second.connected());
  ASSERT_TRUE(vault->waitForLog("New message client: ", 5s, 2)) << vault->log();
  std::vector<int> extraListeners{connectTo(httpPort + 1)};
  EXPECT_TRUE(closedByServer(extraListeners[0]));
  EXPECT_TRUE(vault->waitForLog("Notification port: Connection limit reached", 5s)) << vault->log();

  // Push port: a pusher and two silent connections; a fourth connection takes the place of
  // the silent one idle the longest, and the pusher still files.
  PushSender pusher(pushPort);
  ASSERT_TRUE(pusher.connected());
  ASSERT_TRUE(subscribe(first, pusher)) << vault->log();
  ASSERT_TRUE(subscribe(second, pusher)) << vault->log();
  std::vector<int> stalled{connectTo(pushPort)};
  ASSERT_TRUE(vault->waitForLog("New client: ", 5s, 2)) << vault->log();
  stalled.push_back(connectTo(pushPort));
  ASSERT_TRUE(vault->waitForLog("New client: ", 5s, 3)) << vault->log();
  std::vector<int> newcomer{connectTo(pushPort)};
  EXPECT_TRUE(closedByServer(stalled[0]));
  EXPECT_TRUE(vault->waitForLog("Push connection limit 3 reached: closed 1 connection(s) idle the longest", 5s))
      << vault->log();

  // HTTP port: four connections in the middle of a request head; a fifth client is
  // answered, in the place of one of them, and pushes go on.
  std::vector<int> slowHeads;
  for (int i = 0; i < 4; ++i) {
    slowHeads.push_back(connectTo(httpPort));
    const std::string partial = "GET /ping HTTP/1.1\r\n";
    ASSERT_EQ(::send(slowHeads.back(), partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  }
  ASSERT_TRUE(waitUntil([&] { return unacceptedOnPort(httpPort) == 0; }, 10s));
  EXPECT_EQ(rawStatus(httpPort, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", 5s), 200);
  EXPECT_TRUE(vault->waitForLog("HTTP connection limit 4 reached: refused 0 connection(s), closed 1", 5s))
      << vault->log();
  const uint64_t t0 = now();
  ASSERT_FALSE(pushBaseline(pusher, "cam1", t0, 1).empty());
  ASSERT_TRUE(waitUntil([&] { return first.lines().size() == 1 && second.lines().size() == 1; }, 5s))
      << vault->log();

  // Closed connections give their places back.
  closeAll(slowHeads);
  ASSERT_TRUE(waitUntil([&] { return http("GET", "/ping").status == 200; }, 5s));
  closeAll(stalled);
  closeAll(newcomer);
  ASSERT_TRUE(waitUntil(
      [&] {
        PushSender later(pushPort);
        later.push("cam2", 0, 0, t0, 0, fixture("h264_baseline/init.mp4"));
        later.push("cam2", 0, 1, t0, 10000, fixture("h264_baseline/seg-0.m4s"));
        return waitUntil([&] { return first.lines().size() == 2; }, 200ms);
      },
      5s))
      << vault->log();
  closeAll(extraListeners);
  EXPECT_EQ(vault->log().find("terminate"), std::string::npos);
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

// A thousand push connections that send nothing neither keep a pusher out nor cost a
// thread each, and are closed once push_idle_timeout has passed, with nobody connecting.
TEST_F(ChunkvaultProgram, SilentPushConnectionsNeverKeepAPusherOut) {
  ASSERT_TRUE(raiseDescriptorLimit());
  constexpr int kIdleTimeout = 3;
  writeConfig(R"(,"push_idle_timeout":)" + std::to_string(kIdleTimeout));
  auto vault = start();
  auto threads = [&] {
    return std::distance(fs::directory_iterator("/proc/" + std::to_string(vault->pid()) + "/task"),
                         fs::directory_iterator{});
  };
  const auto threadsBefore = threads();
  SilentClients silent(pushPort, 1000);
  ASSERT_TRUE(vault->waitForLog("New client: ", 30s, 1000)) << vault->ownLog();
  EXPECT_LT(threads(), threadsBefore + 50);

  // The pusher comes while the silent ones fill the port.
  const auto pushed = std::chrono::steady_clock::now();
  ASSERT_TRUE(connectListening(*vault));
  const uint64_t t0 = now();
  ASSERT_FALSE(pushBaseline(*pusher, "cam1", t0).empty());
  EXPECT_TRUE(waitUntil([&] { return listener->lines().size() == 3; }, std::chrono::seconds(kIdleTimeout + 5)))
      << vault->ownLog();
  std::cout << "filed " << listener->lines().size() << " announced entries in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pushed).count()
            << " ms while " << silent.open() << " silent connections were held\n";
  // Nobody connects any more: the silent ones are closed by the time-out.
  EXPECT_TRUE(waitUntil([&] { return silent.open() == 0; }, std::chrono::seconds(kIdleTimeout + 30)));
  EXPECT_TRUE(vault->waitForLog("Client timed out: ", 5s)) << vault->ownLog();
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(20s), 0);
}

// A thousand clients that send a request body a byte every 2 s, and one that states a
// body without credentials for a configuration post: new clients are answered while the
// slow ones are held, and the post is refused on its head.
TEST_F(ChunkvaultProgram, SlowBodiesNeverKeepNewClientsOutAndAConfigPostIsRefusedOnItsHead) {
  ASSERT_TRUE(raiseDescriptorLimit());
  auto vault = start();
  expectRefusedOnTheHeadAndAnsweredUnderSlowBodies(
      vault->pid(), httpPort, "POST /time HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{",
      "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
      [&] { EXPECT_TRUE(vault->waitForLog("Unauthorized request", 5s)) << vault->ownLog(); });
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(20s), 0);
}

TEST_F(ChunkvaultProgram, IdleHttpClientsNeverTakeTheDescriptorsPushesNeed) {
  writeConfig(R"(,"http_connection_limit":50)");
  // The service starts with a small soft descriptor limit (its hard limit stays).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit too low";
  rlimit low = saved;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto vault = start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_NE(vault->log().find("Open descriptor limit: "), std::string::npos) << vault->log();
  EXPECT_NE(vault->log().find(" (raised from 128)"), std::string::npos) << vault->log();

  ASSERT_TRUE(connectSubscribed(*vault));
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connectTo(httpPort));
  const uint64_t t0 = now();
  const std::string stored = pushBaseline(*pusher, "cam1", t0);
  ASSERT_FALSE(stored.empty());
  // While the idle clients are held (the HTTP layer drops idle ones after 5 s).
  EXPECT_TRUE(waitUntil([&] { return listener->lines().size() == 3; }, 3s)) << vault->log();
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(waitUntil([&] { return http("GET", "/ping").status == 200; }, 10s));
  Answer data = http("POST", "/data", request("cam1", t0, 30000, true));
  ASSERT_EQ(data.status, 200);
  EXPECT_TRUE(data.body == stored);
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

// Idle clients at the HTTP connection limit (1000 by default) make room for new ones, and
// the push connections that have closed give their descriptors back at once.
TEST_F(ChunkvaultProgram, IdleHttpClientsAtTheLimitMakeRoomAndClosedPushClientsLeaveAtOnce) {
  auto vault = start();
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connectTo(httpPort);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // Once the service has taken them all in, each new client is answered within a second.
  ASSERT_TRUE(waitUntil([&] { return unacceptedOnPort(httpPort) == 0; }, 30s));
  const bool full = socketsOnPort(vault->pid(), httpPort) >= 1000;  // none dropped as idle yet
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rawStatus(httpPort, "GET /list HTTP/1.1\r\nHost: x\r\n\r\n", 1s), 200) << i;
  }
  if (full) {
    EXPECT_TRUE(vault->waitForLog("HTTP connection limit 1000 reached: refused 0 connection(s), closed ", 5s))
        << vault->ownLog();
  }
  for (int fd : idle) ::close(fd);

  auto pushDescriptors = [&] { return socketsOnPort(vault->pid(), pushPort); };
  std::vector<int> pushers;
  for (int i = 0; i < 50; ++i) pushers.push_back(connectTo(pushPort));
  ASSERT_TRUE(vault->waitForLog("New client: ", 5s, 50)) << vault->ownLog();
  ASSERT_EQ(pushDescriptors(), 50u);
  for (int fd : pushers) ::close(fd);
  // Well before the 30 s idle time-out, with no new connection to sweep them out.
  EXPECT_TRUE(waitUntil([&] { return pushDescriptors() == 0; }, 5s)) << pushDescriptors() << " still open";
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

TEST_F(ChunkvaultProgram, AReloadKeepsAMemoryModelsContentAndTrimsItToALowerLimitFromTheOldest) {
  const auto memoryConfig = [&](int limit) {
    return portsJson(httpPort, pushPort) + R"(,"data_models":[{"id":"mem","type":"memory","limit":)" +
           std::to_string(limit) +
           R"(}],"resources":[{"id":"default","depth":3600,"file_limit":1,"live_fragments":20}]})";
  };
  rewriteConfig = [&] { writeFile(dir.file("chunkvault.json"), memoryConfig(10000000)); };
  rewriteConfig();
  auto vault = start();
  ASSERT_TRUE(connectListening(*vault));  // no sentinel: see connectListening
  const uint64_t t0 = now();
  ASSERT_TRUE(pusher->push("live", 0, 0, t0, 0, fixture("h264_baseline/init.mp4")));
  std::vector<std::string> payloads;
  for (uint32_t i = 0; i < 6; ++i) {  // one item each (2 s apart, items of 1 s)
    payloads.push_back(std::string(10000, static_cast<char>('a' + i)));
    ASSERT_TRUE(pusher->push("live", 0, i + 1, t0 + i * 20000, 20000, payloads.back()));
  }
  ASSERT_TRUE(waitUntil([&] { return listener->lines().size() == 6; }, 5s)) << vault->log();
  const auto served = [&](uint32_t i) {
    Answer a = http("POST", "/data", request("live", t0 + i * 20000, 20000, false));
    return a.status == 200 && a.body == payloads[i];
  };

  // A higher limit: everything stays.
  writeFile(dir.file("chunkvault.json"), memoryConfig(1000000));
  vault->signal(SIGHUP);
  ASSERT_TRUE(vault->waitForLog("Reusing data model: mem", 5s)) << vault->log();
  for (uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(served(i)) << i;

  // A lower one: the oldest items go until the rest fits, without waiting for a cycle.
  writeFile(dir.file("chunkvault.json"), memoryConfig(25000));
  vault->signal(SIGHUP);
  ASSERT_TRUE(vault->waitForLog("Reusing data model: mem", 5s, 2)) << vault->log();
  ASSERT_TRUE(waitUntil([&] { return !served(3); }, 5s)) << vault->log();
  for (uint32_t i = 0; i < 4; ++i) EXPECT_FALSE(served(i)) << i;
  EXPECT_TRUE(served(4));
  EXPECT_TRUE(served(5));
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

// Counts the entries of a "/time" answer.
size_t entriesOf(const std::string& timeAnswer) { return countOf(timeAnswer, "\"syncTime\""); }

TEST_F(ChunkvaultProgram, AMemoryModelsContentIsServedPastTheIndexDelayAndStatisticsReadNoIdleItemBack) {
  // "live" is filed into a memory model without limit, "cam" into a file model; the live
  // lists hold nothing, so every answer comes from the models.
  const auto text = [&] {
    return portsJson(httpPort, pushPort) +
           R"(,"admin_password":"s3cret","index_optimize_delay":1,"data_models":[{"id":"mem","type":"memory",)" +
           R"("limit":-1},{"id":"disk","type":"file","fill_percent":100,"path":")" + dir.file("store") +
           R"("}],"resources":[{"id":"live","depth":3600,"file_limit":600,"live_fragments":0,"data_model":"mem"},)" +
           R"({"id":"cam","depth":3600,"file_limit":600,"live_fragments":0,"data_model":"disk"}]})";
  };
  rewriteConfig = [&] { writeFile(dir.file("chunkvault.json"), text()); };
  rewriteConfig();
  auto vault = start();
  PushSender pusher(pushPort);
  ASSERT_TRUE(pusher.connected());
  const uint64_t t0 = now();
  std::string pushed;
  for (const char* rid : {"live", "cam"}) {
    ASSERT_TRUE(pusher.push(rid, 0, 0, t0, 0, fixture("h264_baseline/init.mp4")));
    pushed.clear();
    for (uint32_t i = 0; i < 5; ++i) {
      const std::string seg = fixture("h264_baseline/seg-" + std::to_string(i % 3) + ".m4s");
      ASSERT_TRUE(pusher.push(rid, 0, i + 1, t0 + i * 10000, 10000, seg));
      pushed += seg;
    }
  }
  const auto timeOf = [&](const char* rid) { return http("POST", "/time", request(rid, t0, 50000, false)).body; };
  ASSERT_TRUE(waitUntil([&] { return entriesOf(timeOf("live")) == 5 && entriesOf(timeOf("cam")) == 5; }, 10s))
      << vault->log();

  // The cleaner runs a cycle on every reload of a changed file; each round changes it and
  // waits a little for the cycle. The index delay has passed for certain once the file
  // model's idle item was unloaded.
  int round = 0;
  const auto cleanerCycle = [&] {
    writeFile(dir.file("chunkvault.json"), text() + std::string(static_cast<size_t>(++round), ' '));
    vault->signal(SIGHUP);
    vault->waitForLog("Unloaded ", 1s, static_cast<size_t>(round));
  };
  const std::string item = std::to_string(t0 / 10000);
  ASSERT_TRUE(waitUntil(
      [&] {
        cleanerCycle();
        return vault->log().find("Unloaded item index " + item + " for cam ") != std::string::npos;
      },
      60s))
      << vault->log();
  EXPECT_EQ(vault->log().find("Unloaded item index " + item + " for live "), std::string::npos) << vault->log();
  EXPECT_EQ(entriesOf(timeOf("live")), 5u) << timeOf("live");
  Answer data = http("POST", "/data", request("live", t0, 50000, false));
  EXPECT_EQ(data.status, 200);
  EXPECT_TRUE(data.body == pushed) << data.body.size() << " bytes instead of " << pushed.size();

  // Statistics collections (every 10 s) with cleaner cycles in between: the idle item is
  // described without being read back from disk.
  const size_t collected = countOf(vault->log(), "Collected resources statistics");
  ASSERT_TRUE(waitUntil(
      [&] {
        cleanerCycle();
        return countOf(vault->log(), "Collected resources statistics") >= collected + 2;
      },
      60s))
      << vault->log();
  EXPECT_EQ(vault->log().find("Lazy reloading item " + item + " for cam "), std::string::npos) << vault->log();
  const Json::Value stats = parseJson(http("GET", "/api/stat.json", "", {"-u", "admin:s3cret"}).body);
  bool described = false;
  for (const auto& resource : stats["resources"]) {
    if (resource["id"].asString() != "cam") continue;
    described = resource["last_item_tracks"][0]["entries_count"].asString() == "5";
  }
  EXPECT_TRUE(described) << stats.toStyledString();
  // Served from the index once asked for: loaded exactly once.
  EXPECT_EQ(entriesOf(timeOf("cam")), 5u);
  EXPECT_EQ(countOf(vault->log(), "Lazy reloading item " + item + " for cam "), 1u) << vault->log();
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

TEST_F(ChunkvaultProgram, AReloadMakesTheModelThatCouldNotBeMadeAndNegativeSettingsStore) {
  fs::remove_all(dir.path() / "store");
  // Values the file model and the resources take with their meaning: fill and descriptor
  // limits out of range give the model's defaults; a negative depth, file_limit or
  // source_timeout sets no bound.
  rewriteConfig = [&] {
    writeFile(dir.file("chunkvault.json"),
              portsJson(httpPort, pushPort) + R"(,"data_models":[{"id":"disk","type":"file","path":")" +
                  dir.file("store") +
                  R"(","fill_percent":150,"fd_limit":100000}],"resources":[{"id":"default","depth":-1,)" +
                  R"("file_limit":-1,"live_fragments":-1,"source_timeout":-1}],"index_optimise_delay":5})");
  };
  rewriteConfig();
  auto vault = start();
  EXPECT_NE(vault->log().find(R"(unknown key "index_optimise_delay" is ignored)"), std::string::npos) << vault->log();
  EXPECT_NE(vault->log().find("Could not create any data model: disk (directory " + dir.file("store")),
            std::string::npos)
      << vault->log();
  ASSERT_TRUE(connectListening(*vault));
  const uint64_t t0 = now();
  ASSERT_FALSE(pushBaseline(*pusher, "cam1", t0, 1).empty());
  ASSERT_TRUE(vault->waitForLog("Could not add entry to :cam1/", 5s)) << vault->log();
  EXPECT_NE(vault->log().find("(no data model could be made)"), std::string::npos) << vault->log();

  // The directory is made; the file is unchanged, and the reload still makes the model.
  fs::create_directories(dir.path() / "store");
  vault->signal(SIGHUP);
  ASSERT_TRUE(vault->waitForLog("Trying again the data models that could not be made", 5s)) << vault->log();
  ASSERT_TRUE(vault->waitForLog("New config is the same. Skipping.", 5s)) << vault->log();
  const std::string seg = fixture("h264_baseline/seg-1.m4s");
  ASSERT_TRUE(pusher->push("cam1", 0, 2, t0 + 10000, 10000, seg));
  ASSERT_TRUE(waitUntil([&] { return listener->lines().size() == 1; }, 5s)) << vault->log();
  EXPECT_NE(listener->lines()[0].find(R"("sequence":"2")"), std::string::npos) << listener->lines()[0];
  Answer data = http("POST", "/data", request("cam1", t0 + 10000, 10000, false));
  EXPECT_EQ(data.status, 200) << vault->log();
  EXPECT_TRUE(data.body == seg) << data.body.size();
  EXPECT_FALSE(fs::is_empty(dir.path() / "store"));
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

TEST_F(ChunkvaultProgram, ASecondServerOnATakenPortExitsWithOneAndTheFirstKeepsEveryPush) {
  auto vault = start();
  ASSERT_TRUE(connectSubscribed(*vault));
  pusher.reset();

  // A second server with its own HTTP and notification ports but the first one's push
  // port; then one whose notification port another process holds.
  const int otherHttp = freeTcpPortPair();
  const int heldHttp = freeTcpPortPair();
  PortHolder holder(heldHttp + 1);
  ASSERT_TRUE(holder.listening());
  struct Case {
    int http;
    std::string reason;
  };
  const Case cases[] = {
      {otherHttp, "Push port " + std::to_string(pushPort) + ": Cannot bind the socket. (Address already in use)"},
      {heldHttp, "Notification port " + std::to_string(heldHttp + 1) +
                     ": Cannot bind the socket. (Address already in use)"},
  };
  for (const auto& c : cases) {
    const std::string file = dir.file("second.json");
    writeFile(file, portsJson(c.http, pushPort) + R"(,"data_models":[{"id":"disk","type":"file","fill_percent":100,"path":")" +
                        dir.file("store") + R"("}]})");
    auto [code, out] = runLogged({program, "-c", file}, dir.file("second.log"), 20s);
    EXPECT_EQ(code, 1) << out;
    const size_t at = out.find(c.reason);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.compare(out.rfind('\n', at) + 1, 3, "[E]"), 0) << out;
    EXPECT_NE(out.find("Exited with errors."), std::string::npos) << out;
  }

  // Four reconnections of a pusher: every one reaches the first server.
  const uint64_t t0 = now();
  for (uint32_t i = 0; i < 4; ++i) {
    // The server takes one pusher per resource at a time: a push that arrives before the
    // previous connection's end was seen is refused as a second source.
    ASSERT_TRUE(waitUntil([&] { return socketsOnPort(vault->pid(), pushPort) == 0; }, 30s)) << i;
    PushSender reconnected(pushPort);
    ASSERT_TRUE(reconnected.connected());
    if (i == 0) {
      ASSERT_TRUE(reconnected.push("cam1", 0, 0, t0, 0, fixture("h264_baseline/init.mp4")));
    }
    ASSERT_TRUE(reconnected.push("cam1", 0, i + 1, t0 + i * 10000, 10000, fixture("h264_baseline/seg-0.m4s")));
    ASSERT_TRUE(waitUntil([&] { return listener->lines().size() == i + 1; }, 30s)) << i << "\n" << vault->log();
  }
  EXPECT_EQ(entriesOf(http("POST", "/time", request("cam1", t0, 40000, false)).body), 4u);
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

TEST_F(ChunkvaultProgram, ConfigurationErrorsNameFileKeyAndValue) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    std::string reason;
  };
  const Case cases[] = {
      {"missing", "", "can't be read: No such file or directory"},
      {"not json", R"({"http_port": 1,)", "Config parse error: "},
      {"push port", R"({"http_port": 1, "tcp_port": "7OOO"})", R"(can`t read API tcp port: "tcp_port" is "7OOO" in )"},
  };
  for (const auto& c : cases) {
    const std::string file = dir.file(std::string(c.name) + ".json");
    if (!c.text.empty()) writeFile(file, c.text);
    auto [code, out] = runLogged({program, "-c", file}, dir.file("out.log"));
    EXPECT_EQ(code, 1) << c.name;
    const size_t at = out.find(c.reason);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << out;
    const size_t lineStart = out.rfind('\n', at) + 1;
    const std::string line = out.substr(lineStart, out.find('\n', at) - lineStart);
    EXPECT_EQ(line.rfind("[E]", 0), 0u) << line;
    EXPECT_NE(line.find(file), std::string::npos) << line;
    EXPECT_NE(out.find("Config is incorrect", at), std::string::npos) << out;
  }
}

// The lines of a log at the given levels ("IWE": Info, Warnings and Errors).
std::vector<std::string> levelLines(const std::string& log, const std::string& levels) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 3 && line[0] == '[' && line[2] == ']' && levels.find(line[1]) != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line.substr(0, 300) + "\n";
  return out.substr(0, 20000);
}

// A resource entry whose "depth" is no number ("1h") is left out with one Error, and the
// archive of its resource stays: at the start its resource keeps all it stores, through the
// cleaner's cycles, and takes pushes. Read as 0, the depth blocked the resource and the
// cleaner deleted what it held.
TEST_F(ChunkvaultProgram, AResourceEntryWhoseDepthIsNoNumberIsLeftOutAndItsArchiveStays) {
  constexpr uint32_t kStored = 20;
  const uint64_t t0 = now() - 7200 * 10000;  // two hours ago, past the default's depth
  writeConfig(R"(,"resources":[{"id":"cam1","depth":86400,"file_limit":1,"live_fragments":0}])");
  {
    auto vault = start();
    ASSERT_TRUE(connectClients());
    ASSERT_TRUE(pusher->push("cam1", 0, 0, t0, 0, fixture("h264_baseline/init.mp4")));
    for (uint32_t i = 0; i < kStored; ++i) {
      ASSERT_TRUE(pusher->push("cam1", 0, i + 1, t0 + i * 100000, 10000, "fragment " + std::to_string(i)));
    }
    ASSERT_TRUE(waitUntil(
        [&] { return entriesOf(http("POST", "/time", request("cam1", t0, kStored * 100000, false)).body) == kStored; },
        20s))
        << vault->log();
    pusher.reset();
    listener.reset();
    vault->signal(SIGTERM);
    ASSERT_EQ(vault->wait(10s), 0);
  }
  // The cleaner runs every 20 s; the index pass, which says so, comes after the depth pass.
  writeConfig(R"(,"index_optimize_delay":1,"resources":[{"id":"cam1","depth":"1h","file_limit":1,)"
              R"("live_fragments":0}])");
  auto vault = start();
  const std::string error = "Config " + dir.file("chunkvault.json") +
                            R"(: resource "cam1" left out: "depth" is "1h", not a whole number)";
  EXPECT_EQ(countOf(vault->ownLog(), error), 1u) << vault->ownLog();
  EXPECT_EQ(countOf(vault->ownLog(), "[E]"), 1u) << vault->ownLog();
  ASSERT_TRUE(vault->waitForLog("Total items for index optimize", 90s, 2)) << vault->ownLog();
  EXPECT_EQ(entriesOf(http("POST", "/time", request("cam1", t0, kStored * 100000, false)).body), kStored)
      << vault->ownLog();
  EXPECT_NE(http("GET", "/list").body.find("\"cam1\""), std::string::npos);
  // It takes pushes as a resource without an entry does.
  ASSERT_TRUE(connectClients());
  const uint64_t later = t0 + kStored * 100000;
  ASSERT_TRUE(pusher->push("cam1", 0, kStored + 1, later, 10000, "after the restart"));
  EXPECT_TRUE(waitUntil(
      [&] { return entriesOf(http("POST", "/time", request("cam1", t0, (kStored + 1) * 100000, false)).body) ==
                   kStored + 1; },
      20s))
      << vault->ownLog();
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

// Pushed numbers at the top (4294967295, the value an edge keeps for itself, and 4294967294)
// are not kept: the track goes on storing the ordinary fragments after them, numbered on. The
// lines a pusher causes with every frame (a session id that changes with each frame, the top
// number over and over) come at most once a minute each, however many frames.
TEST_F(ChunkvaultProgram, TopNumbersNeverEndATrackAndLinesPerFrameAreBounded) {
  constexpr uint32_t kFrames = 20000;
  writeConfig(R"(,"resources":[{"id":"default","depth":86400,"file_limit":600,"live_fragments":0}])");
  auto vault = start();
  ASSERT_TRUE(connectClients());
  const auto began = Clock::now();
  const uint64_t t0 = now() - 7200 * 10000;
  // A first number as high as a track may begin with, then the top one a tick later per
  // number (the time allows the jump), then one below it.
  constexpr uint32_t kFirst = 4294967294u - (1u << 25);
  ASSERT_TRUE(pusher->push("top", 0, 0, t0, 0, fixture("h264_baseline/init.mp4")));
  ASSERT_TRUE(pusher->push("top", 0, kFirst, t0, 1, "a"));
  const uint64_t t1 = t0 + (4294967295u - kFirst) + 10;
  ASSERT_TRUE(pusher->push("top", 0, 4294967295u, t1, 1, "b"));
  ASSERT_TRUE(pusher->push("top", 0, 4294967294u, t1 + 1, 1, "c"));
  // Ordinary fragments after them.
  const uint64_t t2 = t1 + 10000;
  for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(pusher->push("top", 0, 100 + i, t2 + i * 10000, 10000, "d"));
  // A connection that alternates two session ids, then the top number with every frame.
  const uint64_t t3 = t2 + 20 * 10000;
  for (uint32_t i = 0; i < kFrames; ++i) {
    pusher->setSession(i % 2 == 0 ? 7 : 8);
    ASSERT_TRUE(pusher->push("top", 0, 200 + i, t3 + i * 100, 100, "e"));
  }
  pusher->setSession(1);
  const uint64_t t4 = t3 + kFrames * 100;
  for (uint32_t i = 0; i < kFrames; ++i) ASSERT_TRUE(pusher->push("top", 0, 4294967295u, t4 + i * 100, 100, "f"));
  // The frames of one connection are filed in order: once the last resource is listed, all are.
  ASSERT_TRUE(pusher->push("end", 0, 1, t4 + kFrames * 100, 10000, "g"));
  ASSERT_TRUE(waitUntil([&] { return http("GET", "/list").body.find("\"end\"") != std::string::npos; }, 120s))
      << vault->ownLog().substr(0, 20000);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - began).count() + 1;

  // Numbered on past the top numbers, and every ordinary fragment after them stored.
  // (Fragments of a tick each: each is asked for by its time.)
  const std::pair<uint64_t, uint32_t> tops[] = {{t0, kFirst}, {t1, kFirst + 1}, {t1 + 1, kFirst + 2}};
  for (const auto& [time, number] : tops) {
    const std::string answer = http("POST", "/time", request("top", time, 1, false)).body;
    EXPECT_NE(answer.find("\"syncTime\":\"" + std::to_string(time) + "\",\"fragmentTime\":\"" +
                          std::to_string(time) + "\",\"duration\":\"1\",\"sequence\":\"" + std::to_string(number) +
                          "\""),
              std::string::npos)
        << time << "\n" << answer;
  }
  const std::string ordinary = http("POST", "/time", request("top", t2, 20 * 10000, false)).body;
  EXPECT_EQ(entriesOf(ordinary), 20u) << ordinary;
  EXPECT_NE(ordinary.find("\"sequence\":\"" + std::to_string(kFirst + 3) + "\""), std::string::npos) << ordinary;
  // The track takes the frames of both runs.
  // (The newest segment is listed once it is whole: quiet for its length and a second.)
  const std::string newest = "\"syncTime\":\"" + std::to_string(t4 + (kFrames - 1) * 100) + "\"";
  std::string last;
  EXPECT_TRUE(waitUntil(
      [&] {
        last = http("POST", "/time", request("top", t4 + (kFrames - 1) * 100, 100, false)).body;
        return last.find(newest) != std::string::npos;
      },
      30s))
      << last;

  // Lines: one a minute of each kind (with the count held back), not one a frame (those held
  // back go to Debug).
  const std::string log = vault->ownLog();
  const std::vector<std::string> told = levelLines(log, "IWE");
  const auto count = [&](const std::string& text) {
    return std::count_if(told.begin(), told.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_GE(count("Session changed for res: top"), 1);
  EXPECT_LE(count("Session changed for res: top"), minutes) << minutes;
  EXPECT_LE(count("res: top"), 4 * minutes) << joined(told);
  EXPECT_EQ(levelLines(log, "E").size(), 0u) << joined(told);
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

// 200 push connections opened at once (packagers reconnecting after a restart) complete
// their handshakes within a second and are all taken in by the service: the push port's
// listen queue holds them. With a short queue the kernel drops the SYNs it has no room for
// and their clients send them again only after a second, so the bound separates the two.
TEST_F(ChunkvaultProgram, ABurstOf200PushConnectionsIsTakenInAtOnce) {
  writeConfig(R"(,"push_connection_limit":400)");
  auto vault = start();
  constexpr int kBurst = 200;
  testsupport::ConnectBurst burst;
  testsupport::connectBurst(pushPort, kBurst, 1s, burst);
  EXPECT_EQ(burst.handshakes, kBurst) << "connections still in their handshake a second after the burst";
  // Taken in by the service (a bound for a busy machine, not a speed).
  EXPECT_TRUE(vault->waitForLog("New client: ", 30s, kBurst)) << vault->ownLog();
  EXPECT_TRUE(waitUntil([&] { return unacceptedOnPort(pushPort) == 0; }, 30s));
  vault->signal(SIGTERM);
  EXPECT_EQ(vault->wait(10s), 0);
}

}  // namespace
