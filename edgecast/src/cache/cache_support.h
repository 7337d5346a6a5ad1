#pragma once
// What the segment and preview caches share: the one-answer guard of their calls and the
// lookup of a resource's storage reader.
//
//   auto once = std::make_shared<cache::AnswerOnce>([callback] { callback(std::nullopt); });
//   common::postToWorkerPool([once, callback] {
//     ...
//     if (once->claim()) callback(result);   // the answer
//   });
//   // A job that throws, or that the pool drops, answers with the fallback when its last
//   // copy goes away.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/logger.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/storage/storage_manager.h"

namespace edgecast::cache {

class AnswerOnce {
 public:
  explicit AnswerOnce(std::function<void()> fallback) : fallback_(std::move(fallback)) {}
  ~AnswerOnce() {
    if (!claim()) return;
    try {
      fallback_();
    } catch (const std::exception& e) {
      LOG_ERROR << "Callback of an unanswered cache request failed: " << e.what();
    } catch (...) {
      LOG_ERROR << "Callback of an unanswered cache request failed";
    }
  }
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;

  // True for the first caller only: that caller gives the answer.
  bool claim() { return !answered_.exchange(true); }

 private:
  std::function<void()> fallback_;
  std::atomic<bool> answered_{false};
};

// The reader of the server that holds the resource under its storage key (storage id, else
// name), or empty with a Warning. The key is copied under the resource's lock before the
// manager's lock is taken.
inline std::shared_ptr<storage::StorageReader> findStorage(const std::shared_ptr<storage::StorageManager>& storages,
                                                           const std::string& storageKey) {
  std::shared_ptr<storage::StorageReader> reader = storages ? storages->getStorageForResource(storageKey) : nullptr;
  if (!reader) {
    LOG_WARN << "No storage for resource: " << storageKey;
    if (storages) storages->lookFor(storageKey);
  }
  return reader;
}

}  // namespace edgecast::cache
