// edgecast as a process: start-up failures, the admin and player routes over HTTP,
// reloads on SIGHUP and on a posted configuration, the ordered stop, a taken port, and one
// access-log line per answered request.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

class EdgecastProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    program = programPath("edgecast");
    ASSERT_FALSE(program.empty()) << "the edgecast program is not built";
    ASSERT_EQ(missingTools({"curl"}), "");
    httpPort = freeTcpPort();
    fs::create_directories(dir.path() / "logs");
    writeConfig("s3cret");
  }

  std::string configText(const std::string& adminPassword) const {
    return R"({"storages": ["127.0.0.1:1"], "http_port": )" + std::to_string(httpPort) + R"(, "log_folder": ")" +
           dir.file("logs") + R"(", "admin_password": ")" + adminPassword + R"(", "stat_password": "peek"})";
  }
  void writeConfig(const std::string& adminPassword) {
    password = adminPassword;
    writeFile(configPath(), configText(adminPassword));
  }
  std::string configPath() const { return dir.file("edgecast.json"); }
  std::string mainLog() const { return readFile(dir.file("logs/edgecast.log")); }
  std::string accessLog() const { return readFile(dir.file("logs/access.log")); }
  bool waitForMainLog(const std::string& text, size_t count = 1) {
    return waitUntil([&] { return countOf(mainLog(), text) >= count; }, 10s);
  }

  // Started and listening; on a fresh port (and a fresh log) when its port was taken meanwhile.
  std::unique_ptr<Process> start() {
    auto p = startService(
        [&] { return std::make_unique<Process>(std::vector<std::string>{program, "-c", configPath()}, dir.file("stdout.log")); },
        [&](Process&) { return mainLog().find("Listening on port") != std::string::npos; },
        [&] {
          fs::remove(dir.file("logs/edgecast.log"));
          httpPort = freeTcpPort();
          writeConfig(password);
        },
        [&](Process&) { return logSaysPortTaken(mainLog()); });
    EXPECT_NE(mainLog().find("Listening on port"), std::string::npos) << p->log() << mainLog();
    return p;
  }

  HttpAnswer http(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::vector<std::string>& extra = {}) {
    ++answered;
    return curlRequest(dir, httpPort, method, path, body, extra);
  }
  int adminStatus(const std::string& password) {
    return http("GET", "/api/config.json", "", {"-u", "admin:" + password}).status;
  }

  TempDir dir;
  std::string program;
  int httpPort = 0;
  std::string password;  // the admin password of the configuration written last
  size_t answered = 0;
};

TEST_F(EdgecastProgram, StartUpFailuresAndVersion) {
  auto [code, out] = runLogged({program, "-v", "-c", configPath()}, dir.file("version.log"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "Edgecast version: 1.3.10\n");
  std::tie(code, out) = runLogged({program}, dir.file("none.log"));
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("Config file path was not provided"), std::string::npos) << out;
  std::tie(code, out) = runLogged({program, "--bogus"}, dir.file("bogus.log"));
  EXPECT_EQ(code, 2);
  EXPECT_NE(out.find("Can't parse command options"), std::string::npos) << out;
  writeFile(dir.file("bad.json"), R"({"storages": [], "http_port": "abc"})");
  std::tie(code, out) = runLogged({program, "-c", dir.file("bad.json")}, dir.file("bad.log"));
  EXPECT_EQ(code, 1) << "a configuration that does not load is a failed start";
  EXPECT_NE(out.find("Config is incorrect"), std::string::npos) << out;
}

TEST_F(EdgecastProgram, ServesReloadsAndStopsInOrder) {
  auto edgecast = start();
  HttpAnswer stat = http("GET", "/api/stat.json", "", {"-u", "stat:peek"});
  EXPECT_EQ(stat.status, 200);
  EXPECT_EQ(parseJson(stat.body)["version"].asString(), "1.3.10") << stat.body;
  EXPECT_EQ(http("GET", "/api/stat.json").status, 401);
  // Its only storage never answers: a resource it may hold is to be asked again.
  EXPECT_EQ(http("GET", "/cam1/index.m3u8?uuid=u").status, 503);
  EXPECT_EQ(http("GET", "/cam1/a/b/c").body, "bad format\n");
  EXPECT_EQ(http("OPTIONS", "/cam1/index.m3u8").status, 200);
  EXPECT_EQ(http("DELETE", "/cam1/index.m3u8").status, 405);

  // SIGHUP with the same file; then a file that does not load keeps the old password.
  edgecast->signal(SIGHUP);
  ASSERT_TRUE(waitForMainLog("New config is the same. Skipping.")) << mainLog();
  writeFile(configPath(), "{ not json");
  edgecast->signal(SIGHUP);
  ASSERT_TRUE(waitForMainLog("Config is incorrect. Can't reload.")) << mainLog();
  EXPECT_EQ(adminStatus("s3cret"), 200);

  // A new password is in force after the reload.
  writeConfig("n3w");
  edgecast->signal(SIGHUP);
  ASSERT_TRUE(waitForMainLog("Reloading configuration", 3));
  ASSERT_TRUE(waitUntil([&] { return adminStatus("n3w") == 200; }, 10s)) << mainLog();
  EXPECT_EQ(adminStatus("s3cret"), 401);

  // A posted configuration is checked, stored and reloaded.
  EXPECT_EQ(http("POST", "/api/config.json", R"({"http_port": 1})", {"-u", "admin:n3w"}).status, 400);
  EXPECT_FALSE(fs::exists(configPath() + ".tmp"));
  const std::string posted = configText("p0st");
  HttpAnswer post = http("POST", "/api/config.json", posted, {"-u", "admin:n3w"});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, posted);
  EXPECT_NE(post.headers.find("Cache-Control: no-store"), std::string::npos) << post.headers;
  EXPECT_EQ(readFile(configPath()), posted);
  ASSERT_TRUE(waitUntil([&] { return adminStatus("p0st") == 200; }, 10s)) << mainLog();

  // Every answered request has exactly one line.
  ASSERT_TRUE(waitUntil([&] { return countOf(accessLog(), "\n") >= answered; }, 10s)) << accessLog();
  EXPECT_EQ(countOf(accessLog(), "\n"), answered) << accessLog();
  EXPECT_NE(accessLog().find("\"GET /cam1/index.m3u8?uuid=u\" 503 "), std::string::npos) << accessLog();

  edgecast->signal(SIGTERM);
  EXPECT_EQ(edgecast->wait(20s), 0);
  const std::string log = mainLog();
  size_t at = 0;
  for (const char* step : {"Stopping relay...", "Stopping HTTP server...", "Stopping worker pool...",
                           "Stopping worker...", "Stopping services...", "Exited successfully."}) {
    const size_t found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << log;
    at = found;
  }
  for (const char* secret : {"s3cret", "n3w", "p0st", "peek"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(EdgecastProgram, ConfigurationErrorsNameTheirReasonAndUnknownKeysAreWarned) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    std::string reason;
  };
  const Case cases[] = {
      {"missing", "", "can't be read: No such file or directory"},
      {"not json", R"({"storages": ["127.0.0.1:1"], "http_port": 1,)", "Config parse error: "},
      {"storage for storages", R"({"storage": ["127.0.0.1:1"], "http_port": 1})", R"(has no "storages" list)"},
      {"port", R"({"storages": ["127.0.0.1:1"], "http_port": "abc"})", R"(can`t read http port: "http_port" is "abc")"},
  };
  for (const auto& c : cases) {
    const std::string file = dir.file(std::string(c.name) + ".json");
    if (!c.text.empty()) writeFile(file, c.text);
    auto [code, out] = runLogged({program, "-c", file}, dir.file("out.log"));
    EXPECT_EQ(code, 1) << c.name;
    // The reason is an Error of its own, naming the file, before the service gives up.
    const size_t reason = out.find(c.reason);
    ASSERT_NE(reason, std::string::npos) << c.name << "\n" << out;
    const size_t lineStart = out.rfind('\n', reason) + 1;
    const std::string line = out.substr(lineStart, out.find('\n', reason) - lineStart);
    EXPECT_EQ(line.rfind("[E]", 0), 0u) << c.name << ": " << line;
    EXPECT_NE(line.find(file), std::string::npos) << c.name << ": " << line;
    EXPECT_NE(out.find("Config is incorrect"), std::string::npos) << c.name << "\n" << out;
  }

  // A typo in a key loads with a Warning naming it, at the top level and in an entry.
  writeFile(configPath(), R"({"storages": ["127.0.0.1:1"], "http_port": )" + std::to_string(httpPort) +
                              R"(, "log_folder": ")" + dir.file("logs") + R"(", "admin_pasword": "x",)" +
                              R"( "resources": [{"id": "cam1", "segment_cont": 4, "segment_count": 4}]})");
  auto edgecast = start();
  // Loaded before the log file is opened: on standard output.
  EXPECT_NE(edgecast->log().find(R"(unknown key "admin_pasword" is ignored)"), std::string::npos) << edgecast->log();
  EXPECT_NE(edgecast->log().find("Config " + configPath() + R"(: resource "cam1": unknown key "segment_cont" is ignored)"),
            std::string::npos)
      << edgecast->log();
  edgecast->signal(SIGTERM);
  EXPECT_EQ(edgecast->wait(20s), 0);
}

TEST_F(EdgecastProgram, ASetStatPasswordIsAskedForEvenOnLoopbackWithoutAnAdminPassword) {
  writeConfig("");
  auto edgecast = start();
  EXPECT_EQ(http("GET", "/api/stat.json").status, 401);
  EXPECT_EQ(http("GET", "/api/stat.json", "", {"-u", "admin:"}).status, 401);
  EXPECT_EQ(http("GET", "/api/stat.json", "", {"-u", "stat:wrong"}).status, 401);
  EXPECT_EQ(http("GET", "/api/stat.json", "", {"-u", "stat:peek"}).status, 200);
  // The configuration routes stay open to this host, as an empty admin password says.
  EXPECT_EQ(http("GET", "/api/config.json").status, 200);
  edgecast->signal(SIGTERM);
  EXPECT_EQ(edgecast->wait(20s), 0);
}

TEST_F(EdgecastProgram, ATakenPortEndsTheServiceWithExitCodeOne) {
  auto holder = std::make_unique<PortHolder>(httpPort);
  ASSERT_TRUE(holder->listening());
  auto [code, out] = runLogged({program, "-c", configPath()}, dir.file("taken.log"), 20s);
  holder.reset();
  EXPECT_EQ(code, 1);
  const std::string log = mainLog();
  EXPECT_NE(log.find("Web server failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("Exited with errors."), std::string::npos) << log;
}

}  // namespace
