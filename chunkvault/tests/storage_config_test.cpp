/*
 * Checks how the JSON storage configuration is read: the tests write a text into a temporary
 * folder, load a StorageConfig from it and compare the fields, the text of failure() and the log.
 * Bad input is sorted by how far its effect reaches: some top-level values make load() return
 * false, a bad value in a list entry can drop just that entry, and others fall back to a default.
 * The ids of dropped resource entries land in keptResources, which several tests follow. Where log
 * lines are counted, the LogCapture has to be set up before load().
 */
#include "chunkvault/src/config/storage_config.h"

#include <climits>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "chunkvault/tests/test_support.h"
#include "tests/support/password_values.h"

namespace chunkvault {

using config::StorageConfig;

namespace {

// The fixture is built anew for each TEST_F, so no test sees the files of another. Within a test,
// write() with the same name replaces the earlier file, which lets the table loops reuse
// storage.json. The text given to json() lands just before the closing brace, so anything but
// whitespace has to begin with a comma.
class StorageConfigTest : public ::testing::Test {
 protected:
  // The stream is a temporary that is closed at the end of its statement, so the text is written
  // out before the path is returned. Binary mode keeps the bytes as given, which the digest test
  // needs because it compares texts byte for byte.
  std::string write(const std::string& text, const std::string& name = "storage.json") {
    const std::string p = (tmp.path() / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // The ports and then the extra members.
  std::string json(const std::string& extra) { return "{\"http_port\": 8080, \"tcp_port\": \"9000\"" + extra + "}"; }
  testsupport::TempDir tmp;
};

}  // namespace

// Numbers and texts of digits are mixed on purpose, since both forms have to give the same result:
// "8080" and 9000 both come out as integers, and the text "true" as a bool.
TEST_F(StorageConfigTest, FullConfigurationLoads) {
  const std::string path = write(R"({
    "http_port": "8080", "tcp_port": 9000, "profiler": "true", "log_folder": "/var/log/cv",
    "log_rotation_size": 0, "index_optimize_delay": "600", "forward_queue_bytes": "1048576",
    "admin_password": "secret", "stat_password": "peek",
    "resources": [
      {"id": "news", "depth": 7200, "file_limit": "600", "live_fragments": 20, "source_timeout": 30,
       "data_model": "disk"},
      {"id": "bad-number", "depth": "lots"}
    ],
    "resource": [{"id": "ignored"}],
    "data_models": [
      {"id": "disk", "type": "file", "path": "/srv/vault", "fill_percent": 90, "fd_limit": 500},
      {"id": "ram", "type": "memory", "limit": 1000000, "path": "/not/read", "fd_limit": 7}
    ],
    "forward_nodes": [
      {"server": "10.0.0.2", "port": 7000, "index": 2, "resources": ["b", "a", "b"]}
    ]
  })");
  StorageConfig c(path);
  ASSERT_TRUE(c.load());
  EXPECT_EQ(c.path, path);
  EXPECT_EQ(c.httpPort, 8080);
  // The text has no key for this port; it is derived as the HTTP port plus one, 8080 + 1 = 8081.
  EXPECT_EQ(c.messagePort, 8081);
  EXPECT_EQ(c.tcpPort, 9000);
  EXPECT_TRUE(c.profiler);
  EXPECT_EQ(c.logFolder, "/var/log/cv");
  EXPECT_EQ(c.logRotationSize, 0u);
  EXPECT_EQ(c.indexOptimizeDelay, 600u);
  EXPECT_EQ(c.adminPassword, "secret");
  EXPECT_EQ(c.statPassword, "peek");
  // Two entries are listed, but bad-number is dropped for its depth. The entry under "resource" is
  // not added either: that key stands in only when "resources" is absent, as the next test shows.
  ASSERT_EQ(c.resources.size(), 1u);
  const auto& news = c.resources.front();
  EXPECT_EQ(news.id, "news");
  EXPECT_EQ(news.depth, 7200);
  EXPECT_EQ(news.fileLimit, 600);
  EXPECT_EQ(news.liveFragments, 20);
  EXPECT_EQ(news.sourceTimeout, 30);
  EXPECT_EQ(news.dataModel, "disk");
  // Not a number: the entry is left out, and its resource keeps what it stores.
  EXPECT_EQ(c.keptResources, (std::set<std::string>{"bad-number"}));
  ASSERT_EQ(c.dataModels.size(), 2u);
  const auto& disk = c.dataModels.front();
  EXPECT_EQ(disk.type, config::DataModelConfig::kFile);
  EXPECT_EQ(disk.path, "/srv/vault");
  // The limit field is filled from a different key for each model type: fill_percent for the file
  // model, here 90, and "limit" for the memory model, here 1000000.
  EXPECT_EQ(disk.limit, 90);
  EXPECT_EQ(disk.fdLimit, 500u);
  const auto& ram = c.dataModels.back();
  EXPECT_EQ(ram.type, config::DataModelConfig::kMemory);
  EXPECT_EQ(ram.limit, 1000000);
  // The path and fd_limit written for the memory model are not taken over, so both fields stay at
  // their empty values instead of "/not/read" and 7.
  EXPECT_EQ(ram.path, "");
  EXPECT_EQ(ram.fdLimit, 0u);
  ASSERT_EQ(c.forwardNodes.size(), 1u);
  EXPECT_EQ(c.forwardNodes.front().server, "10.0.0.2");
  EXPECT_EQ(c.forwardNodes.front().port, 7000);
  EXPECT_EQ(c.forwardNodes.front().index, 2);
  // The field is a set, so the second "b" in the list vanishes and the order in the file does not
  // matter.
  EXPECT_EQ(c.forwardNodes.front().resources, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(c.forwardQueueBytes, 1048576u);
  // This text comes from a second file beside the configuration, which was not written here; see
  // RelayFileAndMissingFile.
  EXPECT_EQ(c.relayText, "");
}

// With the plural keys absent, the singular ones supply the lists. The data models are written as
// an object instead of an array, and its members are taken as the entries.
TEST_F(StorageConfigTest, DefaultsAndFallbackListKeys) {
  StorageConfig c(write(json(R"(, "resource": [{"id": "r"}], "data_model": {"m": {"id": "m", "type": "memory"}})")));
  ASSERT_TRUE(c.load());
  EXPECT_FALSE(c.profiler);
  // 10485760 is 10 * 1024 * 1024.
  EXPECT_EQ(c.logRotationSize, 10485760u);
  EXPECT_EQ(c.indexOptimizeDelay, 0u);
  EXPECT_EQ(c.pushIdleTimeout, 30u);
  // 256 shifted left by 20 bits is 268435456, or 256 MiB.
  EXPECT_EQ(c.forwardQueueBytes, uint64_t{256} << 20);
  EXPECT_EQ(c.adminPassword, "");
  ASSERT_EQ(c.resources.size(), 1u);
  // An entry that leaves depth out is still used, with 0. That differs from an entry whose depth
  // is present but can't be read, which is dropped.
  EXPECT_EQ(c.resources.front().depth, 0);
  ASSERT_EQ(c.dataModels.size(), 1u);
  EXPECT_EQ(c.dataModels.front().limit, -1);  // no limit
  EXPECT_TRUE(c.forwardNodes.empty());
}

// Each row is a whole file text with its expected result. Both ports are required; 65535 is
// accepted and 65536 refused, and a leading plus sign is allowed. A fault inside one forward node
// does not stop the load, while a "data_models" value that is no list at all does.
TEST_F(StorageConfigTest, TopLevelKeyTable) {
  struct Case {
    std::string text;
    bool loads;
    std::string message;  // Error text expected in the log when it does not load
  };
  // The backtick in these messages is part of the logged text, so it has to stay as it is for the
  // search to match.
  const std::string http = "Config[error] : can`t read API http port: ";
  const std::string tcp = "Config[error] : can`t read API tcp port: ";
  const Case cases[] = {
      {R"({"http_port": 65535, "tcp_port": 1})", true, ""},
      {R"({"http_port": "+80", "tcp_port": 1})", true, ""},
      {R"({"http_port": "-1", "tcp_port": 1})", false, http},  // would wrap to 65535
      {R"({"http_port": 65536, "tcp_port": 1})", false, http},
      {R"({"http_port": "", "tcp_port": 1})", false, http},
      {R"({"http_port": "8o", "tcp_port": 1})", false, http},
      {R"({"tcp_port": 1})", false, http},
      {R"({"http_port": 80})", false, tcp},
      {R"({"http_port": 80, "tcp_port": "-5"})", false, tcp},
      {R"({"http_port": 80, "tcp_port": 1, "log_rotation_size": "-1"})", false,
       R"(can`t read log rotation size: "log_rotation_size" is "-1")"},
      {R"({"http_port": 80, "tcp_port": 1, "index_optimize_delay": -30})", false,
       R"(can`t read index optimize delay: "index_optimize_delay" is "-30")"},
      {R"({"http_port": 80, "tcp_port": 1, "push_idle_timeout": -1})", false,
       R"(can`t read push idle timeout: "push_idle_timeout" is "-1")"},
      {R"({"http_port": 80, "tcp_port": 1, "forward_queue_bytes": "lots"})", false,
       R"(can`t read forward_queue_bytes: "forward_queue_bytes" is "lots")"},
      {R"({"http_port": 80, "tcp_port": 1, "forward_nodes": [{"server": "a", "port": 1, "resources": 5}]})", true, ""},
      {R"({"http_port": 80, "tcp_port": 1, "data_models": 5})", false,
       R"(: "data_models" is a number, not a list of data model entries)"},
      {R"({"http_port": 80, "tcp_port": 1,})", false, "Config parse error: "},
      {"not json", false, "Config parse error: "},
      // Would overflow the stack of the recursive reader.
      {R"({"http_port": 80, "tcp_port": 1, "x": )" + std::string(1000000, '['), false, "Config parse error: "},
  };
  for (auto& c : cases) {
    testsupport::LogCapture log;
    StorageConfig cfg(write(c.text));
    EXPECT_EQ(cfg.load(), c.loads) << c.text;
    // Rows that load leave the message empty, so the log is examined only for the failing ones.
    if (!c.loads) {
      EXPECT_TRUE(log.contains("[E]")) << c.text;
      EXPECT_TRUE(log.contains(c.message)) << c.text << "\n" << log.text();
      // A search for the text would also pass if the failure were logged twice; the count rules
      // that out.
      EXPECT_EQ(log.count("[E]"), 1u) << c.text;
    }
  }
  StorageConfig edge(write(R"({"http_port": 65535, "tcp_port": 1})"));
  ASSERT_TRUE(edge.load());
  // 65535 + 1 wraps to 0 in 16 bits, so the highest HTTP port loads without failure but leaves the
  // message port at 0.
  EXPECT_EQ(edge.messagePort, 0);
  // Zero is an accepted timeout and is kept as 0, not replaced by the default of 30, whereas the
  // row with -1 in the table fails the load.
  StorageConfig idle(write(R"({"http_port": 80, "tcp_port": 1, "push_idle_timeout": "0"})"));
  ASSERT_TRUE(idle.load());
  EXPECT_EQ(idle.pushIdleTimeout, 0u);
}

// A string is the password, a number the password its digits spell (the tree would make
// true or null the text they spell, an object or an array ""): any other kind fails the load,
// named by its kind.
TEST_F(StorageConfigTest, PasswordsAreJsonStringsOrNumbers) {
  // Both loops together try every key with every shared value. The log is captured afresh for each
  // pair, because the error counts below are meant for a single load.
  for (const char* key : ::testsupport::kPasswordKeys) {
    for (const auto& v : ::testsupport::kPasswordValues) {
      SCOPED_TRACE(std::string(key) + ": " + v.json);
      testsupport::LogCapture log;
      StorageConfig cfg(write(json(std::string(", \"") + key + "\": " + v.json)));
      EXPECT_EQ(cfg.load(), v.accepted);
      if (v.accepted) {
        // Only the field that belongs to the key under test is compared, since the other password
        // is not set in this text.
        EXPECT_EQ(std::string(key) == "admin_password" ? cfg.adminPassword : cfg.statPassword, v.outcome);
        EXPECT_EQ(log.count("[E]"), 0u) << log.text();
        continue;
      }
      // failure() has to match the whole refusal word for word, and the same text has to appear in
      // the log, so a caller and a reader of the log get one and the same message.
      EXPECT_EQ(cfg.failure(), ::testsupport::passwordRefusal(key, v, cfg.path));
      EXPECT_EQ(log.count("[E]"), 1u) << log.text();
      EXPECT_TRUE(log.contains(cfg.failure())) << log.text();
      // This run of digits must not reach the log, whichever value was refused: the message may
      // give the key and the kind, but not what was written as the password.
      EXPECT_FALSE(log.contains("918273")) << log.text();
    }
  }
}

// These values leave the load successful even when they are not understood. "yes" gives a profiler
// of false and "10x" leaves the default rotation size. 4294967296 is 2 to the power of 32, one
// more than a uint32_t holds, and gives the default too instead of wrapping to 0. A negative
// rotation size is treated differently and fails the load, see TopLevelKeyTable.
TEST_F(StorageConfigTest, OptionalValueTable) {
  struct Case {
    std::string extra;
    bool profiler;
    uint32_t rotation;
  };
  const Case cases[] = {
      {R"(, "profiler": true)", true, 10485760},   {R"(, "profiler": "true")", true, 10485760},
      {R"(, "profiler": 1)", true, 10485760},      {R"(, "profiler": "yes")", false, 10485760},
      {R"(, "log_rotation_size": "10x")", false, 10485760},
      {R"(, "log_rotation_size": 4096)", false, 4096},
      {R"(, "log_rotation_size": 4294967296)", false, 10485760},
  };
  for (auto& c : cases) {
    StorageConfig cfg(write(json(c.extra)));
    ASSERT_TRUE(cfg.load()) << c.extra;
    EXPECT_EQ(cfg.profiler, c.profiler) << c.extra;
    EXPECT_EQ(cfg.logRotationSize, c.rotation) << c.extra;
  }
}

// The three numbers of a row are the entries that survive in each list, so a row with one bad and
// one good entry also shows that the good one is not lost with its neighbour.
TEST_F(StorageConfigTest, ListEntryTable) {
  struct Case {
    std::string extra;
    size_t resources, models, nodes;
    std::string error;  // expected Error text, empty for none
  };
  // The node ports have to be checked before they are narrowed: cut to 16 bits, 65537 would turn
  // into the valid port 1. In the last row node a is dropped for its port "x", and node b stays
  // with 65535, the highest port allowed.
  const Case cases[] = {
      // Negative resource values keep their meaning (see the resource manager); only
      // live_fragments, which would be unbounded, takes the default with a Warning.
      {R"(, "resources": [{"id": "a", "depth": -1, "file_limit": 600}, {"id": "b", "depth": 60, "file_limit": 60}])",
       2, 0, 0, ""},
      {R"(, "resources": [{"id": "a", "depth": 60, "file_limit": -1, "source_timeout": "-3"}])", 1, 0, 0, ""},
      {R"(, "resources": [{"id": "a", "depth": 60, "file_limit": 60, "live_fragments": -1}])", 1, 0, 0, ""},
      {R"(, "resources": [{"id": "a", "depth": "an hour", "file_limit": 60}])", 0, 0, 0,
       R"(: resource "a" left out: "depth" is "an hour", not a whole number)"},
      {R"(, "data_models": [{"type": "file", "path": "/x"}, {"id": "m", "type": "memory"}])", 0, 1, 0,
       "No id for data model"},
      {R"(, "data_models": [{"id": "t", "type": "tape"}, {"id": "m", "type": "memory"}])", 0, 1, 0,
       R"(Incorrect type for data model t: "type" is "tape")"},
      {R"(, "data_models": [{"id": "f", "type": "file"}])", 0, 0, 0, "No path for data model f"},
      // Out-of-range fill and descriptor limits give the file model's defaults.
      {R"(, "data_models": [{"id": "f", "type": "file", "path": "/x", "fill_percent": 101}])", 0, 1, 0, ""},
      {R"(, "data_models": [{"id": "f", "type": "file", "path": "/x", "fill_percent": -5}])", 0, 1, 0, ""},
      {R"(, "data_models": [{"id": "f", "type": "file", "path": "/x", "fd_limit": -1}])", 0, 1, 0, ""},
      {R"(, "data_models": [{"id": "f", "type": "file", "path": "/x", "fd_limit": 100000}])", 0, 1, 0, ""},
      {R"(, "data_models": [{"id": "f", "type": "file", "path": "/x", "fill_percent": 0, "fd_limit": 99999}])", 0,
       1, 0, ""},
      {R"(, "data_models": [{"id": "m", "type": "memory", "limit": -1}])", 0, 1, 0, ""},
      {R"(, "data_models": [{"id": "m", "type": "memory", "limit": 0}])", 0, 1, 0, ""},
      {R"(, "forward_nodes": [{"port": 7000}])", 0, 0, 0, "No node server address"},
      {R"(, "forward_nodes": [{"server": "a"}])", 0, 0, 0, "No node server port"},
      {R"(, "forward_nodes": [{"server": "a", "port": 65536}])", 0, 0, 0, "No node server port"},
      {R"(, "forward_nodes": [{"server": "a", "port": 65537}])", 0, 0, 0, "No node server port"},
      {R"(, "forward_nodes": [{"server": "a", "port": -1}])", 0, 0, 0, "No node server port"},
      {R"(, "forward_nodes": [{"server": "a", "port": "x"}, {"server": "b", "port": 65535}])", 0, 0, 1,
       "No node server port"},
  };
  for (auto& c : cases) {
    testsupport::LogCapture log;
    const std::string path = write(json(c.extra));
    StorageConfig cfg(path);
    ASSERT_TRUE(cfg.load()) << c.extra;  // bad entries never fail the load
    // Every line about an entry names the file.
    for (const auto& line : log.records("WE")) EXPECT_NE(line.find("Config " + path + ": "), std::string::npos) << line;
    EXPECT_EQ(cfg.resources.size(), c.resources) << c.extra;
    EXPECT_EQ(cfg.dataModels.size(), c.models) << c.extra;
    EXPECT_EQ(cfg.forwardNodes.size(), c.nodes) << c.extra;
    // An empty error text rules out errors only. Such a row may still log a warning, as the one
    // with a live_fragments of -1 does.
    if (c.error.empty()) {
      EXPECT_FALSE(log.contains("[E]")) << c.extra << "\n" << log.text();
    } else {
      EXPECT_TRUE(log.contains(c.error)) << c.extra << "\n" << log.text();
    }
  }
}

// Every top-level key takes the JSON kinds of the README (a number also as a text of its
// digits); the tree would read any other as some text, or a list of none, without a word. A
// value of another kind fails the load with one Error naming the file, the key and the kind.
TEST_F(StorageConfigTest, AValueOfAKindItsKeyNeverTakesFailsTheLoad) {
  // The second member is the wording expected in the failure. Usually it is the bare kind, such as
  // "a number"; for the content of a list it is a whole phrase, such as "entry 1 is a number".
  struct Kind {
    std::string json;
    std::string named;
  };
  const Kind number{"5", "a number"}, text{R"("x")", "a string"}, yes{"true", "true"}, null{"null", "null"},
      object{R"({"id": "x"})", "an object"}, array{"[1]", "an array"};
  // Groups the keys that refuse the same kinds. The list flag marks keys that can take an array or
  // an object, where such a value is refused for what it contains and not for its own kind.
  struct Keys {
    std::vector<std::string> keys;
    std::vector<Kind> refused;
    bool list = false;
  };
  // A kind absent from a row is one that the check must let through. The numeric keys do not list
  // the text kind, because a string of digits is valid for them; the profiler row leaves out
  // numbers, texts and true for the same reason.
  const Keys table[] = {
      {{"http_port", "tcp_port", "log_rotation_size", "index_optimize_delay", "push_idle_timeout",
        "push_connection_limit", "message_connection_limit", "http_connection_limit", "forward_queue_bytes"},
       {yes, null, object, array}},
      {{"profiler"}, {null, object, array}},
      {{"log_folder", "log_level"}, {number, yes, null, object, array}},
      {{"resources", "resource", "data_models", "data_model", "forward_nodes"},
       {number, text, yes, null, {"[5]", "entry 1 is a number"}, {"[{}, []]", "entry 2 is an array"},
        {R"({"id": "x"})", "is an object with members that are no"}},
       true},
  };
  for (const Keys& row : table) {
    for (const std::string& key : row.keys) {
      for (const Kind& kind : row.refused) {
        SCOPED_TRACE(key + ": " + kind.json);
        testsupport::LogCapture log;
        // For http_port and tcp_port the text holds the key twice, first with a good value and
        // then with the refused one. The load must still fail, so a reader that looked only at the
        // first occurrence would not pass.
        const std::string path = write(R"({"http_port": 8080, "tcp_port": 9000, ")" + key + "\": " + kind.json + "}");
        StorageConfig cfg(path);
        EXPECT_FALSE(cfg.load());
        // Chooses between the two wordings. For "resources" with 5 the reason is: "resources" is a
        // number, not. For "resources" with [5] it is: "resources" entry 1 is a number. An object
        // given to "profiler" takes the first form, because that key is not a list.
        const bool described = row.list && (kind.json.front() == '[' || kind.json.front() == '{');
        const std::string reason =
            "\"" + key + "\" " + (described ? kind.named : "is " + kind.named + ", not ");
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. What follows the reason in the message is left open.
        EXPECT_EQ(cfg.failure().rfind("Config " + path + ": " + reason, 0), 0u) << cfg.failure();
        EXPECT_EQ(log.count("[E]"), 1u) << log.text();
        EXPECT_TRUE(log.contains(cfg.failure())) << log.text();
      }
    }
  }
}

// An entry whose text or list the tree would take whatever its kind is left out, with an
// Error that names the file, the entry, the key and the kind; the rest loads.
TEST_F(StorageConfigTest, AnEntryValueOfAKindItsKeyNeverTakesLeavesTheEntryOut) {
  struct Case {
    std::string extra;
    size_t resources, models, nodes;
    std::string error;  // after "Config <path>: "
  };
  // The message names an entry by its id, or a forward node by its server. If the id is itself an
  // object the name is empty, and a server written as the number 5 appears as "5". Positions
  // inside a list count from 1, so the {} after "x" is entry 2.
  const Case cases[] = {
      {R"(, "resources": [{"id": {"x": 1}, "depth": 60}, {"id": "b"}])", 1, 0, 0,
       R"(resource "" left out: "id" is an object, not a text)"},
      {R"(, "resources": [{"id": "a", "data_model": 5}, {"id": "b"}])", 1, 0, 0,
       R"(resource "a" left out: "data_model" is a number, not a text (a data model id))"},
      {R"(, "data_models": [{"id": "f", "type": "file", "path": true}, {"id": "m", "type": "memory"}])", 0, 1, 0,
       R"(data model "f" left out: "path" is true, not a text (a folder))"},
      {R"(, "data_models": [{"id": "f", "type": ["file"], "path": "/x"}])", 0, 0, 0,
       R"(data model "f" left out: "type" is an array, not a text ("file" or "memory"))"},
      {R"(, "forward_nodes": [{"server": "a", "port": 1, "resources": 5}, {"server": "b", "port": 2}])", 0, 0, 1,
       R"(forward node "a" left out: "resources" is a number, not a list of resource ids)"},
      {R"(, "forward_nodes": [{"server": "a", "port": 1, "resources": ["x", {}]}])", 0, 0, 0,
       R"(forward node "a" left out: "resources" entry 2 is an object, not a resource id (a text))"},
      {R"(, "forward_nodes": [{"server": "a", "port": 1, "index": {}}])", 0, 0, 0,
       R"(forward node "a" left out: "index" is an object, not a number (or a text of its digits))"},
      {R"(, "forward_nodes": [{"server": "a", "port": 1, "index": "second"}])", 0, 0, 0,
       R"(forward node "a" left out: "index" is "second", not a whole number)"},
      {R"(, "forward_nodes": [{"server": 5, "port": 1}])", 0, 0, 0,
       R"(forward node "5" left out: "server" is a number, not a text (a host))"},
      // The list as an object: its members are the entries, under their names.
      {R"(, "data_model": {"a": {"id": "a", "type": "memory"}, "b": {"id": "b", "type": "file", "path": 1}})", 0, 1,
       0, R"(data model "b" left out: "path" is a number, not a text (a folder))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    testsupport::LogCapture log;
    const std::string path = write(json(c.extra));
    StorageConfig cfg(path);
    ASSERT_TRUE(cfg.load());
    EXPECT_EQ(cfg.resources.size(), c.resources);
    EXPECT_EQ(cfg.dataModels.size(), c.models);
    EXPECT_EQ(cfg.forwardNodes.size(), c.nodes);
    // One dropped entry gives exactly one error, and the entries that load beside it add none.
    EXPECT_EQ(log.count("[E]"), 1u) << log.text();
    EXPECT_TRUE(log.contains("Config " + path + ": " + c.error)) << log.text();
  }
}

// A number of a resource entry that is no number ("1h", true, a list, a fraction ...) leaves
// the entry out with one Error naming the file, the entry, the key and the kind or value:
// read as 0 it would block the resource and delete all it stores. The id is kept, so that the
// resource keeps what it stores; the other entries load, and a number written as a text of
// its digits is taken.
TEST_F(StorageConfigTest, AResourceNumberThatIsNoNumberLeavesTheEntryOutAndKeepsItsResource) {
  // A value of the wrong kind is described by its kind, while a text or number that can't be used
  // is quoted as written. That is why the JSON number 1.5 is expected in quotes.
  struct Value {
    std::string json;
    std::string said;  // after "<key>" is
  };
  // The last two rows lie one step beyond either end of int32_t. A text has to consist of digits
  // with an optional sign: the leading space in " 3600" is enough to refuse it, though "+60" is
  // taken further down.
  const Value refused[] = {
      {"true", "true, not a number (or a text of its digits)"},
      {"false", "false, not a number (or a text of its digits)"},
      {"null", "null, not a number (or a text of its digits)"},
      {"[3600]", "an array, not a number (or a text of its digits)"},
      {R"({"hours": 1})", "an object, not a number (or a text of its digits)"},
      {R"("one hour")", R"("one hour", not a whole number from -2147483648 to 2147483647)"},
      {R"("1h")", R"("1h", not a whole number from -2147483648 to 2147483647)"},
      {R"("")", R"("", not a whole number from -2147483648 to 2147483647)"},
      {R"(" 3600")", R"(" 3600", not a whole number from -2147483648 to 2147483647)"},
      {"1.5", R"("1.5", not a whole number from -2147483648 to 2147483647)"},
      {"2147483648", R"("2147483648", not a whole number from -2147483648 to 2147483647)"},
      {"-2147483649", R"("-2147483649", not a whole number from -2147483648 to 2147483647)"},
  };
  // The four keys follow one rule, so each is tried with each of the 12 values, which makes 48
  // loads.
  for (const char* key : {"depth", "file_limit", "live_fragments", "source_timeout"}) {
    for (const Value& value : refused) {
      SCOPED_TRACE(std::string(key) + ": " + value.json);
      testsupport::LogCapture log;
      // For depth and "1h" the list becomes {"id": "a", "depth": "1h"} followed by a sound entry
      // b, so that the checks can tell one dropped entry from a whole list lost.
      const std::string path = write(json(R"(, "resources": [{"id": "a", ")" +
                                          std::string(key) + "\": " + value.json +
                                          R"(}, {"id": "b", "depth": 7200, "file_limit": 600}])"));
      StorageConfig cfg(path);
      ASSERT_TRUE(cfg.load());
      ASSERT_EQ(cfg.resources.size(), 1u);
      EXPECT_EQ(cfg.resources.front().id, "b");
      EXPECT_EQ(cfg.resources.front().depth, 7200);
      // The dropped id has to be reported here, or nothing would tell a resource with an
      // unreadable entry from one that was never configured. The tests of the resource manager
      // pass ids of this sort to configure(), where they keep the stored items from being deleted
      // by depth.
      EXPECT_EQ(cfg.keptResources, (std::set<std::string>{"a"}));
      EXPECT_EQ(log.count("[E]"), 1u) << log.text();
      EXPECT_TRUE(log.contains("Config " + path + ": resource \"a\" left out: \"" + key + "\" is " + value.said +
                               "; the resource keeps what it stores"))
          << log.text();
    }
  }
  // Numbers of the right kind, just inside the bounds, load as written.
  struct Taken {
    std::string json;
    int32_t value;
  };
  // Both ends of the int32_t range are included; the next number in either direction is in the
  // refused table above.
  const Taken taken[] = {{R"("3600")", 3600}, {R"("+60")", 60}, {R"("-1")", -1}, {"2147483647", 2147483647},
                         {"-2147483648", INT32_MIN}, {"0", 0}};
  for (const char* key : {"depth", "file_limit", "live_fragments", "source_timeout"}) {
    for (const Taken& t : taken) {
      SCOPED_TRACE(std::string(key) + ": " + t.json);
      testsupport::LogCapture log;
      StorageConfig cfg(write(json(R"(, "resources": [{"id": "a", ")" + std::string(key) + "\": " + t.json + "}]")));
      ASSERT_TRUE(cfg.load()) << cfg.failure();
      ASSERT_EQ(cfg.resources.size(), 1u);
      const auto& r = cfg.resources.front();
      // Puts the four fields under their JSON keys, so that the loop can compare just the one it
      // has set.
      const std::map<std::string, int32_t> read = {
          {"depth", r.depth}, {"file_limit", r.fileLimit}, {"live_fragments", r.liveFragments},
          {"source_timeout", r.sourceTimeout}};
      // A negative live_fragments gives 20 (with a Warning); any other value is as written.
      EXPECT_EQ(read.at(key), std::string(key) == "live_fragments" && t.value < 0 ? 20 : t.value);
      // An entry whose value was replaced, such as a live_fragments of -1, still counts as used
      // and must not be listed as kept.
      EXPECT_TRUE(cfg.keptResources.empty());
      EXPECT_FALSE(log.contains("[E]")) << log.text();
    }
  }
}

// The ids kept are those of entries left out that no entry used configures: an entry listed
// twice of which one is used is configured by it; an entry without a usable id keeps nothing.
TEST_F(StorageConfigTest, KeptResourcesAreTheEntriesLeftOutThatNoUsedEntryConfigures) {
  struct Case {
    std::string resources;
    std::set<std::string> kept;
  };
  // The first two rows show that the order does not matter: one usable entry for a is enough to
  // take it off the list, before or after the bad one. In the third, the entry with the number 7
  // as its id adds nothing, while a and b are both kept. In the last, the id inside the entry
  // counts and not the member name x.
  const Case cases[] = {
      {R"([{"id": "a", "depth": "1h"}, {"id": "a", "depth": 60}])", {}},
      {R"([{"id": "a", "depth": 60}, {"id": "a", "file_limit": true}])", {}},
      {R"([{"id": "a", "depth": "1h"}, {"id": "b", "data_model": 5}, {"id": 7, "depth": 1}])", {"a", "b"}},
      {R"([{"id": "default", "depth": [3600]}])", {"default"}},
      {R"({"x": {"id": "a", "source_timeout": {}}, "y": {"id": "b"}})", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resources);
    StorageConfig cfg(write(json(R"(, "resources": )" + c.resources)));
    ASSERT_TRUE(cfg.load());
    EXPECT_EQ(cfg.keptResources, c.kept);
  }
  // A reload reads them afresh.
  StorageConfig cfg(write(json(R"(, "resources": [{"id": "a", "depth": "1h"}])")));
  ASSERT_TRUE(cfg.load());
  // The second text goes into the same object. A load that only added to the set would still hold
  // a from the first one, although a is now properly configured.
  ASSERT_TRUE(cfg.loadText(json(R"(, "resources": [{"id": "a", "depth": 60}])")));
  EXPECT_TRUE(cfg.keptResources.empty());
}

// A number of a data model entry that is not a number keeps the field's default, with a
// Warning naming the file, the key and the value; the model is kept.
TEST_F(StorageConfigTest, ADataModelNumberThatIsNoNumberKeepsTheDefault) {
  struct Case {
    std::string model;
    int64_t limit;
    uint32_t fdLimit;
    std::string warning;
  };
  const Case cases[] = {
      {R"({"id": "f", "type": "file", "path": "/x", "fill_percent": "full", "fd_limit": 300})", -1, 300,
       R"(data model "f": "fill_percent" is "full", not a whole number; the default maximum fill is used)"},
      {R"({"id": "f", "type": "file", "path": "/x", "fill_percent": 80, "fd_limit": "x"})", 80, 0,
       R"(data model "f": "fd_limit" is "x", not a whole number; the default open file limit is used)"},
      {R"({"id": "m", "type": "memory", "limit": "1 GB"})", -1, 0,
       R"(data model "m": "limit" is "1 GB", not a whole number; no limit is set)"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    const std::string path = write(json(R"(, "data_models": [)" + c.model + "]"));
    StorageConfig cfg(path);
    ASSERT_TRUE(cfg.load()) << c.model;
    ASSERT_EQ(cfg.dataModels.size(), 1u) << c.model;
    EXPECT_EQ(cfg.dataModels.front().limit, c.limit) << c.model;
    EXPECT_EQ(cfg.dataModels.front().fdLimit, c.fdLimit) << c.model;
    EXPECT_TRUE(log.contains("[W]") && log.contains("Config " + path + ": " + c.warning)) << c.model << "\n"
                                                                                            << log.text();
    // A bad number is milder here than in a resource entry: the model stays in the list and no
    // error is logged.
    EXPECT_FALSE(log.contains("[E]")) << c.model << "\n" << log.text();
  }
}

// Numbers that are readable but out of range are not handled alike. The negative depth, file_limit
// and source_timeout stay -1, while live_fragments becomes 20. The fill of 150 is stored as
// written, but the fd_limit of 100000 becomes 0. The three values beyond their bounds each give a
// warning and none gives an error.
TEST_F(StorageConfigTest, AcceptedValuesKeepTheirMeaning) {
  testsupport::LogCapture log;
  StorageConfig c(write(json(R"(, "resources": [{"id": "a", "depth": -1, "file_limit": -1, "live_fragments": -1,
      "source_timeout": -1}], "data_models": [{"id": "f", "type": "file", "path": "/x", "fill_percent": 150,
      "fd_limit": 100000}, {"id": "m", "type": "memory", "limit": -1}])")));
  ASSERT_TRUE(c.load());
  const auto& r = c.resources.front();
  EXPECT_EQ(r.depth, -1);
  EXPECT_EQ(r.fileLimit, -1);
  EXPECT_EQ(r.sourceTimeout, -1);
  EXPECT_EQ(r.liveFragments, config::StorageResourceConfig::kDefaultLiveFragments);
  EXPECT_EQ(c.dataModels.front().limit, 150);  // the model uses its default fill for it
  EXPECT_EQ(c.dataModels.front().fdLimit, 0u);  // the default open-file limit
  EXPECT_EQ(c.dataModels.back().limit, -1);     // no limit
  EXPECT_FALSE(log.contains("[E]")) << log.text();
  for (const char* warning : {R"(resource "a": "live_fragments" -1 sets no bound; 20 is used)",
                              R"(data model "f": "fill_percent" 150 is outside 0 to 100)",
                              R"(data model "f": "fd_limit" 100000 is outside 0 to 99999)"}) {
    EXPECT_TRUE(log.contains(warning)) << warning << "\n" << log.text();
  }
}

TEST_F(StorageConfigTest, ErrorsNameFileKeyAndValueAndUnknownKeysAreWarned) {
  {
    testsupport::LogCapture log;
    // The value has three letters O where zeros would be expected. It is easily taken for a port,
    // so the message has to quote it along with the key and the file.
    const std::string path = write(R"({"http_port": 80, "tcp_port": "7OOO"})");
    EXPECT_FALSE(StorageConfig(path).load());
    EXPECT_TRUE(log.contains(R"(Config[error] : can`t read API tcp port: "tcp_port" is "7OOO" in )" + path))
        << log.text();
  }
  {
    testsupport::LogCapture log;
    // No file is created under this name, so the message has to end with the system's own reason
    // for the failed open.
    const std::string path = (tmp.path() / "absent.json").string();
    EXPECT_FALSE(StorageConfig(path).load());
    EXPECT_TRUE(log.contains("[E]")) << log.text();
    EXPECT_TRUE(log.contains("Config file " + path + " can't be read: No such file or directory")) << log.text();
  }
  {
    testsupport::LogCapture log;
    // Three of these keys are misspelt. The fourth, "resource", is valid at the top level as a
    // fallback for "resources" but unknown inside a forward node, so what counts as known depends
    // on the level.
    const std::string path = write(json(R"(, "index_optimise_delay": 5, "resources": [{"id": "a", "depht": 60}],
        "data_models": [{"id": "m", "type": "memory", "limt": 5}], "forward_nodes": [{"server": "s", "port": 1,
        "resource": ["a"]}])"));
    StorageConfig c(path);
    ASSERT_TRUE(c.load());
    for (const char* warning : {R"(unknown key "index_optimise_delay" is ignored)",
                                R"(: resource "a": unknown key "depht" is ignored)",
                                R"(: data model "m": unknown key "limt" is ignored)",
                                R"(: forward node "s": unknown key "resource" is ignored)"}) {
      EXPECT_TRUE(log.contains(warning)) << warning << "\n" << log.text();
    }
    // Each of them names the file.
    const auto lines = log.records("WE");
    // The count covers warnings and errors together. An entry that lost its depth to a misspelt
    // key therefore gives no further complaint about the depth it now lacks.
    EXPECT_EQ(lines.size(), 4u) << log.text();
    for (const auto& line : lines) EXPECT_NE(line.find("Config " + path + ": "), std::string::npos) << line;
    EXPECT_TRUE(log.contains("Config " + path + ": unknown key")) << log.text();
    EXPECT_EQ(log.count("unknown key"), 4u) << log.text();
  }
}

// Sameness is judged by the text and not by the settings or the path. The first two files differ
// only in name and are the same; the third has one more space before the closing brace, with equal
// settings, and is not.
TEST_F(StorageConfigTest, DigestFollowsTheTextByteForByte) {
  StorageConfig a(write(json(""), "a.json"));
  StorageConfig b(write(json(""), "b.json"));
  StorageConfig c(write(json(" "), "c.json"));
  ASSERT_TRUE(a.load() && b.load() && c.load());
  EXPECT_TRUE(a.isSame(b));
  EXPECT_FALSE(a.isSame(c));
  // A configuration that was never loaded must not pass for one that was.
  EXPECT_FALSE(a.isSame(StorageConfig("never-loaded")));
  StorageConfig copy("x");
  // Assignment has to carry the digest along: the copy was made for the path "x" and never loaded
  // anything itself, yet it must compare equal.
  copy = a;
  EXPECT_TRUE(copy.isSame(a));
  // The digest is the MD5 of the file text.
  StorageConfig empty(write("", "empty.json"));
  // An empty text is not valid JSON, so the load fails. The digest must be there all the same,
  // which means it has to be taken from the text before parsing can stop the load.
  EXPECT_FALSE(empty.load());
  const std::array<unsigned char, 16> md5Empty = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                                  0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  EXPECT_EQ(empty.digest, md5Empty);
}

TEST_F(StorageConfigTest, RelayFileAndMissingFile) {
  // The order of steps matters here. The first load has to run before the relay file exists, to
  // show that its absence gives an empty text and no failure.
  const std::string path = write(json(""));
  {
    StorageConfig c(path);
    ASSERT_TRUE(c.load());
    EXPECT_EQ(c.relayText, "");
  }
  // The relay file is found by adding ".relay" to the full name of the configuration file, so both
  // have to lie in the same folder.
  write("\n", "storage.json.relay");
  {
    StorageConfig c(path);
    ASSERT_TRUE(c.load());
    // A lone newline has to come through unchanged; trimming it would make the file look as if it
    // were absent.
    EXPECT_EQ(c.relayText, "\n");
  }
  // Captured only from here on, so the earlier successful loads can't add lines to what is
  // searched.
  testsupport::LogCapture log;
  StorageConfig missing((tmp.path() / "nope.json").string());
  EXPECT_FALSE(missing.load());
  EXPECT_TRUE(log.contains("Config file " + (tmp.path() / "nope.json").string() + " can't be read")) << log.text();
}

// The output is compared piece by piece with its tabs and spaces, down to the missing space before
// "live fragments", so a change to the layout of print() has to be made here as well.
TEST_F(StorageConfigTest, PrintWritesPortsAndResources) {
  StorageConfig c(write(json(R"(, "resources": [{"id": "a", "depth": 60, "file_limit": 30, "live_fragments": 5,
                                                  "data_model": "m"}], "admin_password": "hunter2")")));
  ASSERT_TRUE(c.load());
  testsupport::LogCapture log;
  c.print(LOG_INFO);
  const std::string text = log.text();
  EXPECT_NE(text.find("Config:\n  - API config : \n\t - http port : 8080\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t - tcp port : 9000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t - id  = [a], depth = [60], file limit = [30],live fragments = [5], data model = [m]"),
            std::string::npos)
      << text;
  // The password was loaded together with the printed values, so this check fails if print() ever
  // writes it out in any part of its text.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

}  // namespace chunkvault
