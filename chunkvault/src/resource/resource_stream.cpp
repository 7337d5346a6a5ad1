/*
 * Holds the init segments that share one start time, in memory and in the init directory of a data
 * model. An item built as unloaded fills its map on first access: addStream, getStream and
 * getStreams take the mutex and call loadLocked before they touch the map. The model is looked up
 * by name at each use instead of being held.
 */
#include "chunkvault/src/resource/resource_stream.h"

#include <exception>

#include "common/logger.h"
#include "chunkvault/src/resource/resource_item.h"
#include "chunkvault/src/storage/data_model_manager.h"

namespace chunkvault::resource {

std::vector<uint8_t> ResourceStream::initData() const {
  if (!mediaInfo) return {};
  return std::vector<uint8_t>(mediaInfo->data.begin(), mediaInfo->data.end());
}

api::MediaInfoStreamRef ResourceStream::answerRef() const {
  return {id, mediaInfo ? &mediaInfo->info : nullptr};
}

void ResourceStream::print() const {
  LOG_DEBUG << "ResourceStream";
  LOG_DEBUG << "- id = " << id;
  if (mediaInfo) mediaInfo->dump();
}

ResourceStreamsItem::ResourceStreamsItem(uint64_t startTime,
                                         std::shared_ptr<storage::DataModelManager> manager,
                                         std::string dataModelName, std::string rid,
                                         bool unloaded)
    : startTime_(startTime),
      manager_(std::move(manager)),
      dataModelName_(std::move(dataModelName)),
      rid_(std::move(rid)),
      unloaded_(unloaded) {}

std::shared_ptr<storage::DataModel> ResourceStreamsItem::dataModel() const {
  if (!manager_) return nullptr;
  return manager_->findExact(dataModelName_);
}

// The caller must hold mutex_, since this writes streams_ and unloaded_.
void ResourceStreamsItem::loadLocked() {
  if (!unloaded_) return;
  // Comes before any change, so if it throws, unloaded_ is still true and a later call can load.
  IndexLoadsRefused::check("streams item " + std::to_string(startTime_) + " of " + rid_);
  auto model = dataModel();
  if (!model) {
    LOG_ERROR << "Data model " << dataModelName_ << " of streams item " << startTime_ << " for "
              << rid_ << " is not configured";
  } else {
    auto inits = model->loadInitFragmentsForSyncTime(rid_, startTime_);
    for (auto& [track, bytes] : inits) {
      // Caught per track, so one init that does not parse costs only its own stream.
      try {
        auto info = std::make_shared<::resource::MediaInfo>(std::move(bytes));
        streams_[track] = std::make_shared<ResourceStream>(track, std::move(info));
      } catch (const std::exception& e) {
        LOG_ERROR << "Can't load stream " << track << " of streams item " << startTime_
                  << " for " << rid_ << ": " << e.what();
      }
    }
  }
  LOG_DEBUG << "Lazy reloading streams item " << startTime_ << " for " << rid_ << " with "
            << streams_.size();
  // Also reached without a model or after a parse error, so the load is not repeated for this
  // item.
  unloaded_ = false;
}

void ResourceStreamsItem::addStream(const StreamPtr& stream) {
  stream->print();
  std::lock_guard<std::mutex> lock(mutex_);
  // Must precede the insert: loading afterwards would overwrite the new stream with the stored one
  // of the same track.
  loadLocked();
  streams_[stream->id] = stream;
  auto model = dataModel();
  if (model) {
    // A failed write is logged by the model; the stream is served from memory.
    model->writeInit(rid_, startTime_, stream->id, stream->initData());
  } else {
    LOG_ERROR << "Data model " << dataModelName_ << " of streams item " << startTime_ << " for "
              << rid_ << " is not configured";
  }
}

StreamPtr ResourceStreamsItem::getStream(uint16_t track) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = streams_.find(track);
  return it == streams_.end() ? nullptr : it->second;
}

// Returns a copy of the map, so the caller can iterate without the lock; the streams themselves
// are shared.
ResourceStreamsItem::Streams ResourceStreamsItem::getStreams() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  return streams_;
}

// Removes only the stored inits; streams already in memory stay available.
void ResourceStreamsItem::remove() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto model = dataModel();
  if (model) model->removeInits(rid_, startTime_);
}

}  // namespace chunkvault::resource
