/*
 * Obtains one resource's Common Encryption keys on first demand and keeps them for later callers.
 * getKeys starts an exchange only when nothing is stored, one at a time under exchangeMutex_, then
 * passes on what is stored. That is null if no keys arrived, and the next call tries again.
 */
#include "edgecast/src/encrypt/cenc_key_store.h"

#include "common/logger.h"

namespace edgecast::encrypting {

CencKeyStore::CencKeyStore(std::shared_ptr<const EncryptConfig> config, WvEndpoints endpoints)
    : config_(std::move(config)), endpoints_(std::move(endpoints)) {}

std::shared_ptr<const CencKeyProvider::DrmKeys> CencKeyStore::stored() {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_;
}

void CencKeyStore::getKeys(const CencKeyProvider::KeysCallback& callback) {
  if (!stored()) {
    std::lock_guard<std::mutex> exchange(exchangeMutex_);
    // Another caller's exchange may have brought the keys while this one waited.
    if (!stored()) {
      WVCloudKeyProvider provider({config_->wvProvider, config_->wvKey, config_->wvIv}, endpoints_);
      provider.getDrmKeys(*config_, {"AUDIO", "HD", "SD"},
                          [this](std::shared_ptr<const CencKeyProvider::DrmKeys> const& keys) {
                            if (!keys) {
                              LOG_ERROR << "Request WV keys failed for resource: " << config_->resourceId;
                              return;
                            }
                            LOG_INFO << "WV keys provided for resource: " << config_->resourceId;
                            // A separate mutex for keys_ lets stored() answer other threads while
                            // exchangeMutex_ is held.
                            std::lock_guard<std::mutex> lock(mutex_);
                            if (!keys_) keys_ = keys;
                          });
    }
  }
  // Runs with neither mutex held, so a slow callback does not block other callers.
  callback(stored());
}

}  // namespace edgecast::encrypting
