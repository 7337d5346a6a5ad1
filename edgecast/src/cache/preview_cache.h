#pragma once
// Stored data of previews: a track's init segment and one fragment at a time, fetched on
// the worker pool; the live one of each resource and track is kept for `expiry` seconds.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "edgecast/src/resource/resource.h"
#include "edgecast/src/resource/storage_manager.h"

namespace edgecast::cache {

class PreviewCache {
 public:
  using Callback = std::function<void(std::shared_ptr<const std::vector<char>> data, bool cached)>;

  PreviewCache(int expirySeconds, std::shared_ptr<storage::StorageManager> storages);
  ~PreviewCache();
  PreviewCache(const PreviewCache&) = delete;
  PreviewCache& operator=(const PreviewCache&) = delete;

  // time in 1/10000 s, 0 = live. Calls back exactly once; null data: no storage or no data.
  void getPreviewForTime(const std::shared_ptr<resource::MediaResource>& resource, int trackId,
                         uint64_t time, const Callback& callback);

 private:
  struct State;
  std::shared_ptr<State> state;
};

}  // namespace edgecast::cache
