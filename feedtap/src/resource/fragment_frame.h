#pragma once
// The push frame of one segment of a feedtap source (one MPEG-TS track, id 0). Times are
// in 1/10000 s. A frame of duration 0 with the one-byte payload 0x47 is the source's init
// frame: it tells the storage server that the track is MPEG-TS. The average and peak
// bitrate fields both carry the segment's size over its duration (0 for the init frame).

#include <cstdint>
#include <string>
#include <vector>

namespace feedtap::resource {

std::vector<uint8_t> encodeFragmentFrame(int sessionId, const std::string& resourceId,
                                         unsigned sequenceNumber, unsigned long syncTime,
                                         unsigned long fragmentTime, unsigned long duration,
                                         const std::vector<uint8_t>& payload);

}  // namespace feedtap::resource
