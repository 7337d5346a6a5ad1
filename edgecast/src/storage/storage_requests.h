#pragma once
// What edgecast asks a storage server: the bodies of its POST requests ("/time", "/data",
// "/mediainfo"), each written here once. Times are in ticks (1/10000 s); `storageKey` is
// the resource's id on the storage server. StorageReader sends them.
//
//   reader->getBinary(storage::segmentDataRequest(key, 0, time, true, 1));
//   reader->getInfo(storage::segmentTimeRequest(key, {0, 1}, 0, 3));

#include <cstdint>
#include <list>
#include <string>

namespace edgecast::storage {

// "/data" of one track: the pushed segment at `time` (0: live) and, when `count` is not 0,
// the `count` segments ending there; `withInit` adds the track's init fragment.
std::string segmentDataRequest(const std::string& storageKey, uint32_t trackId, uint64_t time, bool withInit,
                               uint32_t count);
// "/data" of one track over `duration` ticks from `time`.
std::string rangeDataRequest(const std::string& storageKey, uint32_t trackId, uint64_t time, uint64_t duration,
                             bool withInit);
// "/time" of the tracks: the entries of the segment at `time` (0: live) and, when `count`
// is not 0, of the `count` segments ending there, with the init fragments' entries.
std::string segmentTimeRequest(const std::string& storageKey, const std::list<uint32_t>& trackIds, uint64_t time,
                               uint32_t count);
// "/time" of the tracks over `duration` ticks from `time`, without init entries.
std::string rangeTimeRequest(const std::string& storageKey, const std::list<uint32_t>& trackIds, uint64_t time,
                             uint64_t duration);
// "/time" of one track without init entries: `duration` ticks from `time`, or, when
// `duration` is 0, the one pushed segment at `time`.
std::string trackTimeRequest(const std::string& storageKey, uint32_t trackId, uint64_t time, uint64_t duration);
// "/mediainfo" at `time`; below one second: the newest.
std::string mediaInfoRequest(const std::string& storageKey, uint64_t time);

}  // namespace edgecast::storage
