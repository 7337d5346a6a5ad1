// Common Encryption keys from the cloud key service: the exact request and its signature
// (recomputed with the openssl command), the answer table, and the store against a stand-in
// service over HTTPS with a certificate authority made for the test.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/algorithm/hex.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "common/logger.h"
#include "edgecast/src/encrypt/cenc_key_store.h"
#include "edgecast/src/encrypt/wv_cloud/wv_cloud.h"
#include "edgecast/tests/key_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace edgecast::encrypting {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

using ::testsupport::LogCapture;
using ::testsupport::TempDir;
using ::testsupport::runTool;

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
  EXPECT_EQ(base64Decode(tree.get<std::string>("request")), request);
  EXPECT_EQ(tree.get<std::string>("signer"), "vexa");
  EXPECT_EQ(envelope.back(), '\n');
  EXPECT_EQ(envelope.rfind("{\"request\":\"", 0), 0u) << envelope;

  // The signature made by openssl: SHA-1 of the request, AES-256-CBC with the signer's key
  // and IV, base64 on one line.
  TempDir dir;
  std::string keyHex, ivHex;
  boost::algorithm::hex(c.wvKey.begin(), c.wvKey.end(), std::back_inserter(keyHex));
  boost::algorithm::hex(c.wvIv.begin(), c.wvIv.end(), std::back_inserter(ivHex));
  const auto digest = runTool({"openssl", "dgst", "-sha1", "-binary", "-out", dir.file("digest"),
                               dir.write("request", request)}, {.withStderr = true});
  ASSERT_TRUE(digest.ok()) << digest.out;
  const auto encrypted = runTool({"openssl", "enc", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-in",
                                  dir.file("digest"), "-out", dir.file("encrypted")}, {.withStderr = true});
  ASSERT_TRUE(encrypted.ok()) << encrypted.out;
  const auto encoded = runTool({"openssl", "base64", "-A", "-in", dir.file("encrypted")});
  ASSERT_TRUE(encoded.ok()) << encoded.out;
  const std::string& signature = encoded.out;
  EXPECT_EQ(tree.get<std::string>("signature"), signature);
  EXPECT_EQ(signature.size(), 44u);
}

TEST(WvKeyRequest, TestProviderNameSelectsTheTestService) {
  WvEndpoints endpoints;
  endpoints.production = "prod.example:443";
  endpoints.test = "uat.example:443";
  EXPECT_EQ(WVCloudKeyProvider({"widevine_test", {}, {}}, endpoints).server(), "uat.example:443");
  EXPECT_EQ(WVCloudKeyProvider({"Widevine_test", {}, {}}, endpoints).server(), "prod.example:443");
  EXPECT_EQ(WVCloudKeyProvider({"vexa", {}, {}}, endpoints).server(), "prod.example:443");
}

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
  shortKey.wvKey.resize(31);
  cases.push_back({"key of 31 bytes", shortKey, "Incorrect WV credentials"});
  EncryptConfig noIv = configFor("cam1", "vexa");
  noIv.wvIv.clear();
  cases.push_back({"no iv", noIv, "Incorrect WV credentials"});
  WvEndpoints nowhere;
  nowhere.production = nowhere.test = "127.0.0.1:1";
  for (const Case& c : cases) {
    LogCapture log;
    int calls = 0;
    WVCloudKeyProvider provider({c.config.wvProvider, c.config.wvKey, c.config.wvIv}, nowhere);
    provider.getDrmKeys(c.config, {"AUDIO"}, [&](auto const& keys) {
      ++calls;
      EXPECT_EQ(keys, nullptr);
    });
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << ": " << log.text();
    EXPECT_EQ(log.text().find("HTTPS"), std::string::npos) << c.name << ": something was sent";
  }
}

std::string b64(const std::string& s) { return base64Encode(s); }
const std::string kKid(16, '\x11');
const std::string kKey(16, '\x22');
const std::string kBox = b64("pssh-box-bytes");

std::string trackJson(const std::string& type, const std::string& kid, const std::string& key,
                      const std::string& pssh) {
  return "{\"type\":\"" + type + "\",\"key_id\":\"" + kid + "\",\"key\":\"" + key + "\"" + pssh + "}";
}
std::string widevinePssh(const std::string& box) {
  return ",\"pssh\":[{\"drm_type\":\"PLAYREADY\",\"boxes\":\"" + b64("other") +
         "\"},{\"drm_type\":\"WIDEVINE\",\"boxes\":\"" + box + "\"}]";
}
std::string reply(const std::string& status, const std::string& tracks) {
  return "{\"response\":\"" + b64("{\"status\":\"" + status + "\",\"tracks\":[" + tracks + "]}") + "\"}";
}

TEST(WvKeyAnswer, Table) {
  const std::string good = trackJson("AUDIO", b64(kKid), b64(kKey), widevinePssh(kBox));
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
  };
  for (const Case& c : cases) {
    LogCapture log;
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
  EXPECT_EQ(std::string(audio.kid.begin(), audio.kid.end()), kKid);
  EXPECT_EQ(std::string(audio.key.begin(), audio.key.end()), kKey);
  ASSERT_EQ(audio.pssh.size(), 1u);
  EXPECT_EQ(audio.pssh[0].systemId, "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed");
  EXPECT_EQ(audio.pssh[0].box, kBox);
}

// The stand-in service on loopback, trusted through SSL_CERT_FILE.
class KeyService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ready()) << service.failure();
    endpoints_.production = service.endpoint();
    endpoints_.test = "127.0.0.1:1";
  }
  void answer(const std::string& status, const std::string& body) { service.answer(status, body); }
  int requests() const { return service.requests(); }
  std::shared_ptr<const CencKeyProvider::DrmKeys> keysOf(CencKeyStore& store) {
    std::shared_ptr<const CencKeyProvider::DrmKeys> got;
    int calls = 0;
    store.getKeys([&](auto const& keys) {
      got = keys;
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    return got;
  }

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
  EXPECT_EQ(requests(), 2);
  EXPECT_EQ(service.requestPath(1), "/cenc/getcontentkey/vexa");
  WVCloudKeyProvider provider({config->wvProvider, config->wvKey, config->wvIv});
  EXPECT_EQ(service.requestBody(1),
            provider.makeEnvelope(WVCloudKeyProvider::makeKeyRequest("cam1", {"AUDIO", "HD", "SD"})));

  // Kept: no further exchange, the same object handed out.
  answer("500 Internal Server Error", "");
  EXPECT_EQ(keysOf(store), keys);
  EXPECT_EQ(requests(), 2);
}

TEST_F(KeyService, ConcurrentCallersShareOneExchange) {
  answer("200 OK", reply("OK", trackJson("HD", b64(kKid), b64(kKey), widevinePssh(kBox))));
  CencKeyStore store(std::make_shared<const EncryptConfig>(configFor("cam2", "vexa")), endpoints_);
  std::vector<std::future<std::shared_ptr<const CencKeyProvider::DrmKeys>>> results;
  for (int i = 0; i < 6; ++i) results.push_back(std::async(std::launch::async, [&] { return keysOf(store); }));
  std::shared_ptr<const CencKeyProvider::DrmKeys> first;
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    auto keys = r.get();
    ASSERT_NE(keys, nullptr);
    if (!first) first = keys;
    EXPECT_EQ(keys, first);
  }
  EXPECT_EQ(requests(), 1);
}

TEST_F(KeyService, UntrustedOrUnreachableServiceFails) {
  unsetenv("SSL_CERT_FILE");  // the test CA is no longer trusted
  LogCapture log;
  CencKeyStore store(std::make_shared<const EncryptConfig>(configFor("cam3", "vexa")), endpoints_);
  EXPECT_EQ(keysOf(store), nullptr);
  EXPECT_NE(log.text().find("HTTPS Client exception on WV cloud request"), std::string::npos) << log.text();
  EXPECT_EQ(requests(), 0);
}

}  // namespace
}  // namespace edgecast::encrypting
