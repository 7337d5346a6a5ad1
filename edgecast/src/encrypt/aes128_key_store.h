#pragma once
// The AES-128 keys of one resource, one per key index, in a least-recently-used cache, and
// the checks every key server answer passes before a key is kept.
//
//   auto store = std::make_shared<encrypting::AES128KeyStore>(config, 100);
//   encrypting::AES128KeyStore::KeyData key;
//   if (!store->findKey(index, key)) { ...fetch...; store->putKey(index, fetched); }
//
// Key bytes never leave through a string: nothing here formats a key, and describeKeyBody
// says what was wrong with an answer without quoting it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/cache/lru_cache.h"
#include "edgecast/src/encrypt/aes128_encrypt.h"
#include "edgecast/src/encrypt/encrypt_config.h"

namespace edgecast::encrypting {

class AES128KeyStore {
 public:
  struct KeyData {
    Block key{};
    std::string keyUrl;          // "X-Key-Url" of the key server's answer; empty without one
    std::string fallbackKeyUrl;  // "X-Key-Url-Fallback"
  };
  using KeyMap = std::unordered_map<uint32_t, KeyData>;

  // `cacheSize` 0 keeps every key.
  AES128KeyStore(std::shared_ptr<const EncryptConfig> config, uint64_t cacheSize)
      : config(std::move(config)), cacheSize(cacheSize), keys(cacheSize) {}

  // The number of cached keys ("aes128_keys_cached"); not a use of any key.
  uint64_t getCachedKeysCount() const { return keys.size(); }

  // A cached key, which becomes the most recently used one.
  bool findKey(uint32_t index, KeyData& out) { return keys.get(index, out); }
  // Caches or replaces a key as the most recently used one; past the limit the least
  // recently used key goes.
  void putKey(uint32_t index, const KeyData& data) { keys.put(index, data); }

  const std::shared_ptr<const EncryptConfig>& getConfig() const { return config; }
  uint64_t getCacheSize() const { return cacheSize; }

 private:
  std::shared_ptr<const EncryptConfig> config;
  uint64_t cacheSize;
  cache::LruCache<uint32_t, KeyData> keys;
};

// The key of a key server answer: exactly 32 hexadecimal digits (either case), then nothing
// but white space. Anything else (31 or 33 digits, "1z...", a leading blank) is no key.
std::optional<Block> parseKeyBody(std::string_view body);

// What was wrong with a refused answer body, for the log: its length only, never its text.
std::string describeKeyBody(std::string_view body);

enum class KeyServerScheme { Http, Https };
// The scheme of a key server URL when the URL starts with it ("http://" or "https://", in
// any case); nothing for other schemes or a scheme further inside the text.
std::optional<KeyServerScheme> keyServerScheme(std::string_view url);

// True when a key server value may go into a quoted playlist attribute: no quotation mark
// and no control character (C0, DEL).
bool isPlaylistSafe(std::string_view value);

}  // namespace edgecast::encrypting
