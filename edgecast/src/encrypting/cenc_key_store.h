#pragma once
// The Common Encryption keys of one resource, asked from the Widevine cloud key service the
// first time they are needed and kept for the life of the store (a configuration change
// makes a new store).
//
//   auto store = std::make_shared<CencKeyStore>(encryptConfig);
//   store->getKeys([](std::shared_ptr<const CencKeyProvider::DrmKeys> const& keys) { ... });
//
// One exchange at a time per store, run as a worker-pool job: callers that find no keys
// while it runs wait for it without holding a thread, and all of them share its outcome,
// failure included. After a failed exchange the next one is tried no sooner than the
// back-off; callers in between are answered with no keys at once.

#include <memory>

#include "edgecast/src/encrypting/cenc_key_provider.h"
#include "edgecast/src/encrypting/wv_cloud.h"

namespace edgecast::encrypting {

class CencKeyStore {
 public:
  // The back-off is the endpoints' retryBackoff.
  explicit CencKeyStore(std::shared_ptr<const EncryptConfig> config, WvEndpoints endpoints = {});

  // Calls back exactly once: before returning, on the calling thread, with the kept keys,
  // or with null within the back-off after a failure; otherwise when the exchange ends, on
  // a worker-pool thread, with its keys or null.
  void getKeys(const CencKeyProvider::KeysCallback& callback);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace edgecast::encrypting
