#pragma once
// The Common Encryption keys of one resource, asked from the Widevine cloud key service the
// first time they are needed and kept for the life of the store (a configuration change
// makes a new store). After a failed exchange the next call asks again.
//
//   auto store = std::make_shared<CencKeyStore>(encryptConfig);
//   store->getKeys([](std::shared_ptr<const CencKeyProvider::DrmKeys> const& keys) { ... });
//
// getKeys blocks for one HTTPS exchange when no keys are kept, so it runs on worker-pool
// threads. One exchange at a time per store: callers that find no keys wait for the
// running exchange and take its result instead of sending their own.

#include <memory>
#include <mutex>

#include "edgecast/src/encrypt/cenc_key_provider.h"
#include "edgecast/src/encrypt/wv_cloud/wv_cloud.h"

namespace edgecast::encrypting {

class CencKeyStore {
 public:
  explicit CencKeyStore(std::shared_ptr<const EncryptConfig> config, WvEndpoints endpoints = {});

  // Calls back exactly once, on the calling thread, before returning.
  void getKeys(const CencKeyProvider::KeysCallback& callback);

 private:
  std::shared_ptr<const CencKeyProvider::DrmKeys> stored();

  std::shared_ptr<const EncryptConfig> config_;
  WvEndpoints endpoints_;
  std::mutex mutex_;          // guards keys_
  std::mutex exchangeMutex_;  // one exchange with the key service at a time
  std::shared_ptr<const CencKeyProvider::DrmKeys> keys_;
};

}  // namespace edgecast::encrypting
