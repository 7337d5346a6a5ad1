#pragma once
// One configured source of feedtap: its input reader feeds the MPEG-TS processor, whose
// segmenter hands finished segments back here to be framed and forwarded to the node.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "feedtap/src/config/config.h"

namespace feedtap::datastream {
class DataStream;
}
namespace feedtap::mpegts {
class MpegTsProcessor;
}
namespace feedtap::hls {
class HlsSegmenter;
}

namespace feedtap::storage {
class ForwardingManager;
}

namespace feedtap::resource {

class Resource {
 public:
  Resource(const std::string& id, const std::shared_ptr<storage::ForwardingManager>& forwarding);
  // Stops and joins the input reader first, so no callback runs afterwards.
  virtual ~Resource();
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;

  // Applies one configuration entry: node, target duration, and a new input when the
  // URL changed. Segment timing and numbering carry on across URL changes.
  void configure(const config::IngestResourceConfig& entry);

  // The input's data callback (reader thread).
  void onData(const unsigned char* bytes, unsigned long size);
  // The segmenter's callback (reader thread): start in ms since the epoch, duration in ms.
  // The segment is pushed with its number in the grid of the target duration (its cell,
  // transport/resource/segment_grid.h), or the last number + 1 when that is not more.
  void onSegment(long start, unsigned long duration, std::vector<uint8_t>&& bytes);

  void collectStatistics(Json::Value& value) const;

  const std::string& getId() const { return id; }

 private:
  const std::string id;
  std::string node;
  mutable std::mutex nodeMutex;
  std::unique_ptr<datastream::DataStream> input;
  std::unique_ptr<mpegts::MpegTsProcessor> processor;
  std::shared_ptr<hls::HlsSegmenter> segmenter;
  int32_t sessionId = 0;
  // The number of the last segment pushed (0: none yet).
  uint32_t sequence = 0;
  // A segment longer than twice the target was reported.
  bool warnedLongSegment = false;
  std::shared_ptr<storage::ForwardingManager> forwarding;
  std::vector<uint8_t> initFrame;
  std::atomic<uint32_t> lastSequenceNum{0};
  std::atomic<int64_t> lastSequenceTime{0};
};

}  // namespace feedtap::resource
