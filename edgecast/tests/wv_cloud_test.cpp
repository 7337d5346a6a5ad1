// Common Encryption keys from the cloud key service: the exact request and its signature
// (recomputed with the openssl command), the answer table, and the store against a stand-in
// service over HTTPS with a certificate authority made for the test.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/algorithm/hex.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <vector>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "common/logger.h"
#include "edgecast/src/encrypting/cenc_key_store.h"
#include "edgecast/src/encrypting/wv_cloud.h"
#include "edgecast/tests/key_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"
#include "tests/support/wait.h"

namespace edgecast::encrypting {
namespace {

using namespace std::chrono_literals;

// Consecutive values starting at `first`, so bytes(16, 100) is 100 to 115. The cast wraps past 255
// to 0.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

using ::testsupport::LogCapture;
using ::testsupport::TempDir;
using ::testsupport::runTool;

// A config with complete credentials: a 32-byte key and a 16-byte IV, the sizes AES-256-CBC takes.
// The two ranges of values do not overlap, so a key used in place of the IV would change the
// signature. The tests for bad credentials start from this and spoil one field.
EncryptConfig configFor(const std::string& id, const std::string& provider) {
  EncryptConfig c;
  c.resourceId = id;
  c.allowCenc = true;
  c.wvProvider = provider;
  c.wvKey = bytes(32, 1);
  c.wvIv = bytes(16, 100);
  return c;
}

TEST(WvKeyRequest, ExactTextsAndASignatureOpensslAgreesWith) {
  const std::string request = WVCloudKeyProvider::makeKeyRequest("cam1", {"SD", "AUDIO", "HD"});
  // The names go in as SD, AUDIO, HD and come out sorted, so the text to be signed does not depend
  // on the caller's order. The content id is the base64 of "cam1". The final newline belongs to
  // the request and is signed with it.
  EXPECT_EQ(request,
            "{\"content_id\":\"Y2FtMQ==\",\"drm_types\":[\"WIDEVINE\"],\"tracks\":[{\"type\":\"AUDIO\"},"
            "{\"type\":\"HD\"},{\"type\":\"SD\"}]}\n");
  // A slash in base64 is written escaped.
  EXPECT_NE(WVCloudKeyProvider::makeKeyRequest("???", {"HD"}).find("\"Pz8\\/\""), std::string::npos);

  const EncryptConfig c = configFor("cam1", "vexa");
  WVCloudKeyProvider provider({c.wvProvider, c.wvKey, c.wvIv});
  const std::string envelope = provider.makeEnvelope(request);
  boost::property_tree::ptree tree;
  std::istringstream in(envelope);
  boost::property_tree::read_json(in, tree);
  // The signature covers the exact bytes of the request, so decoding must give back the same text,
  // its final newline included.
  EXPECT_EQ(base64Decode(tree.get<std::string>("request")), request);
  EXPECT_EQ(tree.get<std::string>("signer"), "vexa");
  // The JSON reader accepts any spacing and order of fields. These two checks on the raw text pin
  // what it would let through: the closing newline, and "request" as the first field with no
  // spaces.
  EXPECT_EQ(envelope.back(), '\n');
  EXPECT_EQ(envelope.rfind("{\"request\":\"", 0), 0u) << envelope;

  // The signature made by openssl: SHA-1 of the request, AES-256-CBC with the signer's key
  // and IV, base64 on one line.
  TempDir dir;
  // The openssl command takes the key and the IV as hex text, while the config holds raw bytes.
  std::string keyHex, ivHex;
  boost::algorithm::hex(c.wvKey.begin(), c.wvKey.end(), std::back_inserter(keyHex));
  boost::algorithm::hex(c.wvIv.begin(), c.wvIv.end(), std::back_inserter(ivHex));
  // With -binary the digest file holds the 20 raw bytes. The default output is hex text, and
  // encrypting that would give another signature.
  const auto digest = runTool({"openssl", "dgst", "-sha1", "-binary", "-out", dir.file("digest"),
                               dir.write("request", request)}, {.withStderr = true});
  ASSERT_TRUE(digest.ok()) << digest.out;
  // openssl pads by default: the 20 digest bytes are filled up to the next multiple of 16, which
  // makes 32 bytes of output.
  const auto encrypted = runTool({"openssl", "enc", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-in",
                                  dir.file("digest"), "-out", dir.file("encrypted")}, {.withStderr = true});
  ASSERT_TRUE(encrypted.ok()) << encrypted.out;
  // -A keeps the base64 on one line without a line end, so the output can be compared with the
  // signature as it is.
  const auto encoded = runTool({"openssl", "base64", "-A", "-in", dir.file("encrypted")});
  ASSERT_TRUE(encoded.ok()) << encoded.out;
  const std::string& signature = encoded.out;
  EXPECT_EQ(tree.get<std::string>("signature"), signature);
  // 32 encrypted bytes make 11 groups of three, the last one padded, and each group gives 4
  // characters: 44.
  EXPECT_EQ(signature.size(), 44u);
}

TEST(WvKeyRequest, TestProviderNameSelectsTheTestService) {
  WvEndpoints endpoints;
  endpoints.production = "prod.example:443";
  endpoints.test = "uat.example:443";
  // The name must match exactly, capitals included: "Widevine_test" goes to production like any
  // other signer. Key and IV are left empty here, as the choice of the server does not need them.
  EXPECT_EQ(WVCloudKeyProvider({"widevine_test", {}, {}}, endpoints).server(), "uat.example:443");
  EXPECT_EQ(WVCloudKeyProvider({"Widevine_test", {}, {}}, endpoints).server(), "prod.example:443");
  EXPECT_EQ(WVCloudKeyProvider({"vexa", {}, {}}, endpoints).server(), "prod.example:443");
}

// Each case spoils one field of a complete config. The provider must refuse it by itself, answer
// the callback once with null and log the reason, all before an exchange begins.
TEST(WvKeyRequest, BadCredentialsSendNothing) {
  struct Case {
    const char* name;
    EncryptConfig config;
    const char* log;
  };
  std::vector<Case> cases;
  cases.push_back({"no resource id", configFor("", "vexa"), "No content ID"});
  cases.push_back({"no provider", configFor("cam1", ""), "Incorrect WV credentials"});
  EncryptConfig shortKey = configFor("cam1", "vexa");
  // One byte short of the 32 that the cipher needs, the nearest wrong length.
  shortKey.wvKey.resize(31);
  cases.push_back({"key of 31 bytes", shortKey, "Incorrect WV credentials"});
  EncryptConfig noIv = configFor("cam1", "vexa");
  noIv.wvIv.clear();
  cases.push_back({"no iv", noIv, "Incorrect WV credentials"});
  WvEndpoints nowhere;
  // Both names lead to a loopback port where no service is expected, so a request that was sent
  // after all would fail and leave an "HTTPS" line in the log.
  nowhere.production = nowhere.test = "127.0.0.1:1";
  for (const Case& c : cases) {
    LogCapture log;
    int calls = 0;
    WVCloudKeyProvider provider({c.config.wvProvider, c.config.wvKey, c.config.wvIv}, nowhere);
    // The callback holds `calls` by reference and the count is read right after this call, so the
    // refusal has to arrive before getDrmKeys returns.
    provider.getDrmKeys(c.config, {"AUDIO"}, [&](auto const& keys) {
      ++calls;
      EXPECT_EQ(keys, nullptr);
    });
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << ": " << log.text();
    // A failed exchange logs "HTTPS Client exception", as the store tests below rely on. Its
    // absence shows that the refusal came first.
    EXPECT_EQ(log.text().find("HTTPS"), std::string::npos) << c.name << ": something was sent";
  }
}

std::string b64(const std::string& s) { return base64Encode(s); }
// The key id and the key are 16 bytes each, with different values so that a mix-up of the two
// shows in the final checks of the answer table.
const std::string kKid(16, '\x11');
const std::string kKey(16, '\x22');
// Already base64, the form in which the parsed result carries a box.
const std::string kBox = b64("pssh-box-bytes");

// The arguments are pasted in without escaping, which lets a case place an escaped quote inside a
// box. `pssh` is a whole JSON fragment and brings its own leading comma.
std::string trackJson(const std::string& type, const std::string& kid, const std::string& key,
                      const std::string& pssh) {
  return "{\"type\":\"" + type + "\",\"key_id\":\"" + kid + "\",\"key\":\"" + key + "\"" + pssh + "}";
}
// The PLAYREADY entry stands first and holds another box, so a parser that took the first entry,
// or all of them, would fail the checks on the result.
std::string widevinePssh(const std::string& box) {
  return ",\"pssh\":[{\"drm_type\":\"PLAYREADY\",\"boxes\":\"" + b64("other") +
         "\"},{\"drm_type\":\"WIDEVINE\",\"boxes\":\"" + box + "\"}]";
}
// The answer has two layers: the inner JSON with status and tracks is base64 text inside the
// "response" field of the outer one. The table breaks each layer in turn.
std::string reply(const std::string& status, const std::string& tracks) {
  return "{\"response\":\"" + b64("{\"status\":\"" + status + "\",\"tracks\":[" + tracks + "]}") + "\"}";
}

TEST(WvKeyAnswer, Table) {
  const std::string good = trackJson("AUDIO", b64(kKid), b64(kKey), widevinePssh(kBox));
  // `ok` is the return value of parseResponse and `names` are the tracks it kept. The two are
  // separate: a readable answer with status OK returns true even when a bad track was dropped and
  // no keys are left, and a bad track does not take a good one with it.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::vector<std::string> names;
    const char* log;
  } cases[] = {
      {"one good track", reply("OK", good), true, {"AUDIO"}, ""},
      {"three tracks in name order",
       reply("OK", trackJson("SD", b64(kKid), b64(kKey), widevinePssh(kBox)) + "," +
                       trackJson("HD", b64(kKid), b64(kKey), widevinePssh(kBox)) + "," + good),
       true,
       {"AUDIO", "HD", "SD"},
       ""},
      {"not json", "nope", false, {}, ""},
      {"no response", "{}", false, {}, "No response data."},
      {"inner not json", "{\"response\":\"" + b64("nope") + "\"}", false, {}, "No response data."},
      {"status in other capitals", reply("ok", good), false, {}, "Server returned error: ok"},
      {"status OK without tracks", "{\"response\":\"" + b64("{\"status\":\"OK\"}") + "\"}", false, {},
       "No response data."},
      {"no pssh", reply("OK", trackJson("HD", b64(kKid), b64(kKey), "")), true, {}, "can't read pssh"},
      {"empty widevine box", reply("OK", trackJson("HD", b64(kKid), b64(kKey), widevinePssh(""))), true, {},
       "pssh is incorrect"},
      {"box that is not pure base64",
       reply("OK", trackJson("HD", b64(kKid), b64(kKey), widevinePssh("AAAA\\\"><x"))), true, {},
       "pssh is incorrect"},
      {"no name", reply("OK", trackJson("", b64(kKid), b64(kKey), widevinePssh(kBox))), true, {},
       "track name is incorrect"},
      {"kid of 15 bytes", reply("OK", trackJson("HD", b64(kKid.substr(1)), b64(kKey), widevinePssh(kBox))), true, {},
       "key_id is incorrect"},
      {"key of 17 bytes", reply("OK", trackJson("HD", b64(kKid), b64(kKey + "x"), widevinePssh(kBox))), true, {},
       "key is incorrect"},
      {"bad track beside a good one",
       reply("OK", trackJson("HD", b64(kKid), "", widevinePssh(kBox)) + "," + good), true, {"AUDIO"},
       "key is incorrect"},
      // Nested deeply enough to overflow a recursive reader's stack: refused before reading.
      {"100000 nested brackets", std::string(100000, '['), false, {}, "JSON nested too deeply"},
      {"deep nesting inside the answer", "{\"x\":" + std::string(100000, '{') + "}", false, {},
       "JSON nested too deeply"},
      {"deep nesting inside the inner answer", "{\"response\":\"" + b64(std::string(100000, '[')) + "\"}", false,
       {}, "No response data."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // A fresh map for each case, so no track of an earlier answer can appear among the names.
    CencKeyProvider::DrmKeys keys;
    EXPECT_EQ(WVCloudKeyProvider::parseResponse(c.body, keys), c.ok) << c.name;
    std::vector<std::string> names;
    for (const auto& [name, unused] : keys) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.name;
    EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << ": " << log.text();
  }

  CencKeyProvider::DrmKeys keys;
  ASSERT_TRUE(WVCloudKeyProvider::parseResponse(reply("OK", good), keys));
  const CencKeyProvider::TrackKeys& audio = keys.at("AUDIO");
  // Key id and key come out as decoded bytes, while the box below stays in base64.
  EXPECT_EQ(std::string(audio.kid.begin(), audio.kid.end()), kKid);
  EXPECT_EQ(std::string(audio.key.begin(), audio.key.end()), kKey);
  // Two pssh entries went in and only the WIDEVINE one is kept, under its system id.
  ASSERT_EQ(audio.pssh.size(), 1u);
  EXPECT_EQ(audio.pssh[0].systemId, "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed");
  EXPECT_EQ(audio.pssh[0].box, kBox);
}

// The keys the store hands one caller (its callback may come from a pool thread).
std::shared_ptr<const CencKeyProvider::DrmKeys> keysFrom(CencKeyStore& store) {
  // The callback owns the counter and the promise, so it still finds them if it comes after this
  // function gave up waiting. Calls are counted because a second set_value on the promise would
  // throw.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto got = std::make_shared<std::promise<std::shared_ptr<const CencKeyProvider::DrmKeys>>>();
  auto answer = got->get_future();
  store.getKeys([calls, got](auto const& keys) {
    if (calls->fetch_add(1) == 0) got->set_value(keys);
  });
  EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
  // After a timeout get() would block without limit. Null is also the store's answer for a failed
  // exchange; the timeout differs in that the check above has already failed the test.
  if (answer.wait_for(0s) != std::future_status::ready) return nullptr;
  auto keys = answer.get();
  EXPECT_EQ(calls->load(), 1);
  return keys;
}

// The stand-in service on loopback, trusted through SSL_CERT_FILE.
class KeyService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ready()) << service.failure();
    endpoints_.production = service.endpoint();
    endpoints_.test = "127.0.0.1:1";
    // These tests ask again right after a failed exchange; the back-off has its own test.
    endpoints_.retryBackoff = std::chrono::milliseconds(0);
  }
  void answer(const std::string& status, const std::string& body) { service.answer(status, body); }
  int requests() const { return service.requests(); }
  static std::shared_ptr<const CencKeyProvider::DrmKeys> keysOf(CencKeyStore& store) { return keysFrom(store); }

  testsupport::KeyServiceStandIn service;
  WvEndpoints endpoints_;
};

TEST_F(KeyService, StoreAsksUntilASuccessThenKeepsIt) {
  auto config = std::make_shared<const EncryptConfig>(configFor("cam1", "vexa"));
  CencKeyStore store(config, endpoints_);
  const std::string good = reply("OK", trackJson("AUDIO", b64(kKid), b64(kKey), widevinePssh(kBox)));

  {
    LogCapture log;
    answer("403 Forbidden", "denied");
    // A failure is handed out as null and not kept. With the back-off at zero the next call starts
    // a new exchange at once.
    EXPECT_EQ(keysOf(store), nullptr);
    EXPECT_NE(log.text().find("Code: 403 Forbidden"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Request WV keys failed for resource: cam1"), std::string::npos);
    // Neither the signed request nor the answer is written out.
    EXPECT_EQ(log.text().find(service.requestBody(0).substr(0, 40)), std::string::npos);
    EXPECT_EQ(log.text().find("denied"), std::string::npos);
  }
  answer("200 OK", good);
  auto keys = keysOf(store);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->count("AUDIO"), 1u);
  // One refused exchange and one good one.
  EXPECT_EQ(requests(), 2);
  EXPECT_EQ(service.requestPath(1), "/cenc/getcontentkey/vexa");
  // The signature depends only on the text, the key and the IV, so a second provider with the same
  // credentials makes the same envelope, and the whole body can be compared. It also shows that
  // the store asks for all three track types.
  WVCloudKeyProvider provider({config->wvProvider, config->wvKey, config->wvIv});
  EXPECT_EQ(service.requestBody(1),
            provider.makeEnvelope(WVCloudKeyProvider::makeKeyRequest("cam1", {"AUDIO", "HD", "SD"})));

  // Kept: no further exchange, the same object handed out.
  answer("500 Internal Server Error", "");
  // Compares pointers: the kept object itself must come back, although the service would now
  // answer with an error.
  EXPECT_EQ(keysOf(store), keys);
  EXPECT_EQ(requests(), 2);
}

TEST_F(KeyService, ConcurrentCallersShareOneExchange) {
  answer("200 OK", reply("OK", trackJson("HD", b64(kKid), b64(kKey), widevinePssh(kBox))));
  CencKeyStore store(std::make_shared<const EncryptConfig>(configFor("cam2", "vexa")), endpoints_);
  std::vector<std::future<std::shared_ptr<const CencKeyProvider::DrmKeys>>> results;
  // `results` is declared after `store` and so is destroyed first. Futures from std::async wait
  // for their threads then, so the store outlives its callers even when an ASSERT leaves the test
  // early.
  for (int i = 0; i < 6; ++i) results.push_back(std::async(std::launch::async, [&] { return keysOf(store); }));
  std::shared_ptr<const CencKeyProvider::DrmKeys> first;
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    auto keys = r.get();
    ASSERT_NE(keys, nullptr);
    if (!first) first = keys;
    EXPECT_EQ(keys, first);
  }
  // Holds for each timing: a caller either joins the running exchange or comes after it and gets
  // the kept keys.
  EXPECT_EQ(requests(), 1);
}

TEST_F(KeyService, UntrustedOrUnreachableServiceFails) {
  unsetenv("SSL_CERT_FILE");  // the test CA is no longer trusted
  LogCapture log;
  CencKeyStore store(std::make_shared<const EncryptConfig>(configFor("cam3", "vexa")), endpoints_);
  EXPECT_EQ(keysOf(store), nullptr);
  EXPECT_NE(log.text().find("HTTPS Client exception on WV cloud request"), std::string::npos) << log.text();
  // The handshake failed, so no signed request reached the service.
  EXPECT_EQ(requests(), 0);
}

// A service that accepts and never answers: the callers that come while the exchange runs
// share it and its failure, each answered within the exchange's limit, without a thread of
// their own; the next exchange waits for the back-off, and callers within it are answered
// at once.
TEST(CencKeyStoreFlight, CallersShareOneSilentExchangeThenBackOff) {
  const int port = ::testsupport::freeTcpPort();
  ::testsupport::PortHolder silent(port);
  // The port is listening, so the exchange cannot end by a refused connection; it has to run into
  // its time limit.
  ASSERT_TRUE(silent.listening());
  WvEndpoints endpoints;
  endpoints.production = "127.0.0.1:" + std::to_string(port);
  endpoints.connectTimeout = 1s;
  endpoints.requestTimeout = 1s;
  // Long enough that the checks made right after the failure still fall within the back-off.
  endpoints.retryBackoff = 3s;
  CencKeyStore store(std::make_shared<const EncryptConfig>(configFor("cam4", "vexa")), endpoints);

  LogCapture log;
  // Shared with the callbacks, which run on other threads and may still come if an ASSERT ends the
  // test early.
  struct Answers {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::duration> after;
    int withKeys = 0;
  };
  auto answers = std::make_shared<Answers>();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kCallers = 16;
  for (int i = 0; i < kCallers; ++i) {
    store.getKeys([answers, start](auto const& keys) {
      std::lock_guard<std::mutex> lock(answers->mutex);
      answers->after.push_back(std::chrono::steady_clock::now() - start);
      if (keys) ++answers->withKeys;
    });
  }
  // Every caller returned before the exchange ended: none held a thread while it ran.
  {
    std::lock_guard<std::mutex> lock(answers->mutex);
    EXPECT_TRUE(answers->after.empty());
  }
  ASSERT_TRUE(::testsupport::waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(answers->mutex);
        return answers->after.size() == kCallers;
      },
      20s));
  {
    std::lock_guard<std::mutex> lock(answers->mutex);
    EXPECT_EQ(answers->withKeys, 0);
    // One exchange's limit for all of them, not one after the other (a sanitizer build runs
    // the handshake several times slower).
    for (const auto& after : answers->after) EXPECT_LT(after, ::testsupport::scaled(1s + 5s));
  }
  // Sixteen callers, yet one failed exchange and one failure line for the resource.
  EXPECT_EQ(::testsupport::countOf(log.text(), "HTTPS Client exception on WV cloud request"), 1u) << log.text();
  EXPECT_EQ(::testsupport::countOf(log.text(), "Request WV keys failed for resource: cam4"), 1u);

  // Within the back-off: no keys at once, on this thread, and no exchange.
  bool atOnce = false;
  // Capturing a local by reference relies on the answer coming before getKeys returns, which is
  // what the next check proves.
  store.getKeys([&](auto const& keys) { atOnce = keys == nullptr; });
  EXPECT_TRUE(atOnce);
  EXPECT_EQ(::testsupport::countOf(log.text(), "HTTPS Client exception on WV cloud request"), 1u);
  // After it, the service is asked again.
  EXPECT_TRUE(::testsupport::waitUntil(
      [&] {
        // Calls made during the back-off get null without a log line of an exchange, so polling
        // does not disturb the count. Once the back-off is over, one call runs the second exchange
        // and waits for its end; the count is read right after, before another could start.
        keysFrom(store);
        return ::testsupport::countOf(log.text(), "HTTPS Client exception on WV cloud request") == 2u;
      },
      20s))
      << log.text();
}

}  // namespace
}  // namespace edgecast::encrypting
