/*
 * Checks AES128KeyStore both as a bounded cache and as a loader that fetches missing keys from a
 * key server, along with the helpers that judge key bodies, server URLs and playlist values. The
 * loading tests set answers on a loopback server, build a store whose URL template points at it,
 * and call get(), which turns the store's callback into a blocking result. Whether a key came from
 * the cache is told by two signs: the thread the callback ran on and the number of requests the
 * server counted.
 */
#include "edgecast/src/encrypting/aes128_key_store.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "edgecast/tests/fake_key_server.h"
#include "edgecast/tests/key_service.h"
#include "edgecast/tests/test_support.h"

namespace edgecast::encrypting {
namespace {

// Every key byte is n and the URL ends in n, so a test can tell from either which put a key came
// from.
AES128KeyStore::KeyData keyOf(uint8_t n) {
  AES128KeyStore::KeyData k;
  k.key.fill(n);
  k.keyUrl = "https://k/" + std::to_string(n);
  return k;
}

// Probes with findKey, which counts as a use and so changes the eviction order; the tests call it
// last in a block for that reason.
std::vector<uint32_t> cached(AES128KeyStore& store, std::initializer_list<uint32_t> indexes) {
  std::vector<uint32_t> found;
  AES128KeyStore::KeyData k;
  for (uint32_t i : indexes) {
    if (store.findKey(i, k)) found.push_back(i);
  }
  return found;
}

TEST(Aes128KeyStore, LeastRecentlyUsedKeyGoesFirst) {
  auto config = std::make_shared<EncryptConfig>();
  {
    AES128KeyStore store(config, 2);
    EXPECT_EQ(store.getCachedKeysCount(), 0u);
    store.putKey(1, keyOf(1));
    store.putKey(2, keyOf(2));
    store.putKey(3, keyOf(3));
    // The third put exceeds the limit of 2, and key 1, untouched since it was stored, is the one
    // dropped.
    EXPECT_EQ(store.getCachedKeysCount(), 2u);
    EXPECT_EQ(cached(store, {1, 2, 3}), (std::vector<uint32_t>{2, 3}));
  }
  {
    AES128KeyStore store(config, 2);
    store.putKey(1, keyOf(1));
    store.putKey(2, keyOf(2));
    AES128KeyStore::KeyData k;
    ASSERT_TRUE(store.findKey(1, k));  // a hit is a use
    EXPECT_EQ(k.key, keyOf(1).key);
    EXPECT_EQ(k.keyUrl, "https://k/1");
    store.putKey(3, keyOf(3));
    // The hit made key 1 newer than key 2, so storing key 3 pushed out key 2.
    EXPECT_EQ(cached(store, {1, 2, 3}), (std::vector<uint32_t>{1, 3}));
  }
  {
    AES128KeyStore store(config, 2);
    store.putKey(1, keyOf(1));
    store.putKey(2, keyOf(2));
    store.putKey(1, keyOf(9));  // replaces and refreshes, drops nothing
    EXPECT_EQ(store.getCachedKeysCount(), 2u);
    // Key 1 was refreshed by its second put, which leaves key 2 as the oldest and the one to go.
    store.putKey(3, keyOf(3));
    AES128KeyStore::KeyData k;
    ASSERT_TRUE(store.findKey(1, k));
    EXPECT_EQ(k.key, keyOf(9).key);
    EXPECT_FALSE(store.findKey(2, k));
  }
  {
    AES128KeyStore store(config, 0);  // no limit
    // The cast wraps from 256 on, so key values repeat; the count depends on the indexes alone,
    // which are all different.
    for (uint32_t i = 0; i < 500; ++i) store.putKey(i, keyOf(static_cast<uint8_t>(i)));
    EXPECT_EQ(store.getCachedKeysCount(), 500u);
  }
}

TEST(Aes128KeyStore, KeyBodiesMustBeExactly32HexDigits) {
  const std::string digits = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string body;
    bool ok;
  };
  // White space is accepted after the digits but not before them. The bodies starting with a blank
  // or with a blank and a plus sign are still 32 characters long, so a length check alone would
  // let them pass, as would a number parser that skips blanks and takes signs.
  const Case cases[] = {
      {digits, true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {digits + "\n", true},
      {digits + " \r\n\t", true},
      {digits.substr(0, 31), false},
      {digits + "0", false},
      {"1z" + digits.substr(2), false},
      {" " + digits.substr(1), false},
      {" +f" + digits.substr(3), false},
      {digits + "\nx", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto key = parseKeyBody(c.body);
    EXPECT_EQ(key.has_value(), c.ok) << c.body;
    if (key) {
      // Byte 10 is written as aa or AA in the accepted bodies, so this covers both letter cases.
      EXPECT_EQ((*key)[10], 0xAA);
    }
  }
  // The text has 31 digits: the description must give that length, which helps find the mistake,
  // without quoting any of the key.
  const std::string said = describeKeyBody("deadbeefdeadbeefdeadbeefdeadbee");
  EXPECT_EQ(said.find("dead"), std::string::npos) << "never the key text";
  EXPECT_NE(said.find("31"), std::string::npos);
}

TEST(Aes128KeyStore, KeyServerSchemeMustStandAtTheStart) {
  EXPECT_EQ(keyServerScheme("http://127.0.0.1:8080/keys/${id}"), KeyServerScheme::Http);
  EXPECT_EQ(keyServerScheme("HTTPS://k/x"), KeyServerScheme::Https);
  EXPECT_EQ(keyServerScheme("https://k/x?cb=http://h/y"), KeyServerScheme::Https);
  EXPECT_FALSE(keyServerScheme("ftp://k/x?u=http://h/y"));
  EXPECT_FALSE(keyServerScheme(" http://k/x"));
  EXPECT_FALSE(keyServerScheme("k/x"));
  EXPECT_FALSE(keyServerScheme(""));
}

TEST(Aes128KeyStore, PlaylistValuesRefuseQuotesAndControlCharacters) {
  // An escaped quote (%22) is harmless in a quoted attribute. A raw one would end the attribute,
  // and a line break would start a new playlist line.
  EXPECT_TRUE(isPlaylistSafe("https://k/x?t=1&u=%22"));
  EXPECT_TRUE(isPlaylistSafe(""));
  EXPECT_FALSE(isPlaylistSafe("https://k/x\",URI=\"evil"));
  EXPECT_FALSE(isPlaylistSafe("https://k/x\r\n#EXT-X-ENDLIST"));
  // The explicit length 3 keeps the NUL inside the string; without it the text would end after the
  // first letter.
  EXPECT_FALSE(isPlaylistSafe(std::string("a\0b", 3)));
  EXPECT_FALSE(isPlaylistSafe("a\x7F"));
}

// Key loading from a key server on loopback.
class Aes128KeyLoading : public ::testing::Test {
 protected:
  static constexpr char kDigits[] = "00112233445566778899aabbccddeeff";

  std::shared_ptr<AES128KeyStore> makeStore(const std::string& urlTemplate, uint64_t cacheSize = 100) {
    auto config = std::make_shared<EncryptConfig>();
    config->resourceId = "cam1";
    config->allowAes128 = true;
    config->encryptKeyServer = urlTemplate;
    auto store = std::make_shared<AES128KeyStore>(config, cacheSize);
    // Both times are far below the 20 seconds get() waits, so a slow server ends in an answer from
    // the store and not in a failed wait.
    store->setLimits({std::chrono::milliseconds(2000), std::chrono::milliseconds(3000), 4096});
    return store;
  }
  // The one answer of a call, and whether it came on the calling thread.
  struct Outcome {
    AES128KeyStore::KeyMap keys;
    bool onCaller = false;
  };
  // Calls the store and waits for its callback, recording whether that ran on this thread, which
  // happens when nothing has to be loaded.
  Outcome get(AES128KeyStore& store, const std::set<uint32_t>& indexes) {
    // The counter and the promise are shared with the callback by value, so a callback that comes
    // after this function has returned still finds them alive.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Outcome>>();
    const auto caller = std::this_thread::get_id();
    store.getAES128KeysForMediaSequences(indexes, [=](const AES128KeyStore::KeyMap& keys) {
      // Only the first call may fulfil the promise: a second set_value would throw
      // std::future_error on the store's thread.
      if (++*calls == 1) promise->set_value({keys, std::this_thread::get_id() == caller});
    });
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }
  void serveKey(uint32_t index, const std::string& body, web::Headers headers = {}) {
    // The path uses the resource id makeStore sets, so the answer is found by the stores made
    // there.
    keys.set(keys.path("cam1", index), {200, body, std::move(headers)});
  }

  // A new fixture is built for each test, so answers and request counts start afresh.
  testsupport::FakeKeyServer keys;
};

TEST_F(Aes128KeyLoading, CachedKeysAnswerAtOnceAndOnlyMissingOnesAreLoaded) {
  auto store = makeStore(keys.urlTemplate());
  // With no index asked for there is nothing to load, and the callback runs before the call
  // returns.
  Outcome none = get(*store, {});
  EXPECT_TRUE(none.onCaller);
  EXPECT_TRUE(none.keys.empty());

  store->putKey(3, keyOf(3));
  store->putKey(4, keyOf(4));
  Outcome cached = get(*store, {3, 4});
  EXPECT_TRUE(cached.onCaller);
  ASSERT_EQ(cached.keys.size(), 2u);
  EXPECT_EQ(cached.keys.at(4).keyUrl, "https://k/4");
  EXPECT_EQ(keys.totalRequests(), 0);

  // The header names are in odd letter case to show that they are matched without regard to it,
  // and the body ends in a newline as a key file often does.
  serveKey(5, std::string(kDigits) + "\n", {{"x-KEY-url", "https://players/5"}, {"X-Key-Url-FALLBACK", "https://old/5"}});
  Outcome loaded = get(*store, {3, 4, 5});
  EXPECT_FALSE(loaded.onCaller);
  ASSERT_EQ(loaded.keys.size(), 3u);
  // Keys 3 and 4 come from the cache, so the single request is the one for index 5.
  EXPECT_EQ(keys.requests(keys.path("cam1", 5)), 1);
  EXPECT_EQ(keys.totalRequests(), 1);
  const AES128KeyStore::KeyData& five = loaded.keys.at(5);
  // Bytes 0, 1 and 15 together show that the digit pairs are read in order from the first to the
  // last.
  EXPECT_EQ(five.key[0], 0x00);
  EXPECT_EQ(five.key[1], 0x11);
  EXPECT_EQ(five.key[15], 0xFF);
  EXPECT_EQ(five.keyUrl, "https://players/5");
  EXPECT_EQ(five.fallbackKeyUrl, "https://old/5");
  EXPECT_EQ(store->getCachedKeysCount(), 3u);
  EXPECT_TRUE(get(*store, {5}).onCaller);  // kept
  EXPECT_EQ(keys.totalRequests(), 1);

  // More keys than the cache holds: all are answered, the cache keeps its limit.
  auto small = makeStore(keys.urlTemplate(), 1);
  for (uint32_t i : {7u, 8u, 9u}) serveKey(i, "00112233445566778899AABBCCDDEEFF");
  // The answer must be gathered apart from the cache: with a limit of 1, reading the keys back
  // from it would yield one of the three.
  Outcome many = get(*small, {7, 8, 9});
  EXPECT_EQ(many.keys.size(), 3u);
  EXPECT_EQ(many.keys.at(8).key[10], 0xAA);
  EXPECT_EQ(small->getCachedKeysCount(), 1u);

  // A store without settings answers empty at once.
  auto bare = std::make_shared<AES128KeyStore>(nullptr, 10);
  Outcome empty = get(*bare, {1});
  EXPECT_TRUE(empty.onCaller);
  EXPECT_TRUE(empty.keys.empty());
}

TEST_F(Aes128KeyLoading, FailedRequestsLeaveTheirIndexOutAndBadKeysEndTheLoad) {
  testsupport::LogCapture log;
  auto store = makeStore(keys.urlTemplate());
  serveKey(1, kDigits);
  keys.set(keys.path("cam1", 2), {404, "gone", {}});
  serveKey(3, kDigits);
  // An HTTP error costs only its own index: 2 is missing from the answer, while 3 is still loaded
  // after it.
  Outcome partial = get(*store, {1, 2, 3});
  EXPECT_EQ(partial.keys.size(), 2u);
  EXPECT_FALSE(partial.keys.count(2));
  EXPECT_TRUE(log.contains("http key request error: 404 Not Found")) << log.text();

  // A body that is no key: the load ends with an empty map; keys loaded before it stay
  // cached. The body never reaches the log.
  serveKey(10, kDigits);
  serveKey(11, "deadbeefdeadbeefdeadbeefdeadbee");  // 31 digits
  serveKey(12, kDigits);
  // Indexes are loaded in ascending order, one at a time: 10 succeeds, 11 is refused, and 12 is
  // therefore never requested. The callback gets an empty map even though 10 was good.
  Outcome refused = get(*store, {10, 11, 12});
  EXPECT_TRUE(refused.keys.empty());
  EXPECT_EQ(keys.requests(keys.path("cam1", 12)), 0);
  // An answer on the calling thread shows that key 10 was kept from the load that ended early.
  EXPECT_TRUE(get(*store, {10}).onCaller);
  EXPECT_TRUE(log.contains("Incorrect aes128 key provided: ")) << log.text();
  EXPECT_FALSE(log.contains("deadbeef")) << log.text();
  EXPECT_FALSE(log.contains(kDigits)) << log.text();

  // Header values a playlist must not carry are dropped; the key itself is good.
  serveKey(20, kDigits, {{"X-Key-Url", "https://k/x\",URI=\"evil"}, {"X-Key-Url-Fallback", "https://k/ok"}});
  // Each header is judged by itself: the value with a raw quote comes back empty, and the fallback
  // URL beside it is kept.
  Outcome headers = get(*store, {20});
  ASSERT_EQ(headers.keys.size(), 1u);
  EXPECT_EQ(headers.keys.at(20).keyUrl, "");
  EXPECT_EQ(headers.keys.at(20).fallbackKeyUrl, "https://k/ok");
}

TEST_F(Aes128KeyLoading, UrlsWithoutAServerAtTheirStartAreNeverAsked) {
  testsupport::LogCapture log;
  // A valid key is ready on the server, so a request that did go out would be counted and could
  // succeed.
  serveKey(1, kDigits);
  const std::string local = keys.hostPort();
  // In turn: a scheme that is not HTTP, an http URL only inside a query, an empty host, and a host
  // with no path after it.
  for (const std::string& url : {std::string("ftp://") + local + "/keys/${id}/${sequence}.key",
                                 "ftp://k/?u=" + keys.urlTemplate(), std::string("http:///keys/${id}/${sequence}.key"),
                                 "http://" + local}) {
    auto store = makeStore(url);
    Outcome outcome = get(*store, {1});
    EXPECT_TRUE(outcome.keys.empty()) << url;
  }
  EXPECT_EQ(keys.totalRequests(), 0);
  // No request error is logged either, because these URLs are turned down before a request is
  // tried.
  EXPECT_FALSE(log.contains("key request")) << log.text();
}

TEST_F(Aes128KeyLoading, AKeyServerThatNeverAnswersIsGivenUp) {
  testsupport::LogCapture log;
  auto store = makeStore(keys.urlTemplate());
  // Two indexes at one second each take about two seconds, well within the wait in get().
  store->setLimits({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), 4096});
  keys.setStall(true);
  Outcome outcome = get(*store, {1, 2});
  // Unlike a body that is no key, a time-out does not end the load; the map is empty because both
  // indexes failed.
  EXPECT_TRUE(outcome.keys.empty());
  EXPECT_EQ(keys.totalRequests(), 2);  // the first index timed out, the next was tried
  EXPECT_TRUE(log.contains("HTTP Client exception on AES key request: ")) << log.text();
}

// An https key server: TLS with the certificate checked against the trust store (a test
// authority through SSL_CERT_FILE) and its host name.
TEST_F(Aes128KeyLoading, HttpsKeyServersAreAskedOverCheckedTls) {
  testsupport::KeyServiceStandIn service;
  ASSERT_TRUE(service.ready()) << service.failure();
  testsupport::LogCapture log;
  auto store = makeStore("https://" + service.endpoint() + "/keys/${id}/${sequence}.key");
  service.answer("200 OK", kDigits);
  Outcome loaded = get(*store, {4});
  ASSERT_EQ(loaded.keys.size(), 1u);
  EXPECT_EQ(loaded.keys.at(4).key[15], 0xFF);
  EXPECT_EQ(service.requestPath(0), "/keys/cam1/4.key");

  service.answer("403 Forbidden", "");
  // The store is the same one as before, but index 5 is not cached, so this goes to the server and
  // meets the 403.
  EXPECT_TRUE(get(*store, {5}).keys.empty());
  EXPECT_TRUE(log.contains("https key request error: 403 Forbidden")) << log.text();
  EXPECT_EQ(service.requests(), 2);

  // The certificate names localhost, not 127.0.0.1: no request goes out.
  const std::string port = service.endpoint().substr(service.endpoint().find(':') + 1);
  // A good key is set again, so the empty result below cannot come from the 403 answer.
  service.answer("200 OK", kDigits);
  // Same port and server as before, reached under a name the certificate does not carry; the TLS
  // handshake fails, and the request count stays at 2.
  auto wrongName = makeStore("https://127.0.0.1:" + port + "/keys/${id}/${sequence}.key");
  EXPECT_TRUE(get(*wrongName, {6}).keys.empty());
  EXPECT_TRUE(log.contains("HTTP Client exception on AES key request: ")) << log.text();
  EXPECT_EQ(service.requests(), 2);
}

}  // namespace
}  // namespace edgecast::encrypting
