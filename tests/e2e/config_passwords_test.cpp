// The passwords of the three services' admin routes as processes: a number is the password
// its digits spell, at start and posted; a configuration whose "admin_password" or
// "stat_password" is neither a JSON string nor a number is refused, posted or reloaded from
// the file, and the passwords in force stay.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

enum class Service { Chunkvault, Feedtap, Edgecast };

std::string serviceName(Service s) {
  switch (s) {
    case Service::Chunkvault:
      return "chunkvault";
    case Service::Feedtap:
      return "feedtap";
    case Service::Edgecast:
      return "edgecast";
  }
  return "";
}

void PrintTo(Service s, std::ostream* os) { *os << serviceName(s); }

class ConfigPasswords : public ::testing::TestWithParam<Service> {
 protected:
  void SetUp() override {
    ASSERT_EQ(missingTools({"curl"}), "");
    program = programPath(serviceName(GetParam()));
    ASSERT_FALSE(program.empty()) << serviceName(GetParam()) << " is not built";
    config = dir.file(serviceName(GetParam()) + ".json");
    fs::create_directories(dir.path() / "logs");
    pickPorts();
  }

  void pickPorts() {
    httpPort = freeTcpPortPair();
    pushPort = freeTcpPort();
    writeFile(config, configText(R"("s3cret")", R"("peek")"));
  }

  // The service's configuration with the two password values given as JSON text.
  std::string configText(const std::string& admin, const std::string& stat) const {
    const std::string passwords = R"("admin_password": )" + admin + R"(, "stat_password": )" + stat;
    const std::string port = std::to_string(httpPort);
    switch (GetParam()) {
      case Service::Chunkvault:
        return R"({"http_port": )" + port + R"(, "tcp_port": )" + std::to_string(pushPort) + ", " + passwords +
               R"(, "data_models": []})";
      case Service::Feedtap:
        return R"({"http_port": )" + port + ", " + passwords + R"(, "resources": [], "nodes": []})";
      case Service::Edgecast:
        return R"({"storages": ["127.0.0.1:1"], "http_port": )" + port + R"(, "log_folder": ")" + dir.file("logs") +
               R"(", )" + passwords + "}";
    }
    return "";
  }

  // The service's own log (edgecast writes it into its log folder).
  std::string log() const {
    return readFile(GetParam() == Service::Edgecast ? dir.file("logs/edgecast.log") : dir.file("service.log"));
  }

  std::unique_ptr<Process> start() {
    if (GetParam() == Service::Edgecast) {
      return startService(
          [&] { return std::make_unique<Process>(std::vector<std::string>{program, "-c", config}, dir.file("service.log")); },
          [&](Process&) { return log().find("Listening on port") != std::string::npos; },
          [&] {
            fs::remove(dir.file("logs/edgecast.log"));
            pickPorts();
          },
          [&](Process&) { return logSaysPortTaken(log()); });
    }
    return startService(
        [&] { return std::make_unique<Process>(std::vector<std::string>{program, "-c", config}, dir.file("service.log")); },
        [&](Process&) { return http("GET", "/ping").status == 200; }, [&] { pickPorts(); });
  }

  // user "" sends no credentials.
  HttpAnswer http(const std::string& method, const std::string& path, const std::string& user = "",
                  const std::string& body = "") {
    std::vector<std::string> extra;
    if (!user.empty()) extra = {"-u", user};
    return curlRequest(dir, httpPort, method, path, body, extra);
  }

  // Both routes ask for the configured passwords: nothing passes without them, from
  // loopback too, and the configured ones pass.
  void expectPasswordsInForce() {
    EXPECT_EQ(http("GET", "/api/config.json").status, 401);
    EXPECT_EQ(http("GET", "/api/stat.json").status, 401);
    EXPECT_EQ(http("GET", "/api/config.json", "admin:s3cret").status, 200);
    EXPECT_EQ(http("GET", "/api/stat.json", "stat:peek").status, 200);
  }

  // Waits for the outcome of a reload asked by SIGHUP: the count-th line `outcome`.
  bool reloadEndsWith(Process& p, const std::string& outcome, size_t count) {
    p.signal(SIGHUP);
    return waitUntil([&] { return countOf(log(), outcome) >= count; }, 10s);
  }

  TempDir dir;
  std::string program;
  std::string config;
  int httpPort = 0;
  int pushPort = 0;
};

struct BadValue {
  const char* json;
  const char* named;  // how the reason names it (a number, an object or an array may be a secret)
};

const BadValue kBadValues[] = {
    {R"({"x": "y"})", "an object"}, {"{}", "an object"}, {"[123456]", "an array"}, {"true", "true"},
    {"false", "false"},           {"null", "null"},      {R"(["s3cret"])", "an array"},
};

TEST_P(ConfigPasswords, APasswordOfAnotherKindIsRefusedAndThePasswordsInForceStay) {
  auto p = start();
  ASSERT_TRUE(p->running()) << log();
  const std::string original = readFile(config);
  expectPasswordsInForce();

  for (const char* key : {"admin_password", "stat_password"}) {
    const bool admin = std::string(key) == "admin_password";
    for (const auto& bad : kBadValues) {
      SCOPED_TRACE(std::string(key) + " " + bad.json);
      const std::string body = configText(admin ? bad.json : R"("s3cret")", admin ? R"("peek")" : bad.json);
      HttpAnswer refused = http("POST", "/api/config.json", "admin:s3cret", body);
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(refused.body, std::string("Config syntax incorrect\ncan`t read ") + (admin ? "admin" : "stat") +
                                  " password (a JSON string or number): \"" + key + "\" is " + bad.named + " in " +
                                  config + "\n");
      EXPECT_EQ(readFile(config), original);
      EXPECT_FALSE(fs::exists(config + ".tmp"));
    }
  }
  // Nothing was installed: a reload finds the running file.
  ASSERT_TRUE(reloadEndsWith(*p, "New config is the same. Skipping.", 1)) << log();
  EXPECT_EQ(countOf(log(), "Reloading configuration"), 1u) << log();
  expectPasswordsInForce();

  // A file edited by hand the same way does not reload either.
  writeFile(config, configText(R"({"x": "y"})", R"("peek")"));
  ASSERT_TRUE(reloadEndsWith(*p, "Config is incorrect. Can't reload.", 1)) << log();
  EXPECT_NE(log().find("\"admin_password\" is an object in " + config), std::string::npos) << log();
  expectPasswordsInForce();

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(20s), 0) << log();
}

TEST_P(ConfigPasswords, AServiceDoesNotStartWithAPasswordOfAnotherKind) {
  writeFile(config, configText(R"("s3cret")", "null"));
  auto [code, out] = runLogged({program, "-c", config}, dir.file("start.log"), 20s);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find(R"("stat_password" is null in )" + config), std::string::npos) << out;
  EXPECT_NE(out.find("Config is incorrect"), std::string::npos) << out;
}

// A number is the password its digits spell: a service starts with one and asks for it, and
// a posted configuration with one is taken and its passwords put in force.
TEST_P(ConfigPasswords, ANumberIsThePasswordItsDigitsSpell) {
  writeFile(config, configText("123456", "2024"));
  auto p = start();
  ASSERT_TRUE(p->running()) << log();
  EXPECT_EQ(http("GET", "/api/config.json").status, 401);
  EXPECT_EQ(http("GET", "/api/stat.json").status, 401);
  EXPECT_EQ(http("GET", "/api/config.json", "admin:123456").status, 200);
  EXPECT_EQ(http("GET", "/api/stat.json", "stat:2024").status, 200);

  const std::string body = configText(R"("s3cret")", "1e3");
  HttpAnswer taken = http("POST", "/api/config.json", "admin:123456", body);
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(readFile(config), body);
  ASSERT_TRUE(waitUntil([&] { return http("GET", "/api/stat.json", "stat:1e3").status == 200; }, 10s)) << log();
  EXPECT_EQ(http("GET", "/api/config.json", "admin:s3cret").status, 200);
  EXPECT_EQ(http("GET", "/api/config.json", "admin:123456").status, 401);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(20s), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Services, ConfigPasswords,
                         ::testing::Values(Service::Chunkvault, Service::Feedtap, Service::Edgecast),
                         [](const ::testing::TestParamInfo<Service>& info) { return serviceName(info.param); });

}  // namespace
