#include "feedtap/src/resource/fragment_frame.h"

#include "common/logger.h"
#include "transport/resource/fragment.h"

namespace feedtap::resource {

std::vector<uint8_t> encodeFragmentFrame(int sessionId, const std::string& resourceId,
                                         unsigned sequenceNumber, unsigned long syncTime,
                                         unsigned long fragmentTime, unsigned long duration,
                                         const std::vector<uint8_t>& payload) {
  LOG_DEBUG << "resourceId    = [" << resourceId << "] "
            << "sessionId     = [" << sessionId << "] "
            << "trackId       = [" << 0 << "] "
            << "sequenceNum   = [" << sequenceNumber << "] "
            << "syncTime      = [" << syncTime << "] "
            << "fragmentTime  = [" << fragmentTime << "] "
            << "duration      = [" << duration << "] "
            << "avgBitrate    = [" << 0 << "] "
            << "peakBitrate   = [" << 0 << "] ";
  ::resource::Fragment header;
  header.rid = resourceId;
  header.sessionId = sessionId;
  header.trackId = 0;
  header.sequenceNum = sequenceNumber;
  header.syncTime = syncTime;
  header.fragmentTime = fragmentTime;
  header.duration = duration;
  header.avgBitrate = 0;
  header.peakBitrate = 0;
  return ::resource::serializeFragment(header, payload.data(), payload.size());
}

}  // namespace feedtap::resource
