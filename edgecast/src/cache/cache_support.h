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

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/logger.h"
#include "edgecast/src/common/answer_once.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/storage/storage_manager.h"

namespace edgecast::cache {

// The one-answer guard of the caches' calls.
using AnswerOnce = common::AnswerOnce;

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
