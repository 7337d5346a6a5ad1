/*
 * Turns a storage's answer body into entry lists per track: the api reader parses the whole body
 * first, and a failed read returns before any list is built, so callers get no partial result.
 */
#include "edgecast/src/resource/resource_entry.h"

#include "common/logger.h"
#include "transport/api/time_answer.h"

namespace edgecast::resource {

std::optional<TrackEntries> addEntries(const std::string& body) {
  api::ReadResult<api::TracksEntries> read = api::readTracksAnswer(body);
  if (!read) {
    if (read.notes.empty()) {
      LOG_DEBUG << read.error;
    } else {
      // The message ends in its own line feed.
      for (const auto& note : read.notes) LOG_ERROR << note.substr(0, note.size() - 1);
    }
    return std::nullopt;
  }
  TrackEntries tracks;
  for (auto& [track, entries] : *read.value) {
    std::vector<ResourceEntry>& list = tracks[track];
    list.reserve(entries.size());
    for (auto& e : entries) {
      ResourceEntry entry;
      entry.offset = e.offset;
      entry.dataSize = e.dataSize;
      // A missing init time becomes 0, so later code cannot tell it from a stated 0.
      entry.initTime = e.initTime.value_or(0);
      // Moving is fine because `read` is local and its entries are not used again; `data` stays
      // empty here.
      entry.resourceId = std::move(e.resourceId);
      entry.syncTime = e.syncTime;
      entry.fragmentTime = e.fragmentTime;
      entry.duration = e.duration;
      entry.trackId = e.trackId;
      entry.sequence = e.sequence;
      entry.avgBitrate = e.avgBitrate;
      entry.peakBitrate = e.peakBitrate;
      list.push_back(std::move(entry));
    }
  }
  return tracks;
}

}  // namespace edgecast::resource
