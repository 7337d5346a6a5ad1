#pragma once
// Init segments of a resource: one ResourceStream per track (the init bytes with the
// media information parsed from them), grouped into streams items that are in force
// from their start time on and stored as one init directory of a data model.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/api/mediainfo_answer.h"
#include "transport/resource/mediainfo.h"

namespace chunkvault::storage {
class DataModel;
class DataModelManager;
}  // namespace chunkvault::storage

namespace chunkvault::resource {

class ResourceStream {
 public:
  ResourceStream(uint32_t id, std::shared_ptr<::resource::MediaInfo> mediaInfo)
      : id(id), mediaInfo(std::move(mediaInfo)) {}

  // A copy of the init segment bytes; empty without media information.
  std::vector<uint8_t> initData() const;
  // {"id": track, "mediainfo": the media-information tree}
  // The stream as a "/mediainfo" answer lists it; valid while this stream lives.
  api::MediaInfoStreamRef answerRef() const;
  void print() const;

  const uint32_t id;
  const std::shared_ptr<::resource::MediaInfo> mediaInfo;
};

using StreamPtr = std::shared_ptr<ResourceStream>;

class ResourceStreamsItem {
 public:
  using Streams = std::unordered_map<uint32_t, StreamPtr>;

  // dataModelName: the name of the model the init segments are kept in (see
  // ResourceItem for why it is the resolved name).
  ResourceStreamsItem(uint64_t startTime, std::shared_ptr<storage::DataModelManager> manager,
                      std::string dataModelName, std::string rid, bool unloaded);

  ResourceStreamsItem(const ResourceStreamsItem&) = delete;
  ResourceStreamsItem& operator=(const ResourceStreamsItem&) = delete;

  void addStream(const StreamPtr& stream);
  StreamPtr getStream(uint16_t track);
  Streams getStreams();
  void remove();

  uint64_t startTime() const { return startTime_; }
  std::string getDataModelName() const { return dataModelName_; }
  std::shared_ptr<storage::DataModel> dataModel() const;

 private:
  void loadLocked();

  const uint64_t startTime_;
  const std::shared_ptr<storage::DataModelManager> manager_;
  const std::string dataModelName_;
  const std::string rid_;

  std::mutex mutex_;
  bool unloaded_;
  Streams streams_;
};

using StreamsItemPtr = std::shared_ptr<ResourceStreamsItem>;

}  // namespace chunkvault::resource
