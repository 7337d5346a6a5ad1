#pragma once
// Stored data of previews: a track's init segment and one fragment at a time, fetched on
// the worker pool; the live one of each resource and track is kept for `expiry` seconds
// (the second of expiry included) and handed to every live request in that time.
//
//   cache::PreviewCache previews(10, storages);
//   previews.getPreviewForTime(resource, 1, 0, [](auto data, bool cached) { ... });

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "edgecast/src/resource/resource.h"
#include "edgecast/src/storage/storage_manager.h"

namespace edgecast::cache {

class PreviewCache {
 public:
  using Callback = std::function<void(std::shared_ptr<const std::vector<char>> data, bool cached)>;

  PreviewCache(int expirySeconds, std::shared_ptr<storage::StorageManager> storages);
  ~PreviewCache();
  PreviewCache(const PreviewCache&) = delete;
  PreviewCache& operator=(const PreviewCache&) = delete;

  // time in 1/10000 s, 0 = live. Calls back exactly once: a fresh live entry at once on the
  // calling thread (cached true, after the cache's lock is released), otherwise on a pool
  // thread (cached false). Null data: no storage or no data. Only live fetches are kept.
  void getPreviewForTime(const std::shared_ptr<resource::MediaResource>& resource, int trackId,
                         uint64_t time, const Callback& callback);

  // Test seam: the clock of the expiry, in whole seconds since the epoch.
  void setClockForTesting(uint64_t (*clock)());

 private:
  struct State;
  std::shared_ptr<State> state;
};

}  // namespace edgecast::cache
