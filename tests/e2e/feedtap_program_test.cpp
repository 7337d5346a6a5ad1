// feedtap as a process: start-up failures, signals, reload and the admin routes.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/slow_clients.h"

namespace {

using namespace e2e;

struct HttpAnswer {
  int status = 0;
  std::string headers;
  std::string body;
};

class FeedtapProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    feedtap = programPath("feedtap");
    ASSERT_FALSE(feedtap.empty()) << "the feedtap program is not built";
    config = dir.file("feedtap.json");
  }

  std::unique_ptr<Process> start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{feedtap, "-c", config};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv, dir.file("feedtap.log"));
  }

  // Started with its admin server on a fresh port, and answering there.
  std::unique_ptr<Process> startAdmin(const std::string& adminPassword, const std::string& statPassword) {
    auto pick = [&] {
      httpPort = freeTcpPort();
      writeFile(config, adminConfig(adminPassword, statPassword));
    };
    pick();
    return startService([&] { return start(); }, [&](Process&) { return request("GET", "/ping").status == 200; },
                        pick);
  }

  // One request with curl; user "" sends no credentials.
  HttpAnswer request(const std::string& method, const std::string& path, const std::string& user = "",
                     const std::string& password = "", const std::string* body = nullptr) {
    const std::string id = std::to_string(++requests);
    std::vector<std::string> argv{"curl", "-s"};
    if (method == "HEAD") {
      argv.push_back("-I");  // curl then reads no body
    } else {
      argv.insert(argv.end(), {"-X", method});
    }
    argv.insert(argv.end(), {"-o", dir.file("body" + id), "-D", dir.file("head" + id), "-w", "%{http_code}",
                             "http://127.0.0.1:" + std::to_string(httpPort) + path});
    if (!user.empty()) argv.insert(argv.end(), {"-u", user + ":" + password});
    if (body) {
      writeFile(dir.file("post" + id), *body);
      argv.insert(argv.end(), {"--data-binary", "@" + dir.file("post" + id)});
    }
    auto [code, out] = runLogged(argv, dir.file("curl" + id), 10s);
    HttpAnswer a;
    a.status = code == 0 ? std::atoi(out.c_str()) : -1;
    a.headers = readFile(dir.file("head" + id));
    a.body = readFile(dir.file("body" + id));
    return a;
  }

  std::string adminConfig(const std::string& adminPassword, const std::string& statPassword) {
    return R"({"http_port":)" + std::to_string(httpPort) + R"(,"admin_password":")" + adminPassword +
           R"(","stat_password":")" + statPassword + R"(","resources":[],"nodes":[]})";
  }

  TempDir dir;
  std::string feedtap;
  std::string config;
  int httpPort = 0;
  int requests = 0;
};

struct BadStart {
  const char* name;
  std::string configText;  // empty: no file at all
  std::vector<std::string> extraArgs;
  std::string logLine;
  bool reasonNamesFile;  // the reason is an Error record that names the configuration file
};

TEST_F(FeedtapProgram, FailedStartsExitWithOne) {
  const BadStart cases[] = {
      {"missing file", "", {}, "Config file not found:" + config + " (No such file or directory)", true},
      {"not json", "{\"resources\": [", {}, "Can't parse json config " + config + ": ", true},
      {"admin port out of range", R"({"http_port": 65536, "resources": []})", {},
       R"(Config http_port is not a port (a whole number from 0 to 65535): "http_port" is 65536 in )" + config, true},
      {"not an object", "[1, 2]", {}, "Config " + config + " is not a JSON object", true},
      {"no resources", R"({"foo": 1})", {}, R"(Can't parse resources: "resources" is (absent), not a list, in )" + config,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config);
    if (!c.configText.empty()) writeFile(config, c.configText);
    auto p = start(c.extraArgs);
    EXPECT_EQ(p->wait(10s), 1);
    const std::string log = p->log();
    const size_t at = log.find(c.logLine);
    ASSERT_NE(at, std::string::npos) << log;
    if (c.reasonNamesFile) {
      EXPECT_EQ(log.compare(log.rfind('\n', at) + 1, 3, "[E]"), 0) << log;
      EXPECT_NE(log.find("Config is incorrect", at), std::string::npos) << log;
    }
    std::filesystem::remove(dir.file("feedtap.log"));
  }
}

TEST_F(FeedtapProgram, UnsafeResourceIdsAreRefusedAtLoadAndUnknownKeysAreWarned) {
  writeFile(config, R"({"http_port": 0, "nodes": [], "resources": [
      {"id": "cam 1", "url": "udp://127.0.0.1:)" + std::to_string(freeUdpPort()) + R"("},
      {"id": ".hidden", "url": "udp://127.0.0.1:)" + std::to_string(freeUdpPort()) + R"("},
      {"id": "cam1", "url": "udp://127.0.0.1:)" + std::to_string(freeUdpPort()) + R"(", "target_duraton": 2}],
      "log_foldr": ""})");
  auto p = start();
  ASSERT_TRUE(p->waitForLog("Feedtap started.", 10s)) << p->log();
  const std::string log = p->log();
  for (const char* id : {"cam 1", ".hidden"}) {
    const size_t at = log.find(std::string("Resource id \"") + id + "\" is not one safe name");
    ASSERT_NE(at, std::string::npos) << id << "\n" << log;
    EXPECT_EQ(log.compare(log.rfind('\n', at) + 1, 3, "[E]"), 0) << log;
    EXPECT_EQ(log.find(std::string("Creating resource: ") + id), std::string::npos) << log;
  }
  EXPECT_NE(log.find("Creating resource: cam1"), std::string::npos) << log;
  EXPECT_NE(log.find("Config " + config + R"(: resource "cam1": unknown key "target_duraton" is ignored)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(unknown key "log_foldr" is ignored)"), std::string::npos) << log;
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

TEST_F(FeedtapProgram, WithoutAdminPortThereIsNoServerAndNoRelay) {
  writeFile(config, R"({"http_port": 0, "resources": [], "nodes": []})");
  writeFile(config + ".relay", "relay.example.net\n");
  auto p = start();
  ASSERT_TRUE(p->waitForLog("Feedtap started.", 10s)) << p->log();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  const std::string log = p->log();
  EXPECT_NE(log.find("Interrupt process"), std::string::npos) << log;
  EXPECT_NE(log.find("Exited successfully."), std::string::npos);
  EXPECT_EQ(log.find("Stopping relay..."), std::string::npos);
}

TEST_F(FeedtapProgram, SighupReloadsOnlyAChangedFile) {
  writeFile(config, R"({"resources": [], "nodes": []})");
  auto p = start();
  ASSERT_TRUE(p->waitForLog("Feedtap started.", 10s)) << p->log();
  p->signal(SIGHUP);
  ASSERT_TRUE(p->waitForLog("New config is the same. Skipping.", 5s)) << p->log();

  writeFile(config, R"({"resources": [{"id":"cam2","url":"udp://127.0.0.1:)" +
                        std::to_string(freeUdpPort()) + R"("}], "nodes": []})");
  p->signal(SIGHUP);
  ASSERT_TRUE(p->waitForLog("Creating resource: cam2", 5s)) << p->log();

  writeFile(config, "{ broken");
  p->signal(SIGHUP);
  ASSERT_TRUE(p->waitForLog("Config is incorrect. Can't reload.", 5s)) << p->log();
  EXPECT_TRUE(p->running());

  writeFile(config, R"({"resources": [], "nodes": []})");
  p->signal(SIGHUP);
  ASSERT_TRUE(p->waitForLog("Deleting resource: cam2", 5s)) << p->log();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);
}

// A second feedtap on a unicast UDP port the first one receives on does not share it (the
// datagrams would be split between the two): its source waits, with one Error naming the
// port, while the first goes on, and takes the port at its next try once the first feedtap
// has exited, with an Info saying so. A feedtap that waits for the port stops at once.
TEST_F(FeedtapProgram, ASecondFeedtapTakesATakenUnicastPortOnceTheFirstExits) {
  const int udpPort = freeUdpPort();
  const std::string url = "udp://127.0.0.1:" + std::to_string(udpPort);
  writeFile(config, R"({"http_port": 0, "nodes": [], "resources": [{"id": "cam", "url": ")" + url + R"("}]})");
  auto first = start();
  ASSERT_TRUE(first->waitForLog("Stream opened: " + url, 10s)) << first->log();

  auto second = std::make_unique<Process>(std::vector<std::string>{feedtap, "-c", config}, dir.file("second.log"));
  const std::string refusal = "Failed opening stream: " + url + ": UDP port " + std::to_string(udpPort) +
                              " is taken by another receiver (URL: " + url + "); trying again every 5 s";
  ASSERT_TRUE(second->waitForLog(refusal, 10s)) << second->log();
  ASSERT_TRUE(second->waitForLog("Feedtap started.", 10s)) << second->log();
  EXPECT_EQ(second->log().find("Stream opened: "), std::string::npos) << second->log();
  EXPECT_TRUE(first->running());

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0) << first->log();
  EXPECT_EQ(countOf(first->log(), "Stream opened: "), 1u) << first->log();
  const std::string taken = "UDP port " + std::to_string(udpPort) + " is free again, taken after ";
  // The next try comes within 5 s.
  ASSERT_TRUE(second->waitForLog("Stream opened: " + url, 15s)) << second->log();
  const std::string log = second->log();
  for (const auto& [line, level] : {std::pair{refusal, "[E]"}, std::pair{taken, "[I]"}}) {
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.compare(log.rfind('\n', at) + 1, 3, level), 0) << log;
    EXPECT_EQ(countOf(log, line), 1u) << log;
  }
  EXPECT_EQ(countOf(log, "[E]"), 1u) << log;

  // A feedtap stopped while it waits for the port ends at once, not at its next try 5 s on.
  auto third = std::make_unique<Process>(std::vector<std::string>{feedtap, "-c", config}, dir.file("third.log"));
  ASSERT_TRUE(third->waitForLog(refusal, 10s)) << third->log();
  ASSERT_TRUE(third->waitForLog("Feedtap started.", 10s)) << third->log();
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(4s), 0) << third->log();

  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(10s), 0) << second->log();
}

// A service restarted often: the log file is counted from its size when it is opened, so it
// rotates across restarts, never grows past its limit by more than one line, and one older
// generation is kept.
TEST_F(FeedtapProgram, LogOfAFeedtapRestartedSixTimesStaysWithinItsLimit) {
  const uint64_t limit = 500;
  fs::create_directories(dir.path() / "logs");
  const std::string logFile = dir.file("logs/feedtap.log");
  writeFile(config, R"({"http_port": 0, "nodes": [], "resources": [], "log_level": "debug", "log_folder": ")" +
                        dir.file("logs") + R"(", "log_rotation_size": )" + std::to_string(limit) + "}");
  bool rotated = false;
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("start " + std::to_string(run + 1));
    auto p = start();
    // Its records go to the file from here on (a stop that comes early is as good as any).
    ASSERT_TRUE(waitUntil([&] { return p->ownLog().find("Opening log file: " + logFile) != std::string::npos; }, 10s))
        << p->log();
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait(10s), 0) << p->log();
    EXPECT_LE(fs::file_size(logFile), limit) << readFile(logFile);
    if (!fs::exists(logFile + ".0")) continue;
    rotated = true;
    // The older generation ends with the line that took it past the limit.
    const std::string older = readFile(logFile + ".0");
    ASSERT_FALSE(older.empty());
    const size_t lastLine = older.rfind('\n', older.size() - 2) + 1;
    EXPECT_LE(lastLine, limit) << older;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() / "logs")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"feedtap.log", "feedtap.log.0"}));
  }
  EXPECT_TRUE(rotated) << "six starts never filled " << limit << " bytes";
}

TEST_F(FeedtapProgram, TakenAdminPortEndsWithErrors) {
  // A listener on every IPv4 address holds the port.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  httpPort = ntohs(addr.sin_port);
  writeFile(config, adminConfig("pa", ""));
  auto p = start();
  EXPECT_EQ(p->wait(10s), 1);
  EXPECT_NE(p->log().find("Web server failed: "), std::string::npos) << p->log();
  EXPECT_NE(p->log().find("Exited with errors."), std::string::npos);
  ::close(holder);
}

TEST_F(FeedtapProgram, AdminRoutesCheckCredentialsAndApplyNewPasswords) {
  auto p = startAdmin("pa", "ps");
  ASSERT_EQ(request("GET", "/ping").status, 200) << p->log();
  EXPECT_EQ(request("GET", "/ping?x=1").body, "pong");

  auto denied = request("GET", "/api/config.json", "stat", "ps");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, "Unauthorized request\n");
  EXPECT_NE(denied.headers.find(R"(WWW-Authenticate: Basic realm="Edgecast Admin", charset="UTF-8")"),
            std::string::npos)
      << denied.headers;

  auto stats = request("GET", "/api/stat.json", "stat", "ps");
  EXPECT_EQ(stats.status, 200);
  EXPECT_NE(stats.headers.find("Content-Type: application/json"), std::string::npos);
  Json::Value doc;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(stats.body.data(), stats.body.data() + stats.body.size(), &doc, &errors))
      << stats.body;
  EXPECT_EQ(doc["version"].asString(), "1.3.10");
  EXPECT_TRUE(doc["uptime"].isIntegral());
  EXPECT_TRUE(doc["resources"].isArray());
  EXPECT_TRUE(doc["platform"]["threads_count"].isIntegral());
  EXPECT_TRUE(doc["platform"]["interfaces"].isObject());
  EXPECT_NE(stats.body.find("\n\t\"uptime\""), std::string::npos) << "tab indentation";
  EXPECT_EQ(request("GET", "/api/stat.json").status, 401);

  auto file = request("GET", "/api/config.json", "admin", "pa");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, readFile(config));
  EXPECT_NE(file.headers.find("Cache-Control: no-store"), std::string::npos);

  const std::string bad = "{ nope";
  auto refused = request("POST", "/api/config.json", "admin", "pa", &bad);
  EXPECT_EQ(refused.status, 400);
  // The reader's reason follows, naming the configuration file.
  EXPECT_EQ(refused.body.rfind("Config syntax incorrect\nCan't parse json config " + config + ": ", 0), 0u)
      << refused.body;

  // A new admin password posted through the route applies after the reload.
  const std::string rotated = adminConfig("pb", "ps");
  auto posted = request("POST", "/api/config.json", "admin", "pa", &rotated);
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, rotated);
  ASSERT_TRUE(p->waitForLog("Reloading configuration", 5s)) << p->log();
  ASSERT_TRUE(waitUntil([&] { return request("GET", "/api/config.json", "admin", "pa").status == 401; },
                        5s));
  EXPECT_EQ(request("GET", "/api/config.json", "admin", "pb").status, 200);
  EXPECT_EQ(readFile(config), rotated);

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  EXPECT_NE(p->log().find("Stopping relay..."), std::string::npos);
}

TEST_F(FeedtapProgram, EmptyAdminPasswordServesLoopbackClients) {
  auto p = startAdmin("", "ps");
  ASSERT_EQ(request("GET", "/ping").status, 200) << p->log();
  EXPECT_EQ(request("GET", "/api/config.json").status, 200);
  EXPECT_NE(p->log().find("admin_password is empty"), std::string::npos);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

TEST_F(FeedtapProgram, APostedTextThatIsNoConfigurationLeavesTheFileAndTheSourcesAlone) {
  ASSERT_EQ(missingTools({"ffmpeg"}), "");
  PushReceiver receiver;
  const int udp = freeUdpPort();
  // The running configuration with the camera's entry under `id`, after `before`.
  auto configWith = [&](const std::string& id, const std::string& before) {
    return R"({"http_port":)" + std::to_string(httpPort) + R"(,"admin_password":"pa","resources":[)" + before +
           R"({"id":")" + id + R"(","url":"udp://127.0.0.1:)" + std::to_string(udp) +
           R"(","target_duration":1}],"nodes":[{"id":"vault","server":"127.0.0.1","port":)" +
           std::to_string(receiver.port()) + "}]}";
  };
  auto pick = [&] {
    httpPort = freeTcpPort();
    writeFile(config, configWith("cam1", ""));
  };
  pick();
  auto p = startService([&] { return start(); }, [&](Process&) { return request("GET", "/ping").status == 200; },
                        pick);
  Process ffmpeg(liveStreamCommand({"udp://127.0.0.1:" + std::to_string(udp) + "?pkt_size=1316"}, 60),
                 dir.file("ffmpeg.log"));
  ASSERT_TRUE(waitUntil([&] { return receiver.frameCount() >= 3; }, 30s)) << p->log();
  const std::string original = readFile(config);

  // JSON, but no feedtap configuration, or one that leaves a source out: each would stop the
  // running source (the first ones also drop the password). The answer gives the reason after the status text, naming the file the operator posted
  // over, never the temporary file the text was checked in.
  struct Refused {
    std::string body;
    std::string reason;
  };
  const Refused texts[] = {
      {R"({"foo": 1})", "Can't parse resources: \"resources\" is (absent), not a list, in " + config},
      {R"([1, 2])", "Config " + config + " is not a JSON object"},
      {R"({"resources": 5, "admin_password": "pa"})", "Can't parse resources: \"resources\" is 5, not a list, in " + config},
      {R"({"http_port": 70000, "resources": []})",
       "Config http_port is not a port (a whole number from 0 to 65535): \"http_port\" is 70000 in " + config},
      // The running camera under an id it would be left out for, or beside an entry that
      // would be: refused whole, naming the entry.
      {configWith("cam 2", ""), "Config " + config +
                                    ": Resource id \"cam 2\" is not one safe name (letters, digits, \".\", \"_\", "
                                    "\"-\", not starting with \".\"), storage servers refuse it"},
      {configWith("cam1", R"({"id":"cam/3","url":"udp://127.0.0.1:1"},)"),
       "Config " + config +
           ": Resource id \"cam/3\" is not one safe name (letters, digits, \".\", \"_\", \"-\", not starting with "
           "\".\"), storage servers refuse it"},
      {configWith("cam1", R"({"id":"cam3"},)"),
       "Config " + config + ": resource \"cam3\": Can't read resource URL: \"url\" is (absent)"},
  };
  for (const auto& [body, reason] : texts) {
    auto refused = request("POST", "/api/config.json", "admin", "pa", &body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.body, "Config syntax incorrect\n" + reason + "\n") << body;
    EXPECT_EQ(readFile(config), original) << body;
    EXPECT_FALSE(fs::exists(config + ".tmp")) << body;
  }
  // The source goes on being pushed; nothing was reloaded or deleted.
  const size_t before = receiver.frameCount();
  EXPECT_TRUE(waitUntil([&] { return receiver.frameCount() >= before + 2; }, 30s)) << p->log();
  EXPECT_EQ(request("GET", "/api/config.json", "admin", "pa").status, 200);
  const std::string log = p->log();
  EXPECT_EQ(log.find(".tmp"), std::string::npos) << log;
  EXPECT_EQ(log.find("Reloading configuration"), std::string::npos) << log;
  EXPECT_EQ(log.find("Deleting resource: cam1"), std::string::npos) << log;

  ffmpeg.signal(SIGTERM);
  ffmpeg.wait(10s);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

TEST_F(FeedtapProgram, ConfigPostsItsReaderRejectsAreAnswered400AndHeadAnswersGetRoutes) {
  auto p = startAdmin("pa", "ps");
  ASSERT_EQ(request("GET", "/ping").status, 200) << p->log();
  const std::string original = readFile(config);
  EXPECT_NE(p->log().find("Open descriptor limit: "), std::string::npos) << p->log();

  // The JSON reader throws on these (past its own nesting limit), or would overflow.
  for (size_t depth : {2000, 200000}) {
    const std::string deep = R"({"http_port":)" + std::to_string(httpPort) + R"(,"x":)" + std::string(depth, '[');
    auto refused = request("POST", "/api/config.json", "admin", "pa", &deep);
    EXPECT_EQ(refused.status, 400) << depth;
    EXPECT_EQ(refused.body, "Config syntax incorrect\nJSON nested deeper than 32 levels in " + config + "\n") << depth;
    EXPECT_FALSE(fs::exists(config + ".tmp")) << depth;
    EXPECT_EQ(readFile(config), original);
  }

  for (const char* path : {"/ping", "/api/stat.json", "/api/config.json"}) {
    auto get = request("GET", path, "admin", "pa");
    auto head = request("HEAD", path, "admin", "pa");
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(get.body.size()) + "\r\n"), std::string::npos)
        << path << "\n" << head.headers;
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

// A thousand admin clients that send a configuration a byte every 2 s, and one that states
// a body without credentials: new clients are answered while the slow ones are held, and
// the post without credentials is refused on its head.
TEST_F(FeedtapProgram, SlowBodiesNeverKeepNewClientsOutAndAConfigPostIsRefusedOnItsHead) {
  ASSERT_TRUE(raiseDescriptorLimit());
  auto tap = startAdmin("s3cret", "");
  expectRefusedOnTheHeadAndAnsweredUnderSlowBodies(tap->pid(), httpPort, kConfigPostAsAdmin,
                                                   "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  tap->signal(SIGTERM);
  EXPECT_EQ(tap->wait(20s), 0);
}

}  // namespace
