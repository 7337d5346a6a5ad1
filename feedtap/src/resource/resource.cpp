#include "feedtap/src/resource/resource.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <limits>

#include "common/logger.h"
#include "feedtap/src/datastream/data_stream.h"
#include "feedtap/src/hls/hls_segmenter.h"
#include "feedtap/src/mpegts/mpegts_processor.h"
#include "feedtap/src/resource/fragment_frame.h"
#include "feedtap/src/storage/forwarding_manager.h"
#include "transport/resource/segment_grid.h"

namespace feedtap::resource {

Resource::Resource(const std::string& id, const std::shared_ptr<storage::ForwardingManager>& forwarding)
    : id(id), forwarding(forwarding) {}

Resource::~Resource() {
  input.reset();
  // No reader runs any more: the open segment goes out as the last one.
  if (processor) processor->finish();
  segmenter.reset();
  processor.reset();
}

void Resource::configure(const config::IngestResourceConfig& entry) {
  {
    std::lock_guard<std::mutex> lock(nodeMutex);
    node = entry.node;
  }
  if (!segmenter) {
    segmenter = std::make_shared<hls::HlsSegmenter>(
        [this](long start, unsigned long duration, std::vector<uint8_t>&& bytes) {
          onSegment(start, duration, std::move(bytes));
        });
  }
  segmenter->setTargetDuration(entry.targetDuration);
  if (!processor) processor = std::make_unique<mpegts::MpegTsProcessor>(segmenter);
  if (!input || input->getUrl() != entry.url) {
    input.reset();  // joins the old reader before the new one starts
    input = std::make_unique<datastream::DataStream>(
        entry.url, [this](const unsigned char* bytes, unsigned long size) { onData(bytes, size); });
  }
}

void Resource::onData(const unsigned char* bytes, unsigned long size) {
  processor->process(bytes, size);
}

void Resource::onSegment(long start, unsigned long duration, std::vector<uint8_t>&& bytes) {
  if (sessionId == 0) sessionId = static_cast<int32_t>(::time(nullptr));
  if (duration == 0) {
    LOG_ERROR << "Segment duration is 0 for resource: " << id;
    return;
  }
  // The segment's number is its cell in the grid of the target duration the segmenter cuts
  // on, so every ingest of one source numbers a segment alike; it never goes back nor
  // repeats: a segment that begins in the cell of the one before (after a loss, a break)
  // takes the next number, which is the cell the segmenter lets it stand for. It may skip (a
  // cell without a keyframe, a longer target; a target changed by a reload moves the grid).
  const uint32_t gridSeconds = segmenter ? segmenter->getGridSeconds()
                                         : hls::HlsSegmenter::gridSecondsFor(hls::HlsSegmenter::kDefaultTargetDuration);
  const int64_t cell = int64_t{gridSeconds} * 1000;
  const auto gridIndex = static_cast<int64_t>(::resource::gridCell(
      static_cast<uint64_t>(std::max<long>(start, 0)) * ::resource::kTicksPerMillisecond, gridSeconds));
  const int64_t number = std::max<int64_t>(gridIndex, int64_t{sequence} + 1);
  sequence = static_cast<uint32_t>(std::min<int64_t>(number, std::numeric_limits<uint32_t>::max()));
  if (!warnedLongSegment && static_cast<int64_t>(duration) > 2 * cell) {
    warnedLongSegment = true;
    LOG_WARN << "Segment of " << duration << " ms of " << id << " is longer than twice the target duration ("
             << cell / 1000 << " s): keyframes should come at least once per target duration for storages "
             << "fed by several ingests of the source to number its segments alike";
  }
  lastSequenceNum = sequence;
  lastSequenceTime = start;
  const unsigned long time = static_cast<unsigned long>(start) * 10;
  auto frame = encodeFragmentFrame(sessionId, id, sequence, time, time, duration * 10, bytes);
  // After a break in the source's time line (an encoder restart, a jump) a new init frame
  // opens a new source session in the storage, which tells players where the timestamps
  // start over.
  if (segmenter && segmenter->segmentFollowsBreak()) initFrame.clear();
  if (initFrame.empty()) {
    initFrame = encodeFragmentFrame(sessionId, id, 0, time, time, 0, {0x47});
  }
  std::string target;
  {
    std::lock_guard<std::mutex> lock(nodeMutex);
    target = node;
  }
  forwarding->forward(target, id, initFrame, frame);
}

void Resource::collectStatistics(Json::Value& value) const {
  value = Json::Value(Json::objectValue);
  value["id"] = id;
  value["last_sequence_num"] = Json::UInt(lastSequenceNum.load());
  value["last_sequence_time"] = Json::Int64(lastSequenceTime.load());
}

}  // namespace feedtap::resource
