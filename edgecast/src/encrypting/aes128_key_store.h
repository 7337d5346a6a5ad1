#pragma once
// The AES-128 keys of one resource, one per key index, in a least-recently-used cache, the
// loading of missing keys from the resource's key server, and the checks every key server
// answer passes before a key is kept.
//
//   auto store = std::make_shared<encrypting::AES128KeyStore>(config, 100);
//   store->getAES128KeysForMediaSequences({2, 3}, [](const AES128KeyStore::KeyMap& keys) {
//     if (keys.size() < 2) ...;   // an index whose load failed is missing
//   });
//
// A call whose keys are all cached answers at once on the calling thread; otherwise one job
// on the worker pool (thread "p_ld_aes128") asks the key server for each missing index in
// turn (GET of the "encrypt_key_server" URL made for it, over a new connection with time
// limits) and answers on that thread. The callback runs exactly once, never under a lock.
//
// Key bytes never leave through a string: nothing here formats a key, and describeKeyBody
// says what was wrong with an answer without quoting it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/cache/lru_cache.h"
#include "edgecast/src/encrypting/aes128_encrypt.h"
#include "edgecast/src/encrypting/encrypt_config.h"

namespace edgecast::encrypting {

// Time and size limits of one key request.
struct KeyServerLimits {
  std::chrono::milliseconds connect{5000};   // name resolution, connect, TLS handshake
  std::chrono::milliseconds request{10000};  // the whole exchange
  size_t maxBody = 4096;                     // a larger answer is a failed request
};

class AES128KeyStore : public std::enable_shared_from_this<AES128KeyStore> {
 public:
  struct KeyData {
    Block key{};
    std::string keyUrl;          // "X-Key-Url" of the key server's answer; empty without one
    std::string fallbackKeyUrl;  // "X-Key-Url-Fallback"
  };
  using KeyMap = std::unordered_map<uint32_t, KeyData>;
  using KeysCallback = std::function<void(const KeyMap&)>;

  // `cacheSize` 0 keeps every key.
  AES128KeyStore(std::shared_ptr<const EncryptConfig> config, uint64_t cacheSize)
      : config(std::move(config)), cacheSize(cacheSize), keys(cacheSize) {}

  // The keys of `indexes`: at once when all are cached (also for an empty set, and with an
  // empty map when the store has no settings), else from a worker-pool job that loads the
  // missing ones. The map lacks every index whose request failed (no answer in time, a
  // status other than "200 OK"); a URL that names no http or https server, or an answer
  // that is no key, ends the job with an empty map. The store must be owned by a
  // std::shared_ptr; a job keeps it alive until it has answered.
  void getAES128KeysForMediaSequences(const std::set<uint32_t>& indexes, const KeysCallback& callback);

  // Set before the store is shared.
  void setLimits(const KeyServerLimits& limits) { this->limits = limits; }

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
  // The load job: asks the key server for each index of `indexes` not in `answer`.
  void loadKeys(const std::set<uint32_t>& indexes, std::shared_ptr<KeyMap> answer, const KeysCallback& callback);
  // One GET; the key, or nothing (logged) when the request failed; `refused` is set when
  // the server answered something that is no key.
  std::optional<KeyData> requestKey(const std::string& url, bool& refused);

  std::shared_ptr<const EncryptConfig> config;
  uint64_t cacheSize;
  ::cache::LruCache<uint32_t, KeyData> keys;
  KeyServerLimits limits;
  std::atomic<bool> warnedPlainHttp{false};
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
