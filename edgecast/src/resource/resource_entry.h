#pragma once
// One index entry of a track as edgecast reads it from a storage server's "/time" answer,
// and the reading of such an answer into one list of entries per track.
//
//   std::optional<resource::TrackEntries> tracks = resource::addEntries(body);
//   if (!tracks) ...;   // unusable answer: all or nothing

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace edgecast::resource {

struct ResourceEntry {
  uint64_t offset = 0;
  uint64_t dataSize = 0;      // bytes of the stored fragment (0: not told)
  uint64_t initTime = 0;      // whole seconds since the epoch, as the storage server writes it
  std::string resourceId;     // empty: the storage server's answer carries none
  uint64_t syncTime = 0;      // 1/10000 s
  uint64_t fragmentTime = 0;  // 1/10000 s
  uint64_t duration = 0;      // 1/10000 s
  uint16_t trackId = 0;
  uint32_t sequence = 0;
  uint64_t avgBitrate = 0;
  uint64_t peakBitrate = 0;
  std::vector<char> data;
};

using TrackEntries = std::unordered_map<uint16_t, std::vector<ResourceEntry>>;

// The entries of a "/time" answer by track id (the member name), in answer order. Empty
// when the answer is unusable: not JSON (the parser's message at Debug), no "tracks" or a
// member name that is not a track number, or an entry member that does not read (its
// "addEntries[error] : ..." message at Error). A track without entries is absent.
std::optional<TrackEntries> addEntries(const std::string& body);

}  // namespace edgecast::resource
