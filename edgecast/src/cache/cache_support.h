#pragma once
// What the segment and preview caches share: the one-answer guard of their calls and the
// lookup of a resource's storage readers.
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
#include <vector>

#include "common/logger.h"
#include "edgecast/src/common/answer_once.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/storage/storage_manager.h"

namespace edgecast::cache {

// The one-answer guard of the caches' calls.
using AnswerOnce = common::AnswerOnce;

// The storage servers that hold the resource under its storage key (storage id, else name),
// in the order to ask them (StorageManager::storagesFor), or none with a Warning (once while
// the resource has no storage, StorageManager::warnNoStorage). The key is copied under the
// resource's lock before the manager's lock is taken.
inline std::vector<std::shared_ptr<storage::StorageReader>> storagesOf(
    const std::shared_ptr<storage::StorageManager>& storages, const std::string& storageKey) {
  if (!storages) {
    LOG_WARN << "No storage for resource: " << storageKey;
    return {};
  }
  std::vector<std::shared_ptr<storage::StorageReader>> readers = storages->storagesFor(storageKey);
  if (readers.empty()) storages->warnNoStorage(storageKey);
  return readers;
}

}  // namespace edgecast::cache
