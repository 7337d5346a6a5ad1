#include "edgecast/src/cache/preview_cache.h"

namespace edgecast::cache {

struct PreviewCache::State {
  int expiry = 10;
  std::shared_ptr<storage::StorageManager> storages;
};

PreviewCache::PreviewCache(int expirySeconds, std::shared_ptr<storage::StorageManager> storages)
    : state(std::make_shared<State>(State{expirySeconds, std::move(storages)})) {}

PreviewCache::~PreviewCache() = default;

void PreviewCache::getPreviewForTime(const std::shared_ptr<resource::MediaResource>&, int, uint64_t,
                                     const Callback& callback) {
  callback(nullptr, false);
}

}  // namespace edgecast::cache
