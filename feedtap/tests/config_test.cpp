#include "feedtap/src/config/config.h"
#include "tests/support/log_capture.h"
#include "tests/support/password_values.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace feedtap {

namespace {

namespace fs = std::filesystem;

class IngestConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
    path = (dir / "feedtap.json").string();
  }

  void write(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  config::IngestConfig load(const std::string& text, bool expectOk = true) {
    write(path, text);
    config::IngestConfig c(path);
    EXPECT_EQ(c.load(), expectOk) << text;
    return c;
  }

  ::testsupport::TempDir scratch;
  fs::path dir;
  std::string path;
};

struct DurationCase {
  const char* json;
  int expected;
};

TEST_F(IngestConfigTest, TargetDurationTakesOnlyPositiveWholeNumbers) {
  const DurationCase cases[] = {
      {"0", 10},  {"-1", 10}, {"2.5", 10}, {"\"6\"", 6}, {"6.0", 6},
      {"6", 6},   {"4294967295", 10}, {"\"4294967295\"", 10}, {"2147483647", 2147483647},
      {"2147483648", 10},
  };
  for (const auto& c : cases) {
    auto cfg = load(std::string(R"({"resources":[{"id":"a","url":"udp://@:1","target_duration":)") +
                    c.json + "}]}");
    ASSERT_EQ(cfg.resources.size(), 1u) << c.json;
    EXPECT_EQ(cfg.resources.front().targetDuration, c.expected) << c.json;
  }
}

// A target over the longest grid is kept (it bounds a segment's size), and a Warning says
// that the segments are cut and numbered on the 60 s grid.
TEST_F(IngestConfigTest, ATargetOverTheLongestGridIsToldToCutOnIt) {
  for (const char* target : {"60", "61", "600"}) {
    SCOPED_TRACE(target);
    ::testsupport::LogCapture log;
    auto cfg = load(std::string(R"({"resources":[{"id":"a","url":"udp://@:1","target_duration":)") + target + "}]}");
    ASSERT_EQ(cfg.resources.size(), 1u);
    EXPECT_EQ(cfg.resources.front().targetDuration, std::stoi(target));
    EXPECT_EQ(log.contains("segments are cut and numbered on the 60 s grid"), std::string(target) != "60");
  }
}

TEST_F(IngestConfigTest, TopLevelValuesThatCannotBeUsedKeepTheirDefaults) {
  auto cfg = load(R"({"log_level":"loud","log_rotation_size":-3,
                      "stat_password":"s","resources":[]})");
  EXPECT_EQ(cfg.httpPort, 0);
  EXPECT_EQ(cfg.logLevel, LogLevel::Trace);
  EXPECT_EQ(cfg.logFolder, "");
  EXPECT_EQ(cfg.logRotationSize, 10485760u);
  EXPECT_EQ(cfg.adminPassword, "");
  EXPECT_EQ(cfg.statPassword, "s");

  auto set = load(R"({"http_port":8081,"log_folder":"/var/log/x","log_rotation_size":0,
                      "admin_password":"a","resources":[]})");
  EXPECT_EQ(set.httpPort, 8081);
  EXPECT_EQ(set.logFolder, "/var/log/x");
  EXPECT_EQ(set.logRotationSize, 0u);
  EXPECT_EQ(set.adminPassword, "a");
}

// A top-level value of a kind its key never takes fails the load, with one Error naming the
// file, the key and the kind: kept at its default, a "nodes" that is no list would leave every
// segment unsent without a word.
TEST_F(IngestConfigTest, AValueOfAKindItsKeyNeverTakesFailsTheLoad) {
  struct Case {
    std::string member;
    std::string reason;  // after "Config <path>: "
  };
  const Case cases[] = {
      {R"("nodes": 5)", R"("nodes" is a number, not a list of node entries)"},
      {R"("nodes": {"id": "local", "server": "127.0.0.1", "port": 7000})",
       R"("nodes" is an object, not a list of node entries)"},
      {R"("nodes": "local")", R"("nodes" is a string, not a list of node entries)"},
      {R"("nodes": null)", R"("nodes" is null, not a list of node entries)"},
      {R"("log_folder": 5)", R"("log_folder" is a number, not a text (a folder))"},
      {R"("log_folder": ["/var/log"])", R"("log_folder" is an array, not a text (a folder))"},
      {R"("log_level": true)", R"("log_level" is true, not a text (a log level))"},
      {R"("log_rotation_size": "big")", R"("log_rotation_size" is a string, not a number)"},
      {R"("log_rotation_size": {})", R"("log_rotation_size" is an object, not a number)"},
      {R"("http_connection_limit": "100")", R"("http_connection_limit" is a string, not a number)"},
      {R"("http_connection_limit": false)", R"("http_connection_limit" is false, not a number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    ::testsupport::LogCapture log;
    auto cfg = load(R"({"resources": [{"id": "a", "url": "udp://@:1"}], )" + c.member + "}", false);
    EXPECT_EQ(cfg.failure(), "Config " + path + ": " + c.reason);
    const auto errors = log.records("E");
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_NE(errors[0].find(cfg.failure()), std::string::npos) << errors[0];
  }
  // The lists and values of their kinds load.
  auto cfg = load(R"({"resources": [], "nodes": [], "log_folder": "", "log_level": "info", "log_rotation_size": 0,
                      "http_connection_limit": 0})");
  EXPECT_EQ(cfg.failure(), "");
}

// A string is the password, a number the password its digits spell. Kept at its default, a
// password of another kind would open its route: the load fails, with the Error naming the
// key, the kind of value and the file.
TEST_F(IngestConfigTest, PasswordsAreJsonStringsOrNumbers) {
  for (const char* key : ::testsupport::kPasswordKeys) {
    for (const auto& v : ::testsupport::kPasswordValues) {
      SCOPED_TRACE(std::string(key) + ": " + v.json);
      ::testsupport::LogCapture log;
      // A comment before the value: the number is still read as the file spells it.
      auto cfg = load(std::string(R"({"http_port": 81, "resources": [], /* set */ ")") + key + "\": " + v.json + "}",
                      v.accepted);
      if (v.accepted) {
        EXPECT_EQ(std::string(key) == "admin_password" ? cfg.adminPassword : cfg.statPassword, v.outcome);
        EXPECT_EQ(log.records("E").size(), 0u) << log.text();
        continue;
      }
      EXPECT_EQ(cfg.failure(), ::testsupport::passwordRefusal(key, v, path));
      const auto errors = log.records("E");
      ASSERT_EQ(errors.size(), 1u) << log.text();
      EXPECT_NE(errors[0].find(cfg.failure()), std::string::npos) << errors[0];
      EXPECT_EQ(errors[0].find("918273"), std::string::npos) << errors[0];
    }
  }
  auto empty = load(R"({"admin_password": "", "stat_password": "s", "resources": []})");
  EXPECT_EQ(empty.adminPassword, "");
  EXPECT_EQ(empty.statPassword, "s");
}

// "http_port" is a JSON number: a port of any other kind would quietly run no admin server,
// so it fails the load, named with its value.
TEST_F(IngestConfigTest, AdminPortIsAWholeNumberUpTo65535) {
  struct Case {
    const char* value;  // nullptr: no "http_port"
    bool loads;
    int port;
  };
  const Case cases[] = {
      {nullptr, true, 0},        {"0", true, 0},           {"8081", true, 8081},   {"8081.0", true, 8081},
      {"65535", true, 65535},    {"65536", false, 0},      {"-1", false, 0},       {"80.5", false, 0},
      {R"("8081")", false, 0},   {R"("")", false, 0},      {R"({"port": 8081})", false, 0},
      {"[8081]", false, 0},      {"true", false, 0},       {"null", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    ::testsupport::LogCapture log;
    const std::string member = c.value ? std::string(R"("http_port": )") + c.value + ", " : "";
    auto cfg = load("{" + member + R"("resources": []})", c.loads);
    if (c.loads) {
      EXPECT_EQ(cfg.httpPort, c.port);
      EXPECT_EQ(log.records("E").size(), 0u) << log.text();
      continue;
    }
    std::string written = c.value;
    written.erase(std::remove(written.begin(), written.end(), ' '), written.end());
    EXPECT_EQ(cfg.failure(), "Config http_port is not a port (a whole number from 0 to 65535): \"http_port\" is " +
                                 written + " in " + path);
    EXPECT_EQ(log.records("E").size(), 1u) << log.text();
  }
}

TEST_F(IngestConfigTest, ResourcesKeepFileOrderAndDropUnusableEntries) {
  ::testsupport::LogCapture log;
  auto cfg = load(R"({"resources":[
      {"id":"one","url":"udp://@:1","node":"n1","target_duration":2},
      {"id":"","url":"udp://@:2"},
      {"url":"udp://@:3"},
      {"id":"nourl","url":""},
      "not an object",
      {"id":"nonode","url":"file.ts","node":""},
      {"id":"123456789012345678901234567890","url":"x"},
      {"id":"1234567890123456789012345678901","url":"x"},
      {"id":"one","url":"udp://@:9"}]})");
  ASSERT_EQ(cfg.resources.size(), 3u);
  auto it = cfg.resources.begin();
  EXPECT_EQ(it->id, "nonode");
  EXPECT_EQ(it->node, "");
  EXPECT_EQ(it->targetDuration, 10);
  ++it;
  EXPECT_EQ(it->id.size(), 30u);  // 30 bytes is what storage servers still accept
  ++it;
  // An id listed twice is one resource: the later entry, with a Warning naming the id.
  EXPECT_EQ(it->id, "one");
  EXPECT_EQ(it->url, "udp://@:9");
  EXPECT_EQ(it->node, "");
  EXPECT_EQ(it->targetDuration, 10);
  const std::string text = log.text();
  const size_t at = text.find("Resource id \"one\" is listed twice in " + path + "; the later entry is used");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.compare(text.rfind('\n', at) + 1, 3, "[W]"), 0) << text;
  EXPECT_EQ(log.count("listed twice"), 1u) << text;
  // A "node" left out sends the segments to the first node, as documented; only a "node"
  // that is given and is no name is a Warning.
  EXPECT_EQ(log.count("[W] "), 2u) << text;
  EXPECT_EQ(log.count("Can't read target node id"), 1u) << text;
  EXPECT_EQ(log.count("no target node id, the first node is used"), 2u) << text;
}

TEST_F(IngestConfigTest, NodesNeedIdServerAndAPortInRange) {
  auto cfg = load(R"({"resources":[],"nodes":[
      {"id":"a","server":"127.0.0.1","port":7000},
      {"id":"b","server":"127.0.0.1","port":0},
      {"id":"c","server":"127.0.0.1","port":70000},
      {"id":"d","server":"127.0.0.1","port":"7001"},
      {"id":"e","server":"","port":7000},
      {"server":"h","port":7000},
      17,
      {"id":"f","server":"h","port":65535}]})");
  ASSERT_EQ(cfg.nodes.size(), 3u);
  auto node = cfg.nodes.begin();
  EXPECT_EQ(node->id, "a");
  EXPECT_EQ(node->server, "127.0.0.1");
  EXPECT_EQ(node->port, 7000);
  ++node;
  EXPECT_EQ(node->id, "d");  // a port written as a text of its digits
  EXPECT_EQ(node->port, 7001);
  EXPECT_EQ(cfg.nodes.back().id, "f");
  EXPECT_EQ(cfg.nodes.back().port, 65535);
}

// A node port or a target duration of a kind its key never takes (true, null, a list, an
// object, a text that is not of digits) leaves its entry out with one Error that names the
// file, the entry, the key and the kind, never a 0 or a default that would run it otherwise;
// a number written as a text of its digits is taken.
TEST_F(IngestConfigTest, AnEntryNumberOfAKindItsKeyNeverTakesLeavesTheEntryOut) {
  struct Kind {
    std::string json;
    std::string named;
  };
  const Kind kinds[] = {{"true", "true"},        {"false", "false"},         {"null", "null"},
                        {"[7000]", "an array"},  {R"({"p": 7000})", "an object"}, {R"("seven")", R"("seven")"},
                        {R"("70 00")", R"("70 00")"}, {R"("")", R"("")"}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.json);
    {
      ::testsupport::LogCapture log;
      auto cfg = load(R"({"resources": [], "nodes": [{"id": "n", "server": "s", "port": )" + kind.json +
                      R"(}, {"id": "m", "server": "s", "port": "7000"}]})");
      ASSERT_EQ(cfg.nodes.size(), 1u);
      EXPECT_EQ(cfg.nodes.front().id, "m");
      EXPECT_EQ(cfg.nodes.front().port, 7000);
      EXPECT_EQ(log.count("[E]"), 1u) << log.text();
      EXPECT_TRUE(log.contains("Config " + path + ": node \"n\": \"port\" is " + kind.named +
                               ", not a port (a whole number or a text of its digits); node left out"))
          << log.text();
    }
    {
      ::testsupport::LogCapture log;
      auto cfg = load(R"({"resources": [{"id": "a", "url": "udp://@:1", "target_duration": )" + kind.json +
                      R"(}, {"id": "b", "url": "udp://@:2", "target_duration": "4"}]})");
      ASSERT_EQ(cfg.resources.size(), 1u);
      EXPECT_EQ(cfg.resources.front().id, "b");
      EXPECT_EQ(cfg.resources.front().targetDuration, 4);
      EXPECT_EQ(log.count("[E]"), 1u) << log.text();
      EXPECT_TRUE(log.contains("Config " + path + ": resource \"a\": \"target_duration\" is " + kind.named +
                               ", not a whole number of seconds (or a text of its digits); resource left out"))
          << log.text();
    }
  }
}

TEST_F(IngestConfigTest, FilesThatDoNotLoad) {
  load("", false);
  load("{\"resources\": [", false);
  // The JSON reader would throw past its own nesting limit; the load refuses it first.
  load("{\"resources\": " + std::string(5000, '['), false);
  config::IngestConfig missing((dir / "absent.json").string());
  EXPECT_FALSE(missing.load());
}

TEST_F(IngestConfigTest, CommentsAreAllowedAndOnlyAnObjectWithAResourceListLoads) {
  auto cfg = load("// ingest\n{ /* admin */ \"http_port\": 81, \"resources\": [] }\n");
  EXPECT_EQ(cfg.httpPort, 81);
  // Loaded, each of these would stop every source: refused, with the reason at Error.
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"[1, 2]", " is not a JSON object"},
      {"\"text\"", " is not a JSON object"},
      {R"({"foo": 1})", R"(Can't parse resources: "resources" is (absent), not a list, in )"},
      {R"({"resources": {"id": "cam1"}})", R"(Can't parse resources: "resources" is {"id":"cam1"}, not a list)"},
  };
  for (const auto& c : cases) {
    ::testsupport::LogCapture log;
    load(c.text, false);
    EXPECT_TRUE(log.contains("[E]")) << c.text;
    EXPECT_TRUE(log.contains(c.reason)) << c.text << "\n" << log.text();
    EXPECT_TRUE(log.contains(path)) << log.text();
  }
}

TEST_F(IngestConfigTest, ResourceIdsMustBeOneSafeName) {
  ::testsupport::LogCapture log;
  auto cfg = load(R"({"resources":[
      {"id":"cam 1","url":"x"}, {"id":".cam","url":"x"}, {"id":"../cam","url":"x"}, {"id":"cam/1","url":"x"},
      {"id":"Cam_1.main-2","url":"x"}, {"id":"-","url":"x"}]})");
  std::vector<std::string> ids;
  for (const auto& r : cfg.resources) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Cam_1.main-2", "-"}));
  for (const char* id : {"cam 1", ".cam", "../cam", "cam/1"}) {
    EXPECT_TRUE(log.contains(std::string("Resource id \"") + id + "\" is not one safe name")) << id << "\n"
                                                                                              << log.text();
  }
}

// A file read at start-up or on a reload leaves an unusable resource entry out and runs the
// rest; a posted configuration with one is refused whole, naming the entry, since
// installing it would stop that source.
TEST_F(IngestConfigTest, AnUnusableResourceEntryIsLeftOutOfAFileAndRefusesAPost) {
  struct Case {
    std::string entry;
    std::string reason;  // after "Config <path>: "
  };
  const Case cases[] = {
      {R"({"id": "cam 2", "url": "udp://@:2"})",
       R"(Resource id "cam 2" is not one safe name (letters, digits, ".", "_", "-", not starting with "."), )"
       "storage servers refuse it"},
      {R"({"id": "../cam", "url": "udp://@:2"})", R"(Resource id "../cam" is not one safe name)"},
      {R"({"id": "1234567890123456789012345678901", "url": "udp://@:2"})",
       "Resource id is longer than 30 bytes, storage servers refuse it: 1234567890123456789012345678901"},
      {R"({"id": "cam2"})", R"(resource "cam2": Can't read resource URL: "url" is (absent))"},
      {R"({"id": "cam2", "url": 7})", R"(resource "cam2": Can't read resource URL: "url" is 7)"},
      {R"({"id": 2, "url": "udp://@:2"})", R"(Can't read resource id: "id" is 2)"},
      {R"({"id": "", "url": "udp://@:2"})", R"(Can't read resource id: "id" is "")"},
      {R"("cam2")", "resource entry 2 is not an object"},
      // A target duration that is no number: what was meant is not known.
      {R"({"id": "cam2", "url": "udp://@:2", "target_duration": true})",
       R"(resource "cam2": "target_duration" is true, not a whole number of seconds (or a text of its digits))"},
      {R"({"id": "cam2", "url": "udp://@:2", "target_duration": null})",
       R"(resource "cam2": "target_duration" is null, not a whole number of seconds)"},
      {R"({"id": "cam2", "url": "udp://@:2", "target_duration": [6]})",
       R"(resource "cam2": "target_duration" is an array, not a whole number of seconds)"},
      {R"({"id": "cam2", "url": "udp://@:2", "target_duration": {"s": 6}})",
       R"(resource "cam2": "target_duration" is an object, not a whole number of seconds)"},
      {R"({"id": "cam2", "url": "udp://@:2", "target_duration": "six"})",
       R"(resource "cam2": "target_duration" is "six", not a whole number of seconds)"},
      {R"({"id": "cam2", "url": "udp://@:2", "target_duration": "6s"})",
       R"(resource "cam2": "target_duration" is "6s", not a whole number of seconds)"},
      {R"({"id": "cam2", "url": "udp://@:2", "target_duration": "-6"})",
       R"(resource "cam2": "target_duration" is "-6", not a whole number of seconds)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string text = R"({"resources": [{"id": "cam1", "url": "udp://@:1"}, )" + c.entry + "]}";

    ::testsupport::LogCapture fileLog;
    config::IngestConfig file(path);
    ASSERT_TRUE(file.loadText(text));
    ASSERT_EQ(file.resources.size(), 1u);
    EXPECT_EQ(file.resources.front().id, "cam1");
    EXPECT_TRUE(fileLog.contains("[E]")) << fileLog.text();
    EXPECT_TRUE(fileLog.contains("Config " + path + ": " + c.reason)) << fileLog.text();

    ::testsupport::LogCapture postLog;
    config::IngestConfig posted(path);
    EXPECT_FALSE(posted.loadText(text, config::IngestConfig::ResourceFaults::FailLoad));
    EXPECT_EQ(posted.failure().rfind("Config " + path + ": " + c.reason, 0), 0u) << posted.failure();
    EXPECT_EQ(posted.failure().find("left out"), std::string::npos) << posted.failure();
    const auto errors = postLog.records("E");
    ASSERT_EQ(errors.size(), 1u) << postLog.text();
    EXPECT_NE(errors[0].find(posted.failure()), std::string::npos) << errors[0];
  }

  // What a post may hold: entries that run, a "node" left out or not a name (the first node
  // takes it), an id listed twice (one resource).
  config::IngestConfig usable(path);
  EXPECT_TRUE(usable.loadText(R"({"resources": [{"id": "a", "url": "x"}, {"id": "b", "url": "y", "node": 3},
                                                {"id": "a", "url": "z"}]})",
                              config::IngestConfig::ResourceFaults::FailLoad))
      << usable.failure();
  EXPECT_EQ(usable.resources.size(), 2u);
}

TEST_F(IngestConfigTest, KeysNoTableKnowsAreWarned) {
  ::testsupport::LogCapture log;
  load(R"({"http_prot": 1, "resources": [{"id": "a", "url": "x", "nod": "n"}],
           "nodes": [{"id": "n", "server": "s", "port": 1, "prot": 2}]})");
  for (const char* warning : {R"(unknown key "http_prot" is ignored)", R"(resource "a": unknown key "nod" is ignored)",
                              R"(node "n": unknown key "prot" is ignored)"}) {
    EXPECT_TRUE(log.contains(warning)) << warning << "\n" << log.text();
  }
  EXPECT_EQ(log.count("unknown key"), 3u) << log.text();
}

// Every Warning and Error the loader writes names the file, at every level of it: an
// operator running several services finds the file to mend.
TEST_F(IngestConfigTest, EveryLineAboutTheFileNamesIt) {
  ::testsupport::LogCapture log;
  auto c = load(R"({"http_prot": 1, "log_rotation_size": -1, "log_level": "loud",
      "resources": [{"id": "a", "url": "x", "nod": "n", "target_duration": "an hour"},
                    {"id": 5, "url": "x"}, {"id": "b"}, {"id": ".hidden", "url": "x"},
                    {"id": "c", "url": "x", "node": 3}, {"id": "a", "url": "y"}],
      "nodes": [{"id": "n", "server": "s", "port": 1, "prot": 2}, {"server": "s", "port": 1},
                {"id": "m", "port": 1}, {"id": "k", "server": "s", "port": "x"}]})");
  EXPECT_EQ(c.failure(), "");
  // One line for each fault above.
  const auto lines = log.records("WE");
  // ("a", left out for its target duration, is no longer listed twice.)
  EXPECT_EQ(lines.size(), 13u) << log.text();
  for (const auto& line : lines) EXPECT_NE(line.find(path), std::string::npos) << line;
  EXPECT_TRUE(log.contains(R"(resource "a": "target_duration" is "an hour", not a whole number of seconds )"
                           R"((or a text of its digits); resource left out)"))
      << log.text();

  // A file that does not load: its one Error names the file and is the reason failure() gives.
  for (const char* text : {R"({"http_port": 70000, "resources": []})", R"({"resources": 5})", "[1]", "{ nope"}) {
    ::testsupport::LogCapture refused;
    auto bad = load(text, false);
    const auto errors = refused.records("E");
    ASSERT_EQ(errors.size(), 1u) << text << "\n" << refused.text();
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
    EXPECT_NE(bad.failure(), "") << text;
    EXPECT_NE(errors[0].find(bad.failure()), std::string::npos) << errors[0] << "\n" << bad.failure();
  }
}

TEST_F(IngestConfigTest, DigestFollowsTheExactText) {
  auto a = load(R"({"http_port":81,"resources":[]})");
  auto b = load(R"({"http_port":81,"resources":[]})");
  auto c = load(R"({ "http_port":81,"resources":[]})");
  EXPECT_TRUE(a.isSame(b));
  EXPECT_FALSE(a.isSame(c));
  EXPECT_FALSE(a.isSame(config::IngestConfig(path)));
}

TEST_F(IngestConfigTest, RelayFileIsTakenUnchanged) {
  EXPECT_EQ(load(R"({"resources":[]})").relay, "");
  write(path + ".relay", "");
  EXPECT_EQ(load(R"({"resources":[]})").relay, "");
  write(path + ".relay", "relay.example.net\n");
  EXPECT_EQ(load(R"({"resources":[]})").relay, "relay.example.net\n");
  // Read even when the configuration itself fails.
  config::IngestConfig bad(path);
  write(path, "nope");
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(bad.relay, "relay.example.net\n");
}

}  // namespace

}  // namespace feedtap
