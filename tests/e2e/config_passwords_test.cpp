// The passwords of the three services' admin routes as processes: a number is the password
// its digits spell, at start and posted; a configuration whose "admin_password" or
// "stat_password" is neither a JSON string nor a number is refused, posted or reloaded from
// the file, and the passwords in force stay. The same for the other values that the README
// says fail the load.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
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

  // The service's configuration with the two password values given as JSON text; `members`
  // (JSON members) take the place of the service's own of the same names, or are added.
  std::string configText(const std::string& admin, const std::string& stat,
                         const std::vector<std::pair<std::string, std::string>>& members = {}) const {
    std::vector<std::pair<std::string, std::string>> all;
    if (GetParam() == Service::Edgecast) all.emplace_back("storages", R"(["127.0.0.1:1"])");
    all.emplace_back("http_port", std::to_string(httpPort));
    all.emplace_back("admin_password", admin);
    all.emplace_back("stat_password", stat);
    switch (GetParam()) {
      case Service::Chunkvault:
        all.emplace_back("tcp_port", std::to_string(pushPort));
        all.emplace_back("data_models", "[]");
        break;
      case Service::Feedtap:
        all.emplace_back("resources", "[]");
        all.emplace_back("nodes", "[]");
        break;
      case Service::Edgecast:
        all.emplace_back("log_folder", '"' + dir.file("logs") + '"');
        break;
    }
    for (const auto& [name, value] : members) {
      auto it = std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.first == name; });
      if (it != all.end()) {
        it->second = value;
      } else {
        all.emplace_back(name, value);
      }
    }
    std::string text = "{";
    for (const auto& [name, value] : all) text += (text.size() > 1 ? ", \"" : "\"") + name + "\": " + value;
    return text + "}";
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

// Values the README says fail the load, which the three services
// would otherwise take for something else: at start the service ends with exit code
// 1, a POST of one is answered 400 with the reason and installs nothing, and a reload of one
// keeps the running configuration.
struct RefusedValue {
  Service service;
  std::string name, value;  // the member
  std::string reason;       // "<config>" stands for the file
};

std::vector<RefusedValue> refusedValues(int port) {
  const std::string hex = "not a text of hexadecimal digits in <config>";
  const std::string portRule = "Config http_port is not a port (a whole number from 0 to 65535): \"http_port\" is ";
  return {
      {Service::Edgecast, "wv_key", "1234", "can`t read wv key: \"wv_key\" is a number, " + hex},
      {Service::Edgecast, "wv_key", "true", "can`t read wv key: \"wv_key\" is true, " + hex},
      {Service::Edgecast, "wv_iv", R"({"iv": "00"})", "can`t read wv iv: \"wv_iv\" is an object, " + hex},
      {Service::Edgecast, "wv_iv", "[]", "can`t read wv iv: \"wv_iv\" is an array, " + hex},
      {Service::Edgecast, "storages", R"("127.0.0.1:1")",
       "Config <config>: \"storages\" is a string, not a list of storage servers (\"host:port\" texts)"},
      {Service::Edgecast, "storages", R"({"a": "127.0.0.1:1"})",
       "Config <config>: \"storages\" is an object, not a list of storage servers (\"host:port\" texts)"},
      {Service::Edgecast, "resources", R"("cam1")",
       "Config <config>: \"resources\" is a string, not a list of resource entries"},
      {Service::Edgecast, "resources", R"({"id": "cam1", "segment_count": 4})",
       "Config <config>: \"resources\" is an object with members that are no resource entries, not a list of "
       "resource entries"},
      {Service::Feedtap, "http_port", '"' + std::to_string(port) + '"', portRule + '"' + std::to_string(port) + "\" in <config>"},
      {Service::Feedtap, "http_port", R"({"port": )" + std::to_string(port) + "}",
       portRule + R"({"port":)" + std::to_string(port) + "} in <config>"},
      {Service::Feedtap, "http_port", "true", portRule + "true in <config>"},
      // Lists and values the services would take as no list, or as some text, without a word.
      {Service::Chunkvault, "data_models", "5", "Config <config>: \"data_models\" is a number, not a list of data model entries"},
      {Service::Chunkvault, "resources", R"("default")",
       "Config <config>: \"resources\" is a string, not a list of resource entries"},
      {Service::Chunkvault, "log_folder", "true", "Config <config>: \"log_folder\" is true, not a text (a folder)"},
      {Service::Feedtap, "nodes", "5", "Config <config>: \"nodes\" is a number, not a list of node entries"},
      {Service::Edgecast, "keepalive_timeout", "true",
       "Config <config>: \"keepalive_timeout\" is true, not a number (or a text of its digits)"},
      {Service::Edgecast, "wv_iv", R"("zz")", "can`t read wv iv: \"wv_iv\" is (not shown) in <config>"},
  };
}

class ConfigValues : public ConfigPasswords {};

std::string named(std::string reason, const std::string& config) {
  const std::string mark = "<config>";
  return reason.replace(reason.find(mark), mark.size(), config);
}

TEST_P(ConfigValues, AValueOfTheWrongKindStopsTheStart) {
  for (const auto& v : refusedValues(httpPort)) {
    if (v.service != GetParam()) continue;
    SCOPED_TRACE(v.name + ": " + v.value);
    writeFile(config, configText(R"("s3cret")", R"("peek")", {{v.name, v.value}}));
    auto [code, out] = runLogged({program, "-c", config}, dir.file("start.log"), 20s);
    EXPECT_EQ(code, 1) << out;
    const std::string text = out + log();
    EXPECT_NE(text.find(named(v.reason, config)), std::string::npos) << text;
    EXPECT_NE(text.find("Config is incorrect"), std::string::npos) << text;
    fs::remove(dir.file("logs/edgecast.log"));
  }
}

TEST_P(ConfigValues, AValueOfTheWrongKindIsRefusedPostedOrReloaded) {
  auto p = start();
  ASSERT_TRUE(p->running()) << log();
  const std::string original = readFile(config);
  const auto values = refusedValues(httpPort);
  for (const auto& v : values) {
    if (v.service != GetParam()) continue;
    SCOPED_TRACE(v.name + ": " + v.value);
    HttpAnswer refused =
        http("POST", "/api/config.json", "admin:s3cret", configText(R"("s3cret")", R"("peek")", {{v.name, v.value}}));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Config syntax incorrect\n" + named(v.reason, config) + "\n");
    EXPECT_EQ(readFile(config), original);
    EXPECT_FALSE(fs::exists(config + ".tmp"));
  }
  EXPECT_EQ(countOf(log(), "Reloading configuration"), 0u) << log();
  // The same written over the file by hand: the reload keeps the running configuration.
  const auto& last = *std::find_if(values.rbegin(), values.rend(), [&](const auto& v) { return v.service == GetParam(); });
  writeFile(config, configText(R"("other")", R"("other")", {{last.name, last.value}}));
  ASSERT_TRUE(reloadEndsWith(*p, "Config is incorrect. Can't reload.", 1)) << log();
  EXPECT_NE(log().find(named(last.reason, config)), std::string::npos) << log();
  expectPasswordsInForce();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(20s), 0) << log();
}

// A resource id a storage server would refuse ("cam 2": the storages file under it as a
// directory name) never reaches a storage: the entry is left out at start with an Error that
// names it, and the service runs the rest.
TEST_P(ConfigValues, AnEntryWhoseIdAStorageRefusesIsLeftOutAtStart) {
  if (GetParam() == Service::Chunkvault) GTEST_SKIP() << "chunkvault's entries name no storage to refuse them";
  const std::string entry = GetParam() == Service::Feedtap ? R"({"id": "cam 2", "url": "udp://127.0.0.1:1"})"
                                                           : R"({"id": "cam 2", "segment_count": 4})";
  writeFile(config, configText(R"("s3cret")", R"("peek")", {{"resources", "[" + entry + "]"}}));
  auto p = start();
  ASSERT_TRUE(p->running()) << log();
  // edgecast reads its configuration before it opens its log folder: the line is on its output.
  const std::string text = readFile(dir.file("service.log"));
  const size_t at = text.find("\"cam 2\" is not one safe name");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t line = at == 0 || text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  EXPECT_EQ(text.compare(line, 3, "[E]"), 0) << text;
  EXPECT_NE(text.substr(line, at - line).find(config), std::string::npos) << text;
  expectPasswordsInForce();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(20s), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Services, ConfigPasswords,
                         ::testing::Values(Service::Chunkvault, Service::Feedtap, Service::Edgecast),
                         [](const ::testing::TestParamInfo<Service>& info) { return serviceName(info.param); });

INSTANTIATE_TEST_SUITE_P(Services, ConfigValues,
                         ::testing::Values(Service::Chunkvault, Service::Feedtap, Service::Edgecast),
                         [](const ::testing::TestParamInfo<Service>& info) { return serviceName(info.param); });

}  // namespace
