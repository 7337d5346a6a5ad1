#include "edgecast/src/encrypt/aes128_key_store.h"

#include <gtest/gtest.h>

namespace edgecast::encrypting {
namespace {

AES128KeyStore::KeyData keyOf(uint8_t n) {
  AES128KeyStore::KeyData k;
  k.key.fill(n);
  k.keyUrl = "https://k/" + std::to_string(n);
  return k;
}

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
    EXPECT_EQ(cached(store, {1, 2, 3}), (std::vector<uint32_t>{1, 3}));
  }
  {
    AES128KeyStore store(config, 2);
    store.putKey(1, keyOf(1));
    store.putKey(2, keyOf(2));
    store.putKey(1, keyOf(9));  // replaces and refreshes, drops nothing
    EXPECT_EQ(store.getCachedKeysCount(), 2u);
    store.putKey(3, keyOf(3));
    AES128KeyStore::KeyData k;
    ASSERT_TRUE(store.findKey(1, k));
    EXPECT_EQ(k.key, keyOf(9).key);
    EXPECT_FALSE(store.findKey(2, k));
  }
  {
    AES128KeyStore store(config, 0);  // no limit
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
      EXPECT_EQ((*key)[10], 0xAA);
    }
  }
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
  EXPECT_TRUE(isPlaylistSafe("https://k/x?t=1&u=%22"));
  EXPECT_TRUE(isPlaylistSafe(""));
  EXPECT_FALSE(isPlaylistSafe("https://k/x\",URI=\"evil"));
  EXPECT_FALSE(isPlaylistSafe("https://k/x\r\n#EXT-X-ENDLIST"));
  EXPECT_FALSE(isPlaylistSafe(std::string("a\0b", 3)));
  EXPECT_FALSE(isPlaylistSafe("a\x7F"));
}

}  // namespace
}  // namespace edgecast::encrypting
