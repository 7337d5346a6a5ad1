#pragma once
// The answer of POST "/time": index entries of one track ({"entry": [...]}) or of several
// ({"tracks": {"1": [...], "2": ""}}), in compact form; every value a string.
//
// Server side:
//   std::string body = api::writeTracksAnswer({{1, entriesOfTrack1}, {2, {}}});
// Client side:
//   api::ReadResult<api::TracksEntries> read = api::readTracksAnswer(body);
//   if (!read) { log read.error at Debug, or read.notes (one message) at Error }

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/api/read_result.h"

namespace api {

// One entry object. Written in this order: "offset", "dataSize", "syncTime",
// "fragmentTime", "duration", "sequence", "avgBitrate", "peakBitrate", "track_id",
// "initTime" (when set). "resource_id" is written first when not empty (the storage server
// never sets it).
struct TimeEntry {
  std::string resourceId;
  uint64_t offset = 0;
  uint64_t dataSize = 0;
  uint64_t syncTime = 0;      // 1/10000 s
  uint64_t fragmentTime = 0;  // 1/10000 s
  uint64_t duration = 0;      // 1/10000 s
  uint32_t sequence = 0;
  uint64_t avgBitrate = 0;
  uint64_t peakBitrate = 0;
  uint16_t trackId = 0;
  std::optional<uint64_t> initTime;  // whole seconds since the epoch

  bool operator==(const TimeEntry&) const = default;
};

// Track id -> its entries in answer order.
using TracksEntries = std::map<uint16_t, std::vector<TimeEntry>>;

// Appends one entry object to `out`.
void appendTimeEntry(std::string& out, const TimeEntry& entry);

// {"entry":[...]} ending in "\n".
std::string writeEntryAnswer(const std::vector<TimeEntry>& entries);
// {"tracks":{...}} ending in "\n": one member per track in ascending order; a track
// without entries is written as "".
std::string writeTracksAnswer(const TracksEntries& tracks);

// Reads {"tracks": ...} all or nothing:
// - text that is not JSON: error = the parser's message, no notes;
// - no "tracks", or a member name that is not a 16-bit track number: error, no notes;
// - an entry member that does not convert: error, and the one message to log in notes
//   ("addEntries[error] : can`t read <what>\n"); "initTime" is required, "resource_id"
//   and "dataSize" are not (an absent or unreadable "dataSize" reads as 0).
// Entries go under the member's track id (not their own "track_id"); a member without
// entries adds no track; a repeated member name appends to the same track.
ReadResult<TracksEntries> readTracksAnswer(std::string_view body);
// The same rules for {"entry": [...]}; the entries in answer order.
ReadResult<std::vector<TimeEntry>> readEntryAnswer(std::string_view body);

}  // namespace api
