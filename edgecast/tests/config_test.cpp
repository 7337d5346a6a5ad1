/*
 * Runs the configuration loader on JSON files written to a temporary folder and compares the
 * loaded record, the failure text and the captured log with what is expected. Most tests hand a
 * fragment of JSON to the fixture, which wraps it in the required keys, loads the result and
 * leaves the record for the assertions; tests that need their own storages, file names or relay
 * files write the whole file themselves. The tables separate three outcomes of a bad value: the
 * load fails, a default is kept, or one resource entry is dropped while the others load. Where log
 * lines are checked, the capture is created before the load that writes them.
 */
#include "edgecast/src/config/config.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "edgecast/tests/test_support.h"
#include "tests/support/password_values.h"

namespace edgecast::config {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;

// GoogleTest builds a new fixture object for each test, and for each row of a parameterised one,
// so no state passes between tests through it. Within one test, repeated loadWith calls write the
// same file name again, which is how the loops go through their rows.
class ConfigTest : public ::testing::Test {
 protected:
  // Loads a file made of the minimal keys plus `extra` members.
  bool loadWith(const std::string& extra, Config& out) {
    // The port is added only when the fragment has no quoted "http_port" of its own; otherwise the
    // object would hold the key twice and a row about a bad port would compete with 8080. It is a
    // plain text search, so the key would also be found inside a nested object.
    const std::string port = extra.find("\"http_port\"") == std::string::npos ? R"(, "http_port": 8080)" : "";
    out = Config(tmp.write("edgecast.json", R"({"storages": ["127.0.0.1:8090"])" + port + extra + "}"));
    return out.load();
  }
  // Returns a reference into the Config's own list, so it is usable only while that object lives
  // and its list is unchanged. ASSERT macros need a function that returns void, so a wrong count
  // is reported here through EXPECT and the test goes on.
  const ResourceConfig& only(const Config& c) {
    EXPECT_EQ(c.resources.size(), 1u);
    return c.resources.front();
  }
  // A member and not a shared object: names such as "a.json" are used by more than one test, and
  // each test works with its own TempDir.
  TempDir tmp;
};

// Fixes the baseline that the tables rely on: rows with an unusable rotation size, refresh period
// or cache size expect these same numbers back. A changed default therefore has to be changed in
// both places.
TEST_F(ConfigTest, MinimalFileKeepsInitialValues) {
  Config c("");
  ASSERT_TRUE(loadWith("", c));
  EXPECT_EQ(c.http_port, 8080);
  EXPECT_EQ(c.storages, std::list<std::string>{"127.0.0.1:8090"});
  EXPECT_EQ(c.log_folder, "");
  // 10 * 1024 * 1024 = 10485760, expected again by the rotation_text and rotation_negative rows.
  EXPECT_EQ(c.log_rotation_size, 10485760u);
  EXPECT_EQ(c.storage_refresh_period, 30u);
  EXPECT_EQ(c.segment_cache_size, 1000u);
  EXPECT_FALSE(c.client_session_control);
  EXPECT_TRUE(c.admin_password.empty());
  EXPECT_TRUE(c.resources.empty());
  EXPECT_TRUE(c.relayText.empty());
}

// One row per global key: the value written, whether the load succeeds, and what the
// record (or a resource entry without keys of its own) holds afterwards.
struct GlobalCase {
  // Becomes the last part of the generated test name, so it must be unique in the table and use
  // only letters, digits and underscores.
  const char* name;
  // JSON members in the form loadWith takes: empty, or starting with a comma.
  std::string members;
  bool loads;
  // Run only for rows that load; refused rows pass nullptr, which makes an empty std::function
  // that tests as false.
  std::function<void(const Config&)> check;
  // Part of a log line that must appear. The nullptr default lets a row leave it out, and then no
  // particular line is required.
  const char* logged = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GlobalCase. Without it a failing row would be printed as the raw bytes of the struct instead of
// its name.
void PrintTo(const GlobalCase& row, std::ostream* os) { *os << row.name; }

// Joins the fixture with the parameter interface, so that a TEST_P body can call both loadWith and
// GetParam.
class GlobalKeys : public ConfigTest, public ::testing::WithParamInterface<GlobalCase> {};

TEST_P(GlobalKeys, Table) {
  const GlobalCase& row = GetParam();
  LogCapture log;
  Config c("");
  // Every row carries one resource entry that has only its id and segment count.
  const std::string text = row.members + R"(, "resources": [{"id": "r", "segment_count": 3}])";
  // EXPECT and not ASSERT, so that the log checks further down still run when the result is wrong.
  // They apply to refused rows too, where a message about a bad key could otherwise repeat it.
  EXPECT_EQ(loadWith(text, c), row.loads);
  if (row.loads && row.check) row.check(c);
  if (row.logged != nullptr) {
    EXPECT_TRUE(log.contains(row.logged)) << log.text();
  }
  // The Widevine key and IV are secrets: never a part of them in the log.
  EXPECT_FALSE(log.contains("aaaaaaaaaaaaaaaa")) << log.text();
  // The rows write keys and IVs as long runs of one letter. Sixteen letters are a quarter of a
  // full key and half of a full IV, so a message that printed just a piece of that size would be
  // caught as well.
  EXPECT_FALSE(log.contains("BBBBBBBBBBBBBBBB")) << log.text();
}

// Used by the table rows, where the list holds the single entry "r". That entry sets nothing but
// its id and segment count, so any other field read through it shows what the global key or the
// built-in default supplied. The list must not be empty.
const ResourceConfig& first(const Config& c) { return c.resources.front(); }

// A string is the password, a number the password its digits spell (the tree the other keys
// are read from would make true or null the text they spell, an object or an array ""): any
// other kind fails the load, named by its kind.
TEST_F(ConfigTest, PasswordsAreJsonStringsOrNumbers) {
  // Each password key is tried with each value, with a new Config and a new log capture per pair,
  // so that an Error from one pair can't count for the next.
  for (const char* key : ::testsupport::kPasswordKeys) {
    for (const auto& v : ::testsupport::kPasswordValues) {
      SCOPED_TRACE(std::string(key) + ": " + v.json);
      LogCapture log;
      Config c("");
      EXPECT_EQ(loadWith(std::string(", \"") + key + "\": " + v.json, c), v.accepted);
      if (v.accepted) {
        // The key is turned into a std::string first, because comparing two const char pointers
        // with == would compare addresses, not text. Just one password is written per file, so the
        // field to read follows from the key.
        EXPECT_EQ(std::string(key) == "admin_password" ? c.admin_password : c.stat_password, v.outcome);
        EXPECT_EQ(log.count("[E]"), 0u) << log.text();
        continue;
      }
      // The complete refusal text is compared, path included, and the same text must then appear
      // in the log: a caller of failure() and a reader of the log get the same reason.
      EXPECT_EQ(c.failure(), ::testsupport::passwordRefusal(key, v, c.path));
      EXPECT_TRUE(log.contains(c.failure())) << log.text();
      EXPECT_FALSE(log.contains("918273")) << log.text();
    }
  }
}


// The rows record which keys are strict about bad content and which are lenient. A bad port,
// "blocked", encryption flag or key rotation count fails the load, while a bad rotation size,
// refresh period, cache size or session control flag keeps its default. Moving a key from one
// group to the other changes whether an existing file still starts the service. The function
// passed last supplies the test name from the row.
INSTANTIATE_TEST_SUITE_P(
    Config, GlobalKeys,
    ::testing::Values(
        GlobalCase{"port_as_string", R"(, "http_port": "8081")", true,
                   [](const Config& c) { EXPECT_EQ(c.http_port, 8081); }},
        GlobalCase{"port_text", R"(, "http_port": "abc")", false, nullptr, "can`t read http port"},
        GlobalCase{"port_empty", R"(, "http_port": "")", false, nullptr, "can`t read http port"},
        GlobalCase{"port_too_large", R"(, "http_port": 70000)", false, nullptr, "can`t read http port"},
        GlobalCase{"port_negative", R"(, "http_port": -1)", false, nullptr, "can`t read http port"},
        GlobalCase{"log_folder", R"(, "log_folder": "/var/log/ec")", true,
                   [](const Config& c) { EXPECT_EQ(c.log_folder, "/var/log/ec"); }},
        GlobalCase{"rotation", R"(, "log_rotation_size": "2048")", true,
                   [](const Config& c) { EXPECT_EQ(c.log_rotation_size, 2048u); }},
        GlobalCase{"rotation_text", R"(, "log_rotation_size": "abc")", true,
                   [](const Config& c) { EXPECT_EQ(c.log_rotation_size, 10485760u); }, "log_rotation_size"},
        GlobalCase{"rotation_negative", R"(, "log_rotation_size": -5)", true,
                   [](const Config& c) { EXPECT_EQ(c.log_rotation_size, 10485760u); }},
        GlobalCase{"passwords", R"(, "admin_password": "a:b", "stat_password": "s")", true,
                   [](const Config& c) {
                     // The colon is kept as part of the password; the text is not split at it.
                     EXPECT_EQ(c.admin_password, "a:b");
                     EXPECT_EQ(c.stat_password, "s");
                   }},
        GlobalCase{"password_empty", R"(, "admin_password": "", "stat_password": "")", true,
                   [](const Config& c) {
                     // An empty text is accepted and gives an empty password, the same state in
                     // which MinimalFileKeepsInitialValues finds the admin password when the key
                     // is absent.
                     EXPECT_EQ(c.admin_password, "");
                     EXPECT_EQ(c.stat_password, "");
                   }},
        GlobalCase{"refresh", R"(, "storage_refresh_period": 5)", true,
                   [](const Config& c) { EXPECT_EQ(c.storage_refresh_period, 5u); }},
        GlobalCase{"refresh_negative", R"(, "storage_refresh_period": "-5")", true,
                   [](const Config& c) { EXPECT_EQ(c.storage_refresh_period, 30u); }},
        GlobalCase{"preview_track", R"(, "preview_track": "2")", true,
                   [](const Config& c) { EXPECT_EQ(first(c).preview_track, 2); }},
        GlobalCase{"preview_track_bad", R"(, "preview_track": "x")", true,
                   [](const Config& c) { EXPECT_EQ(first(c).preview_track, -1); }, "can`t read key preview track id"},
        GlobalCase{"band_policy", R"(, "bandwidth_policy": "high")", true,
                   [](const Config& c) { EXPECT_EQ(first(c).bandwidth_policy, "high"); }},
        GlobalCase{"cache_size", R"(, "segment_cache_size": "10")", true,
                   [](const Config& c) { EXPECT_EQ(c.segment_cache_size, 10u); }},
        GlobalCase{"cache_size_bad", R"(, "segment_cache_size": "many")", true,
                   [](const Config& c) { EXPECT_EQ(c.segment_cache_size, 1000u); }},
        GlobalCase{"session_control", R"(, "client_session_control": true)", true,
                   [](const Config& c) { EXPECT_TRUE(c.client_session_control); }},
        GlobalCase{"session_control_quoted", R"(, "client_session_control": "1")", true,
                   [](const Config& c) { EXPECT_TRUE(c.client_session_control); }},
        GlobalCase{"session_control_bad", R"(, "client_session_control": "maybe")", true,
                   [](const Config& c) { EXPECT_FALSE(c.client_session_control); }},
        GlobalCase{"blocked", R"(, "blocked": "true")", true,
                   [](const Config& c) { EXPECT_TRUE(first(c).blocked); }},
        GlobalCase{"blocked_bad", R"(, "blocked": "maybe")", false, nullptr, "can`t read default blocked opt"},
        GlobalCase{"bandwidth_bad", R"(, "max_bandwidth": "lots")", true,
                   [](const Config& c) { EXPECT_EQ(first(c).max_bandwidth, 0); },
                   "can`t read default max bandwidth opt"},
        GlobalCase{"width_bad", R"(, "max_video_width": "wide")", true,
                   [](const Config& c) { EXPECT_EQ(first(c).max_video_width, 0); },
                   "can`t read default max video width opt"},
        GlobalCase{"encrypt_defaults", "", true,
                   [](const Config& c) {
                     // The AES-128 flag is on by default although encryption itself is off. That
                     // is why the encrypt_set row writes false for it: writing true would not show
                     // that the key was read.
                     EXPECT_FALSE(first(c).encrypt);
                     EXPECT_TRUE(first(c).encrypt_aes128);
                     EXPECT_FALSE(first(c).encrypt_sampleaes);
                     EXPECT_FALSE(first(c).encrypt_cenc);
                   }},
        GlobalCase{"encrypt_set", R"(, "encrypt": 1, "encrypt_aes128": false, "encrypt_cenc": "true")", true,
                   [](const Config& c) {
                     // One row covers three spellings of a boolean: the number 1, a bare false and
                     // the quoted text "true".
                     EXPECT_TRUE(first(c).encrypt);
                     EXPECT_FALSE(first(c).encrypt_aes128);
                     EXPECT_TRUE(first(c).encrypt_cenc);
                   }},
        GlobalCase{"encrypt_bad", R"(, "encrypt_sampleaes": "yes")", false, nullptr,
                   "can`t read default encrypt configuration"},
        GlobalCase{"clear_preview_default", "", true, [](const Config& c) { EXPECT_FALSE(first(c).clear_preview); }},
        GlobalCase{"clear_preview", R"(, "clear_preview": true)", true,
                   [](const Config& c) { EXPECT_TRUE(first(c).clear_preview); }},
        GlobalCase{"clear_preview_bad", R"(, "clear_preview": "sometimes")", false, nullptr,
                   "can`t read default clear_preview opt"},
        GlobalCase{"limits_default", "", true,
                   [](const Config& c) {
                     EXPECT_EQ(c.http_connection_limit, 10000u);
                     // 64u << 20 is 64 * 1048576 = 67108864.
                     EXPECT_EQ(c.max_segment_size, 64u << 20);
                     EXPECT_EQ(c.keepalive_timeout, 75u);
                   }},
        GlobalCase{"limits", R"(, "http_connection_limit": "20", "max_segment_size": 1048576, "keepalive_timeout": 120)",
                   true,
                   [](const Config& c) {
                     EXPECT_EQ(c.http_connection_limit, 20u);
                     EXPECT_EQ(c.max_segment_size, 1048576u);
                     EXPECT_EQ(c.keepalive_timeout, 120u);
                   }},
        GlobalCase{"keepalive_timeout_negative", R"(, "keepalive_timeout": -1)", false, nullptr,
                   "can`t read keepalive_timeout"},
        GlobalCase{"keepalive_timeout_not_a_number", R"(, "keepalive_timeout": "long")", true,
                   [](const Config& c) { EXPECT_EQ(c.keepalive_timeout, 75u); },
                   R"(the value of "keepalive_timeout" is not usable, the default is kept)"},
        GlobalCase{"connection_limit_negative", R"(, "http_connection_limit": -1)", false, nullptr,
                   "can`t read http_connection_limit"},
        GlobalCase{"segment_size_negative", R"(, "max_segment_size": "-5")", false, nullptr,
                   "can`t read max_segment_size"},
        GlobalCase{"key_servers", R"(, "encrypt_key_server": "http://k/${id}", "decrypt_key_server": "https://d")",
                   true,
                   [](const Config& c) {
                     EXPECT_EQ(first(c).encrypt_key_server, "http://k/${id}");
                     EXPECT_EQ(first(c).decrypt_key_server, "https://d");
                   }},
        GlobalCase{"key_rotation", R"(, "key_rotation": "10")", true,
                   [](const Config& c) { EXPECT_EQ(first(c).key_rotation, 10u); }},
        GlobalCase{"key_rotation_bad", R"(, "key_rotation": "ten")", false, nullptr, "can`t read key rotation count"},
        GlobalCase{"key_rotation_negative", R"(, "key_rotation": "-1")", false, nullptr,
                   "can`t read key rotation count"},
        GlobalCase{"key_cache", R"(, "aes128_key_cache_size": 7)", true,
                   [](const Config& c) { EXPECT_EQ(first(c).aes128_key_cache_size, 7u); }},
        GlobalCase{"key_cache_bad", R"(, "aes128_key_cache_size": "")", false, nullptr,
                   "can`t read aes128 key cache size"},
        GlobalCase{"wv_provider", R"(, "wv_provider": "widevine_test")", true,
                   [](const Config& c) { EXPECT_EQ(first(c).wv_provider, "widevine_test"); }},
        GlobalCase{"wv_key_short", R"(, "wv_key": ")" + std::string(63, 'a') + "\"", true,
                   [](const Config& c) { EXPECT_TRUE(first(c).wv_key.empty()); },
                   "wv key size should be 64 hex symbols"},
        GlobalCase{"wv_key_good", R"(, "wv_key": ")" + std::string(62, 'a') + "0F\"", true,
                   [](const Config& c) {
                     // ASSERT guards front() and back(), which may not be called on an empty
                     // vector; it leaves just this lambda, so the log checks in Table still run.
                     // The text is 62 letters "a" followed by "0F", 64 digits in all, which makes
                     // 32 bytes: the first is 0xaa and the last 0x0f. The ending shows that byte
                     // order is kept and that upper case digits are read.
                     ASSERT_EQ(first(c).wv_key.size(), 32u);
                     EXPECT_EQ(first(c).wv_key.front(), 0xaa);
                     EXPECT_EQ(first(c).wv_key.back(), 0x0f);
                   }},
        GlobalCase{"wv_key_not_hex", R"(, "wv_key": ")" + std::string(63, 'a') + "g\"", false, nullptr,
                   "can`t read wv key"},
        GlobalCase{"wv_iv_short", R"(, "wv_iv": ")" + std::string(31, 'a') + "\"", true,
                   [](const Config& c) { EXPECT_TRUE(first(c).wv_iv.empty()); }, "wv iv size should be 32 hex symbols"},
        GlobalCase{"wv_iv_good", R"(, "wv_iv": ")" + std::string(32, 'B') + "\"", true,
                   [](const Config& c) { EXPECT_EQ(first(c).wv_iv, std::vector<uint8_t>(16, 0xbb)); }},
        GlobalCase{"wv_iv_not_hex", R"(, "wv_iv": ")" + std::string(31, 'a') + "g\"", false, nullptr,
                   "can`t read wv iv"},
        GlobalCase{"wv_servers_default", "", true,
                   [](const Config& c) {
                     EXPECT_EQ(c.wv_server, "license.widevine.com");
                     EXPECT_EQ(c.wv_test_server, "license.uat.widevine.com");
                   }},
        GlobalCase{"wv_servers", R"(, "wv_server": "127.0.0.1:8443", "wv_test_server": "keys.test")", true,
                   [](const Config& c) {
                     // A host with a port and a bare host are both accepted, while the
                     // wv_server_with_path row shows that a path after the host fails the load.
                     EXPECT_EQ(c.wv_server, "127.0.0.1:8443");
                     EXPECT_EQ(c.wv_test_server, "keys.test");
                   }},
        GlobalCase{"wv_server_with_path", R"(, "wv_server": "evil.example/x")", false, nullptr,
                   "can`t read wv server"},
        GlobalCase{"wv_test_server_empty", R"(, "wv_test_server": "")", false, nullptr,
                   "can`t read wv test server"}),
    [](const ::testing::TestParamInfo<GlobalCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, FilesThatDoNotLoad) {
  // One capture serves all three loads, so the reasons are searched for in the joined text and not
  // counted line by line.
  LogCapture log;
  Config missing(tmp.file("absent.json"));
  EXPECT_FALSE(missing.load());
  Config noStorages(tmp.write("a.json", R"({"http_port": 8080})"));
  EXPECT_FALSE(noStorages.load());
  // The text stops after the colon of "http_port", so it is not valid JSON and fails in the
  // parser, before any check of single keys can matter.
  Config broken(tmp.write("b.json", R"({"storages": [], "http_port": )"));
  EXPECT_FALSE(broken.load());
  // Each reason is an Error naming the file.
  for (const std::string& reason : {"Config file " + tmp.file("absent.json") + " can't be read: No such file",
                                   "Config " + tmp.file("a.json") + " has no \"storages\" list",
                                   std::string("Config parse error: ")}) {
    EXPECT_NE(log.text().find("[E]"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(reason), std::string::npos) << reason << "\n" << log.text();
  }
  // The parser's own wording stands between "Config parse error: " and the file name, so the two
  // ends are checked separately and the middle is left open.
  EXPECT_NE(log.text().find(" in " + tmp.file("b.json")), std::string::npos) << log.text();
}

TEST_F(ConfigTest, StorageAddressesAreCheckedWhenTheFileLoads) {
  // The usable ports are 1 to 65535: 0 and 65536 are the nearest values outside. The others have
  // trailing text after the port, no host, nothing at all, and a colon without a port. Each stands
  // after a valid address, so one bad entry fails the load even when another storage could be
  // used.
  for (const char* address : {"h:0", "h:65536", "h:8090x", ":8090", "", "h:"}) {
    SCOPED_TRACE(address);
    LogCapture log;
    Config c(tmp.write("s.json", std::string(R"({"http_port": 8080, "storages": ["10.0.0.5:8090", ")") + address +
                                     "\"]}"));
    EXPECT_FALSE(c.load());
    EXPECT_TRUE(log.contains(std::string("Invalid storage address: ") + address)) << log.text();
  }
  // The accepted side of the same rule: a name without a port is allowed, and 65535 is the highest
  // port.
  Config good(tmp.write("g.json", R"({"http_port": 8080, "storages": ["10.0.0.5:8090", "storage", "h:65535"]})"));
  EXPECT_TRUE(good.load());
}

// The cap rule over max_bandwidth (max_video_width follows the same code path).
TEST_F(ConfigTest, CapRule) {
  struct Row {
    std::string global;
    // An empty text means that the entry leaves the keys out, which is a different case from
    // writing 0.
    std::string entry;
    int32_t expected;
  };
  // A positive global value is an upper limit and also the value for entries without a positive
  // one of their own. With 3000000, an entry's 5000000 is cut to 3000000, 2000000 stays, and 0, -1
  // or no key gives 3000000. A global 0 sets no limit, so 5000000 stays, and even -7 is passed
  // through unchanged.
  const Row rows[] = {
      {"3000000", "0", 3000000},       {"3000000", "5000000", 3000000}, {"3000000", "2000000", 2000000},
      {"3000000", "", 3000000},        {"3000000", "-1", 3000000},      {"3000000", "3000000", 3000000},
      {"0", "5000000", 5000000},       {"0", "", 0},                    {"0", "-7", -7},
  };
  for (const Row& row : rows) {
    const std::string entry = row.entry.empty() ? "" : R"(, "max_bandwidth": )" + row.entry +
                                                           R"(, "max_video_width": )" + row.entry;
    Config c("");
    ASSERT_TRUE(loadWith(R"(, "max_bandwidth": )" + row.global + R"(, "max_video_width": )" + row.global +
                             R"(, "resources": [{"id": "r", "segment_count": 1)" + entry + "}]",
                         c));
    EXPECT_EQ(only(c).max_bandwidth, row.expected) << row.global << " / " << row.entry;
    EXPECT_EQ(only(c).max_video_width, row.expected) << row.global << " / " << row.entry;
  }
  // The table has no negative global value, so that case is checked by calling the function
  // directly: -1 does not act as a limit, and the entry's -1 comes back.
  EXPECT_EQ(capToGlobal(-1, -1), -1);
}

TEST_F(ConfigTest, ResourceEntries) {
  LogCapture log;
  Config c("");
  // The global keys are chosen so that inheriting and overriding give different results. Entry "a"
  // sets "blocked" to false against the global true, and "b" sets neither that nor a key rotation,
  // so it shows the global values. The four entries between them each break one rule, and "b"
  // comes last to prove that reading goes on after them.
  ASSERT_TRUE(loadWith(R"(, "blocked": true, "encrypt": true, "key_rotation": 5, "wv_provider": "p",
      "resources": [
        {"id": "a", "storage_id": "cam-a", "segment_count": "6", "blocked": false, "preview_track": "3",
         "bandwidth_policy": "middle", "encrypt_cenc": true, "key_rotation": "0",
         "aes128_key_cache_size": "9", "wv_provider": "own"},
        {"id": "no-count"},
        {"id": "bad-count", "segment_count": "four"},
        {"id": "bad-bool", "segment_count": 1, "encrypt": "perhaps"},
        {"id": "negative-count", "segment_count": "-4"},
        {"id": "b", "segment_count": 2}
      ],
      "resource": [{"id": "ignored", "segment_count": 1}])",
                       c));
  // Six entries are written and four are skipped. The singular "resource" list adds nothing
  // because "resources" is present; otherwise the entry "ignored" would make it three.
  ASSERT_EQ(c.resources.size(), 2u);
  const ResourceConfig& a = c.resources.front();
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.storage_id, "cam-a");
  EXPECT_EQ(a.segment_count, 6u);
  EXPECT_FALSE(a.blocked);
  EXPECT_EQ(a.preview_track, 3);
  EXPECT_EQ(a.bandwidth_policy, "middle");
  EXPECT_TRUE(a.encrypt);
  EXPECT_TRUE(a.encrypt_cenc);
  // A written zero overrides the global 5. This differs from the bandwidth and width limits, where
  // an entry's 0 gives way to the global value.
  EXPECT_EQ(a.key_rotation, 0u);
  EXPECT_EQ(a.aes128_key_cache_size, 9u);
  EXPECT_EQ(a.wv_provider, "p") << "the Widevine settings are global only";
  const ResourceConfig& b = c.resources.back();
  EXPECT_EQ(b.id, "b");
  EXPECT_TRUE(b.blocked);
  EXPECT_EQ(b.key_rotation, 5u);
  EXPECT_EQ(b.preview_track, -1);
  EXPECT_EQ(b.storage_id, "");
  // Every skipped entry is an Error naming the entry, the key and the value.
  for (const char* reason : {R"(resource entry "no-count" skipped: "segment_count" is (absent))",
                             R"(resource entry "bad-count" skipped: "segment_count" is "four")",
                             R"(resource entry "bad-bool" skipped: "encrypt" is "perhaps")",
                             R"(resource entry "negative-count" skipped: "segment_count" is "-4")"}) {
    EXPECT_NE(log.text().find(reason), std::string::npos) << reason << "\n" << log.text();
  }
  // An entry's own Widevine provider is not read: the operator is told so.
  EXPECT_NE(log.text().find("Config " + c.path + R"(: resource "a": unknown key "wv_provider" is ignored)"),
            std::string::npos)
      << log.text();
}

// Every Warning and Error the loader writes names the file, at every level of it: an
// operator running several services finds the file to mend. A load that fails gives its
// Error line as failure().
TEST_F(ConfigTest, EveryLineAboutTheFileNamesIt) {
  {
    LogCapture log;
    Config c("");
    // Nine things here are wrong without stopping the load: two misspelt keys, one global and one
    // in entry "a"; unusable values for the rotation size, hold period, log level, preview track
    // and bandwidth; a key of the wrong length; and entry "b" with a count that is no number. Each
    // gives one line, hence the nine expected below, and another bad key added here needs that
    // count raised.
    ASSERT_TRUE(loadWith(R"(, "segment_cache_sise": 5, "log_rotation_size": "big", "live_hold_period": "long",
        "log_level": "loud", "preview_track": "first", "max_bandwidth": "lots", "wv_key": "abcd",
        "resources": [{"id": "a", "segment_count": 4, "segmnet_count": 3}, {"id": "b", "segment_count": "four"}])",
                         c));
    // Dropped values and skipped entries are logged but are not a failure, so failure() stays
    // empty after a load that returned true.
    EXPECT_EQ(c.failure(), "");
    const auto lines = log.records("WE");
    EXPECT_EQ(lines.size(), 9u) << log.text();
    for (const auto& line : lines) EXPECT_NE(line.find(c.path), std::string::npos) << line;
  }
  // One failure from a strict port, one from the parser and one from a strict resource default.
  // The second opens an array that the closing brace added by loadWith can't end, so the whole
  // text is invalid.
  for (const char* extra : {R"(, "http_port": "80a")", R"(, "x": [)",
                            R"(, "key_rotation": "daily")"}) {
    LogCapture log;
    Config c("");
    EXPECT_FALSE(loadWith(extra, c)) << extra;
    const auto errors = log.records("E");
    // ASSERT, because errors[0] is read next and would be out of range on an empty list.
    ASSERT_EQ(errors.size(), 1u) << extra << "\n" << log.text();
    EXPECT_NE(errors[0].find(c.path), std::string::npos) << errors[0];
    EXPECT_NE(c.failure(), "") << extra;
    EXPECT_NE(errors[0].find(c.failure()), std::string::npos) << errors[0] << "\n" << c.failure();
  }
}

// The keys the tree would read whatever their kind: a key or IV that is no text, a storage
// list or resource list that is no list (the tree makes a single value a list of none, an
// object a list of its members) would leave no key, no storage or no resource without a
// word. Each JSON kind of each: taken, or refused with a reason that names the kind.
TEST_F(ConfigTest, KindsOfTheListsAndKeys) {
  struct Case {
    std::string key;
    std::string value;
    std::string reason;  // empty: it loads
  };
  const std::string key64 = '"' + std::string(64, 'a') + '"';
  const std::string iv32 = '"' + std::string(32, 'b') + '"';
  // Builds the reason only up to " in ", because the path is not known until the file is written;
  // the comparison in the loop appends it.
  const auto notHex = [](const std::string& key, const std::string& kind) {
    return "can`t read " + std::string(key == "wv_key" ? "wv key" : "wv iv") + ": \"" + key + "\" is " + kind +
           ", not a text of hexadecimal digits in ";
  };
  std::vector<Case> cases;
  for (const std::string key : {"wv_key", "wv_iv"}) {
    cases.push_back({key, key == "wv_key" ? key64 : iv32, ""});
    cases.push_back({key, R"("")", ""});
    // The array case wraps a valid key. It must be refused for its kind, and it also gives the log
    // check at the end of the loop a real key that could leak.
    for (const auto& [value, kind] : std::vector<std::pair<std::string, std::string>>{
             {"1234", "a number"}, {"1.5", "a number"}, {"true", "true"}, {"false", "false"}, {"null", "null"},
             {"{}", "an object"}, {"[" + key64 + "]", "an array"}}) {
      cases.push_back({key, value, notHex(key, kind)});
    }
  }
  const std::string storagesRule = ", not a list of storage servers (\"host:port\" texts)";
  cases.push_back({"storages", R"(["127.0.0.1:8090", "h:1"])", ""});
  cases.push_back({"storages", "[]", ""});
  cases.push_back({"storages", R"("127.0.0.1:8090")", "\"storages\" is a string" + storagesRule});
  cases.push_back({"storages", "8090", "\"storages\" is a number" + storagesRule});
  cases.push_back({"storages", "true", "\"storages\" is true" + storagesRule});
  cases.push_back({"storages", "null", "\"storages\" is null" + storagesRule});
  cases.push_back({"storages", R"({"a": "127.0.0.1:8090"})", "\"storages\" is an object" + storagesRule});
  const std::string entryRule = ", not a storage server (a \"host:port\" text)";
  // Entries are numbered from 1 in the messages: the number 8090 is the second element, so it is
  // "entry 2".
  cases.push_back({"storages", R"(["127.0.0.1:8090", 8090])", "\"storages\" entry 2 is a number" + entryRule});
  cases.push_back({"storages", R"([{"host": "h"}])", "\"storages\" entry 1 is an object" + entryRule});
  cases.push_back({"storages", R"([["h:1"]])", "\"storages\" entry 1 is an array" + entryRule});
  cases.push_back({"storages", "[null]", "\"storages\" entry 1 is null" + entryRule});
  // Both spellings of the list key must follow the same rules, so each case is added once for
  // either name.
  for (const std::string list : {"resources", "resource"}) {
    const std::string rule = ", not a list of resource entries";
    cases.push_back({list, R"([{"id": "r", "segment_count": 1}])", ""});
    cases.push_back({list, "[]", ""});
    cases.push_back({list, R"({"x": {"id": "r", "segment_count": 1}})", ""});  // members are entries
    cases.push_back({list, "{}", ""});
    cases.push_back({list, R"("")", "\"" + list + "\" is a string" + rule});
    cases.push_back({list, R"("r")", "\"" + list + "\" is a string" + rule});
    cases.push_back({list, "4", "\"" + list + "\" is a number" + rule});
    cases.push_back({list, "false", "\"" + list + "\" is false" + rule});
    cases.push_back({list, "null", "\"" + list + "\" is null" + rule});
    // One entry written without its list.
    cases.push_back({list, R"({"id": "r", "segment_count": 1})",
                     "\"" + list + "\" is an object with members that are no resource entries" + rule});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + ": " + c.value);
    LogCapture log;
    // A case about "storages" supplies the list itself, and a second one in front would duplicate
    // the key. loadWith always writes one, so this test builds its files by hand.
    const std::string storages = c.key == "storages" ? "" : R"("storages": ["127.0.0.1:8090"], )";
    Config config(tmp.write("kinds.json", "{" + storages + R"("http_port": 8080, ")" + c.key + "\": " + c.value + "}"));
    EXPECT_EQ(config.load(), c.reason.empty());
    if (c.reason.empty()) {
      EXPECT_EQ(log.records("E").size(), 0u) << log.text();
      // Of the accepted values, just the lists holding the entry "r" have a resource to look at;
      // "[]" and "{}" load with none, and keys and storages have nothing to do with it.
      if (c.value.find("\"r\"") != std::string::npos && c.value.front() != '"') {
        EXPECT_EQ(only(config).id, "r");
      }
      continue;
    }
    // The storage and resource lists name the file first, the keys last.
    const bool keyLine = c.key.rfind("wv_", 0) == 0;
    // rfind with position 0 can match only at the start, so it works as a "begins with" test. For
    // "wv_key" the expected text is the reason followed by the path; for the lists it is "Config
    // ", the path, a colon and then the reason.
    EXPECT_EQ(config.failure(), keyLine ? c.reason + config.path : "Config " + config.path + ": " + c.reason);
    const auto errors = log.records("E");
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_NE(errors[0].find(config.failure()), std::string::npos) << errors[0];
    EXPECT_FALSE(log.contains("aaaaaaaaaaaaaaaa")) << log.text();
  }
}

// Every global key takes the kinds of the README (a number also as a text of its digits, a
// boolean also as 1, 0 or their texts); a value of any other kind fails the load with one Error
// naming the file, the key and the kind. In a resource entry it leaves the entry out.
TEST_F(ConfigTest, AValueOfAKindItsKeyNeverTakesFailsTheLoadOrLeavesItsEntryOut) {
  struct Kind {
    std::string json;
    // The kind as the message words it, not the JSON type name: true is "true", while 5 is "a
    // number".
    std::string named;
  };
  const Kind number{"5", "a number"}, yes{"true", "true"}, null{"null", "null"}, object{R"({"a": 1})", "an object"},
      array{"[1]", "an array"};
  struct Keys {
    std::vector<std::string> keys;
    std::vector<Kind> refused;
  };
  // Keys are grouped by the kinds they refuse. Text is left out of the first two groups because a
  // number or boolean may be quoted, and a number is left out of the second because 1 and 0 are
  // booleans there. That makes 14 * 4 + 7 * 3 + 8 * 5 = 117 loads.
  const Keys globals[] = {
      {{"http_port", "log_rotation_size", "storage_refresh_period", "live_hold_period", "segment_cache_size",
        "segment_cache_bytes", "http_connection_limit", "max_segment_size", "keepalive_timeout", "max_bandwidth",
        "max_video_width", "preview_track", "key_rotation", "aes128_key_cache_size"},
       {yes, null, object, array}},
      {{"client_session_control", "blocked", "encrypt", "encrypt_aes128", "encrypt_sampleaes", "encrypt_cenc",
        "clear_preview"},
       {null, object, array}},
      {{"log_folder", "log_level", "wv_server", "wv_test_server", "wv_provider", "bandwidth_policy",
        "encrypt_key_server", "decrypt_key_server"},
       {number, yes, null, object, array}},
  };
  for (const Keys& row : globals) {
    for (const std::string& key : row.keys) {
      for (const Kind& kind : row.refused) {
        SCOPED_TRACE(key + ": " + kind.json);
        LogCapture log;
        Config c("");
        // A wrong kind is stricter than wrong content: "log_rotation_size": "abc" loads with the
        // default kept, as the rotation_text row shows, but true in its place fails the load.
        EXPECT_FALSE(loadWith(", \"" + key + "\": " + kind.json, c));
        // Compares the beginning of the text only, since the words after "not " depend on what the
        // key accepts.
        EXPECT_EQ(c.failure().rfind("Config " + c.path + ": \"" + key + "\" is " + kind.named + ", not ", 0), 0u)
            << c.failure();
        ASSERT_EQ(log.records("E").size(), 1u) << log.text();
        EXPECT_TRUE(log.contains(c.failure())) << log.text();
      }
    }
  }
  // A key or IV that holds a character that is no hexadecimal digit fails the load whatever
  // its length (one of the wrong length only is left empty, with an Error).
  for (const char* key : {"wv_key", "wv_iv"}) {
    // "zz" is too short and the 40 letters fit neither length. The last value has 32 characters,
    // the right length for an IV and half of that for a key, so it shows that one bad digit fails
    // the load whether or not the length is right.
    for (const std::string& value : {std::string("zz"), std::string(40, 'q'), std::string(31, 'a') + "-"}) {
      SCOPED_TRACE(std::string(key) + ": " + value);
      Config c("");
      EXPECT_FALSE(loadWith(", \"" + std::string(key) + "\": \"" + value + "\"", c));
      EXPECT_EQ(c.failure().rfind(std::string("can`t read ") + (key == std::string("wv_key") ? "wv key" : "wv iv"), 0),
                0u)
          << c.failure();
      // The refused text must not be repeated in the reason, because it may be a real key with a
      // typing error.
      EXPECT_EQ(c.failure().find(value), std::string::npos) << c.failure();
    }
  }
  // Entries: the one with a value of a wrong kind is left out, the others load.
  struct Entry {
    std::string member;
    std::string reason;
  };
  const Entry entries[] = {
      {R"("storage_id": 5)", R"("storage_id" is a number, not a text)"},
      {R"("bandwidth_policy": {"a": 1})", R"("bandwidth_policy" is an object, not a text)"},
      {R"("encrypt_key_server": ["http://k"])", R"("encrypt_key_server" is an array, not a text)"},
      {R"("key_rotation": true)", R"("key_rotation" is true, not a number (or a text of its digits))"},
      {R"("encrypt": null)", R"("encrypt" is null, not true, false, 1 or 0)"},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.member);
    LogCapture log;
    Config c("");
    // The faulty entry stands first, so finding "good" shows that the loader went on after it. The
    // same wrong kinds in a global key would fail the whole load.
    ASSERT_TRUE(loadWith(R"(, "resources": [{"id": "bad", "segment_count": 4, )" + e.member +
                             R"(}, {"id": "good", "segment_count": 4}])",
                         c));
    EXPECT_EQ(only(c).id, "good");
    ASSERT_EQ(log.records("E").size(), 1u) << log.text();
    EXPECT_TRUE(log.contains("Config " + c.path + ": resource entry \"bad\" left out: " + e.reason)) << log.text();
  }
}

// Resource ids become names on the storage servers and in player URLs: an entry whose id, or
// "storage_id", a storage server refuses can never be served. It is left out with an Error
// naming it; the rest of the file loads.
TEST_F(ConfigTest, AnEntryWithAnUnsafeNameIsLeftOut) {
  struct Case {
    std::string entry;
    std::string reason;  // empty: kept
  };
  // The outer parentheses belong to the raw string literal; the inner pair is part of the expected
  // message.
  const std::string rule = R"((letters, digits, ".", "_", "-", not starting with "."))";
  // One character over the limit of 30 bytes; a case with exactly 30 is accepted.
  const std::string longName(31, 'x');
  const Case cases[] = {
      {R"({"id": "cam-2.hd_1", "segment_count": 1})", ""},
      {R"({"id": "a", "storage_id": "cam_2", "segment_count": 1})", ""},
      {R"({"id": ")" + std::string(30, 'x') + R"(", "segment_count": 1})", ""},
      // A long id is a URL name only where "storage_id" names what is stored.
      {R"({"id": ")" + longName + R"(", "storage_id": "s", "segment_count": 1})", ""},
      {R"({"id": "cam 2", "segment_count": 1})", R"(resource entry "cam 2" left out: its id "cam 2" is not one safe name )" + rule},
      {R"({"id": "../etc", "segment_count": 1})", R"(its id "../etc" is not one safe name )"},
      {R"({"id": "cam/2", "segment_count": 1})", R"(its id "cam/2" is not one safe name )"},
      {R"({"id": ".hidden", "segment_count": 1})", R"(its id ".hidden" is not one safe name )"},
      {R"({"id": "..", "segment_count": 1})", R"(its id ".." is not one safe name )"},
      {R"({"id": "", "segment_count": 1})", R"(its id "" is not one safe name )"},
      {R"({"segment_count": 1})", R"(its id "" is not one safe name )"},
      {R"({"id": "cam\u0000x", "segment_count": 1})", R"(its id "cam\x00x" is not one safe name )"},
      {R"({"id": "cam\n2", "segment_count": 1})", R"(its id "cam\x0a2" is not one safe name )"},
      {R"({"id": ")" + longName + R"(", "segment_count": 1})",
       "its id \"" + longName + "\" is not one safe name of at most 30 bytes " + rule + ", storage servers refuse it"},
      {R"({"id": "a", "storage_id": "cam 2", "segment_count": 1})",
       R"(resource entry "a" left out: its "storage_id" "cam 2" is not one safe name of at most 30 bytes )" + rule},
      {R"({"id": "a", "storage_id": "../b", "segment_count": 1})", R"(its "storage_id" "../b" is not one safe name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    LogCapture log;
    Config config("");
    // A valid entry follows each case, so the file has something to load even when the first entry
    // is left out.
    ASSERT_TRUE(loadWith(R"(, "resources": [)" + c.entry + R"(, {"id": "other", "segment_count": 2}])", config));
    // back() may not be called on an empty list, so the test stops here if nothing was loaded.
    ASSERT_FALSE(config.resources.empty());
    EXPECT_EQ(config.resources.back().id, "other");
    if (c.reason.empty()) {
      EXPECT_EQ(config.resources.size(), 2u);
      EXPECT_EQ(log.records("E").size(), 0u) << log.text();
      continue;
    }
    EXPECT_EQ(config.resources.size(), 1u);
    const auto errors = log.records("E");
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_NE(errors[0].find("Config " + config.path + ": resource entry \""), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
  }
}

TEST_F(ConfigTest, ResourceListFallsBackToSingularKey) {
  Config c("");
  // Two allowances together: the singular key is read when "resources" is absent, and an object is
  // taken as a list of its members. The member name "x" is not used as the id, which comes from
  // inside the entry.
  ASSERT_TRUE(loadWith(R"(, "resource": {"x": {"id": "one", "segment_count": 1}})", c));
  EXPECT_EQ(only(c).id, "one");
}

TEST_F(ConfigTest, DigestAndRelay) {
  const std::string text = R"({"storages": [], "http_port": 1})";
  Config a(tmp.write("a.json", text));
  // The extra space changes the bytes of the file but not its JSON meaning, so the digest is
  // expected to follow the text and not the parsed values.
  Config spaced(tmp.write("b.json", text + " "));
  // The relay text is read from a file named after the configuration file with ".relay" added, so
  // it must exist before load(). The spaces in front and the line break behind are there to be
  // trimmed.
  tmp.write("c.json.relay", "  relay.example.org\n");
  Config withRelay(tmp.write("c.json", text));
  tmp.write("d.json.relay", " \n");
  Config blankRelay(tmp.write("d.json", text));
  ASSERT_TRUE(a.load() && spaced.load() && withRelay.load() && blankRelay.load());
  EXPECT_FALSE(a.isSame(spaced));
  EXPECT_TRUE(a.isSame(withRelay)) << "the relay file takes no part in the digest";
  EXPECT_EQ(withRelay.relayText, "relay.example.org");
  EXPECT_EQ(blankRelay.relayText, "") << "a blank relay file means no relay";
  // Without this, a load that never filled in the digest would leave equal initial values in both
  // records, and the comparison of a with withRelay would pass without proving anything.
  EXPECT_NE(a.digest, decltype(a.digest){});
}

TEST_F(ConfigTest, PrintWritesNoSecret) {
  // Captures the log as well, because a secret must not appear there either; the stream and the
  // log are joined below and searched as one text.
  LogCapture log;
  tmp.write("p.json.relay", "relay-host");
  Config c(tmp.write("p.json", R"({"storages": ["a", "b"], "http_port": 8080, "admin_password": "ADMINPW",
      "stat_password": "STATPW", "wv_key": ")" + std::string(64, 'c') + R"(", "wv_iv": ")" + std::string(32, 'd') +
                                      R"(", "wv_provider": "prov",
      "resources": [{"id": "r", "segment_count": 2}]})"));
  ASSERT_TRUE(c.load());
  std::ostringstream out;
  c.print(out);
  EXPECT_NE(out.str().find("  - httpPort : 8080\n"), std::string::npos) << out.str();
  // The separator is written after the last address too, so the line ends in a comma and a space.
  EXPECT_NE(out.str().find("  - storageAddr : a, b, \n"), std::string::npos) << out.str();
  const std::string all = out.str() + log.text();
  EXPECT_NE(all.find("id  = [r], storage alias = [], blocked = [0], segment count = [2], preview track = [-1]"),
            std::string::npos)
      << all;
  // Covers both passwords, the relay text, and four-letter runs of the key and the IV, so that a
  // shortened print of either would also be found.
  for (const char* secret : {"ADMINPW", "STATPW", "relay-host", "cccc", "dddd"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace edgecast::config
