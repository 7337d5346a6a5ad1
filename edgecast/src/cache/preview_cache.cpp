/*
 * Answers a live request (time 0) from a map while its entry is in date; other requests go to a
 * worker pool job that reads the storages in turn, keeps the result if it was live, and calls
 * back. The job holds the shared State and not the cache object, so it can finish after the cache
 * is destroyed. The mutex guards the map alone: storage reads and callbacks run without it, and
 * two live requests that miss together each fetch.
 */
#include "edgecast/src/cache/preview_cache.h"

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/concurrency/named_thread.h"
#include "edgecast/src/cache/cache_support.h"
#include "edgecast/src/common/worker_pool.h"
#include "edgecast/src/storage/storage_requests.h"

namespace edgecast::cache {

namespace {

uint64_t wallSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

using Data = std::shared_ptr<const std::vector<char>>;

}  // namespace

struct PreviewCache::State {
  struct Entry {
    Data data;
    uint64_t expiry = 0;  // seconds; served while not before now
  };
  // By resource name and track: previews of different tracks differ.
  using Key = std::pair<std::string, int>;

  State(int expiry, std::shared_ptr<storage::StorageManager> storages)
      : expiry(expiry), storages(std::move(storages)) {}

  uint64_t now() const { return clock.load()(); }

  Data fetch(const std::shared_ptr<resource::MediaResource>& resource, int trackId, uint64_t time) const {
    const std::string storageKey = resource->getStorageKey();
    const std::string body = storage::rangeDataRequest(storageKey, static_cast<uint32_t>(trackId), time, 1, true);
    // The storage that serves the resource first; another one that holds it when that one
    // fails or lacks the picture.
    using Read = storage::StorageManager::Read;
    using Got = storage::StorageManager::Got<Data>;
    return storages
        ->readInTurn<Data>(storageKey, storagesOf(storages, storageKey),
                           [body](storage::StorageReader& reader) {
                             std::optional<std::vector<char>> bytes = reader.getBinary(body);
                             // No answer counts as a failed storage, an empty one as a storage
                             // that lacks the picture. Neither carries data, so neither can end up
                             // as a cached entry.
                             if (!bytes) return Got{Read::Failed, nullptr};
                             if (bytes->empty()) return Got{Read::Lacks, nullptr};
                             return Got{Read::Served, std::make_shared<const std::vector<char>>(std::move(*bytes))};
                           })
        .value;
  }

  const int expiry;
  const std::shared_ptr<storage::StorageManager> storages;
  // Atomic because setClockForTesting may swap the clock while pool jobs read it.
  std::atomic<uint64_t (*)()> clock{wallSeconds};
  std::mutex mutex;
  std::map<Key, Entry> entries;  // under mutex
};

PreviewCache::PreviewCache(int expirySeconds, std::shared_ptr<storage::StorageManager> storages)
    : state(std::make_shared<State>(expirySeconds, std::move(storages))) {}

PreviewCache::~PreviewCache() = default;

void PreviewCache::setClockForTesting(uint64_t (*clock)()) { state->clock = clock ? clock : wallSeconds; }

void PreviewCache::getPreviewForTime(const std::shared_ptr<resource::MediaResource>& resource, int trackId,
                                     uint64_t time, const Callback& callback) {
  const State::Key key{resource->getName(), trackId};
  if (time == 0) {
    Data fresh;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      auto it = state->entries.find(key);
      if (it != state->entries.end()) {
        // With an expiry of 10, data stored at second 100 is served up to second 110 and dropped
        // at 111.
        if (it->second.expiry >= state->now()) {
          fresh = it->second.data;
        } else {
          state->entries.erase(it);
        }
      }
    }
    // Answered outside the lock: building a preview takes a while and must not hold up
    // the lookups of other requests.
    if (fresh) return callback(std::move(fresh), true);
  }
  auto once = std::make_shared<AnswerOnce>([callback] { callback(nullptr, false); });
  common::postToWorkerPool([state = state, key, resource, trackId, time, callback, once] {
    concurrency::nameThisThread("p_ld_preview");
    Data data = state->fetch(resource, trackId, time);
    if (data && time == 0) {
      // Counted from after the fetch, so a slow storage does not shorten the time the entry is
      // served.
      const int64_t expiry = static_cast<int64_t>(state->now()) + state->expiry;
      std::lock_guard<std::mutex> lock(state->mutex);
      // The sum is signed and held at 0: a clock of 5 with an expiry of -10 gives -5, which as
      // unsigned would be a second far in the future.
      state->entries[key] = State::Entry{data, static_cast<uint64_t>(std::max<int64_t>(expiry, 0))};
    }
    // The entry has its own pointer to the same bytes, so moving this one out leaves the cache
    // intact.
    if (once->claim()) callback(std::move(data), false);
  });
}

}  // namespace edgecast::cache
