#pragma once
// Keys of the HLS media playlist process.

#include <cstdint>
#include <list>

namespace edgecast::server {

// The key of a live media playlist in its resource's playlist cache: the last track id in
// bits 48-63, the first in bits 32-47, then 118 for MPEG-TS segments or 119 for fMP4. Tracks
// in between, the time and the query are not part of it. 0 for no tracks.
uint64_t variantCacheKey(const std::list<uint32_t>& trackIds, bool fmp4);

}  // namespace edgecast::server
