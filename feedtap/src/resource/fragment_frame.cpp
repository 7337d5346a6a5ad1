#include "feedtap/src/resource/fragment_frame.h"

#include "common/logger.h"
#include "transport/resource/fragment.h"

namespace feedtap::resource {

std::vector<uint8_t> encodeFragmentFrame(int sessionId, const std::string& resourceId,
                                         unsigned sequenceNumber, unsigned long syncTime,
                                         unsigned long fragmentTime, unsigned long duration,
                                         const std::vector<uint8_t>& payload) {
  // The segment's own rate, bit/s: its size over its duration. A segment is the unit a
  // player fetches, so the highest of these over a window is the stream's peak rate.
  const uint64_t bitrate =
      duration != 0 ? static_cast<uint64_t>(payload.size()) * 8 * 10000 / static_cast<uint64_t>(duration) : 0;
  LOG_DEBUG << "resourceId    = [" << resourceId << "] "
            << "sessionId     = [" << sessionId << "] "
            << "trackId       = [" << 0 << "] "
            << "sequenceNum   = [" << sequenceNumber << "] "
            << "syncTime      = [" << syncTime << "] "
            << "fragmentTime  = [" << fragmentTime << "] "
            << "duration      = [" << duration << "] "
            << "avgBitrate    = [" << bitrate << "] "
            << "peakBitrate   = [" << bitrate << "] ";
  ::resource::Fragment header;
  header.rid = resourceId;
  header.sessionId = sessionId;
  header.trackId = 0;
  header.sequenceNum = sequenceNumber;
  header.syncTime = syncTime;
  header.fragmentTime = fragmentTime;
  header.duration = duration;
  header.avgBitrate = bitrate;
  header.peakBitrate = bitrate;
  return ::resource::serializeFragment(header, payload.data(), payload.size());
}

}  // namespace feedtap::resource
