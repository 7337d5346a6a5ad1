// Time lookups of a stored resource and the answer documents of "/time" and "/mediainfo".

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>

#include "common/logger.h"
#include "chunkvault/src/resource/resource.h"
#include "transport/api/mediainfo_answer.h"

namespace chunkvault::resource {

StorageResource::StreamsItems::const_iterator StorageResource::streamsItemAtLocked(uint64_t seconds,
                                                                             bool& beforeFirst) const {
  auto it = streamsItems_.upper_bound(seconds);
  beforeFirst = it == streamsItems_.begin();
  return beforeFirst ? it : std::prev(it);
}

StreamPtr StorageResource::streamForTime(uint16_t track, uint64_t time) const {
  const uint64_t s = time / 10000;
  std::shared_lock lock(lock_);
  if (streamsItems_.empty()) {
    LOG_WARN << "No streams metadata in resource " << rid_;
    return nullptr;
  }
  bool beforeFirst = false;
  const StreamsItemPtr& item = streamsItemAtLocked(s, beforeFirst)->second;
  if (beforeFirst) {
    // A time before the first init segment: the oldest one is in force.
    LOG_DEBUG << "time  = " << s << " could not be found in resource streams " << rid_
              << "  . Fallback to first avail item.";
  }
  if (!item) return nullptr;
  return item->getStream(track);
}

void StorageResource::reportMissingTrack(uint16_t track, const std::string& text) const {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(missingTracksLock_);
    if (!missingTracksReported_) missingTracksReported_ = std::make_unique<std::bitset<65536>>();
    first = !missingTracksReported_->test(track);
    missingTracksReported_->set(track);
  }
  if (first) {
    LOG_WARN << text << " (said once for this resource and track; later requests log at Debug)";
  } else {
    LOG_DEBUG << text;
  }
}

StreamsItemPtr StorageResource::findStreamsItem(uint64_t time) const {
  std::shared_lock lock(lock_);
  if (streamsItems_.empty()) return nullptr;
  if (time < 10000) return streamsItems_.rbegin()->second;
  bool beforeFirst = false;
  const StreamsItemPtr& item = streamsItemAtLocked(time / 10000, beforeFirst)->second;
  if (beforeFirst) {
    LOG_WARN << "time  = " << time / 10000 << " could not be found in resource streams " << rid_
             << "  . Fallback to first avail item.";
  }
  return item;
}

std::vector<std::optional<uint64_t>> StorageResource::initTimesAt(const std::vector<uint64_t>& times) const {
  std::vector<std::optional<uint64_t>> result(times.size());
  std::shared_lock lock(lock_);
  if (streamsItems_.empty()) return result;
  bool beforeFirst = false;  // the oldest item serves earlier times, without a warning per entry
  for (size_t i = 0; i < times.size(); ++i) {
    const StreamsItemPtr& item = streamsItemAtLocked(times[i] / 10000, beforeFirst)->second;
    if (item) result[i] = item->startTime();
  }
  return result;
}

StorageResource::InitTimes StorageResource::initTimes() const {
  InitTimes out;
  std::shared_lock lock(lock_);
  out.starts_.reserve(streamsItems_.size());
  for (const auto& [seconds, item] : streamsItems_) {
    out.starts_.emplace_back(seconds, item ? std::optional<uint64_t>(item->startTime()) : std::nullopt);
  }
  return out;
}

std::optional<uint64_t> StorageResource::InitTimes::at(uint64_t time) const {
  if (starts_.empty()) return std::nullopt;
  // The newest item at or before the time, else the oldest one (as streamsItemAtLocked).
  auto it = std::upper_bound(starts_.begin(), starts_.end(), time / 10000,
                             [](uint64_t s, const auto& start) { return s < start.first; });
  return it == starts_.begin() ? it->second : std::prev(it)->second;
}

uint64_t StorageResource::liveStartTime(uint16_t track, uint64_t duration,
                                        uint32_t roundCount) const {
  std::shared_lock lock(lock_);
  return liveStartTimeLocked(track, duration, roundCount);
}

uint64_t StorageResource::liveStartTimeLocked(uint16_t track, uint64_t duration,
                                              uint32_t roundCount) const {
  if (items_.empty()) return 0;
  uint64_t result = 0;
  if (roundCount != 0) {
    const bool up = newestGroupHeldLocked(track);
    const uint32_t target = up ? roundCount + 1 : roundCount;
    uint32_t group = 0;
    uint64_t groupStart = 0;
    uint32_t finished = 0;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (!it->second) continue;
      bool more = it->second->walkBackward(track, [&](const ResourceEntry& e) {
        if (group != 0 && e.sequence != group) {
          if (finished + 1 == target) {
            result = groupStart;
            return false;
          }
          ++finished;
        }
        group = e.sequence;
        groupStart = e.syncTime;
        return true;
      });
      if (!more) return result;
    }
    // Fewer groups than asked for: the live window starts at the oldest one stored, so a
    // new stream is listed once its first whole group exists.
    return group != 0 ? groupStart : 0;
  }
  uint64_t sum = 0;
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (!it->second) continue;
    bool more = it->second->walkBackward(track, [&](const ResourceEntry& e) {
      sum += e.duration;
      if (sum >= duration) {
        result = e.syncTime;
        return false;
      }
      return true;
    });
    if (!more) return result;
  }
  return 0;
}

void StorageResource::entriesInRangeLocked(uint16_t track, bool roundSequence,
                                           uint32_t roundCount, uint64_t time, uint64_t duration,
                                           std::vector<Slice>& slices) const {
  const uint64_t s = time / 10000;
  if (items_.empty()) return;
  // Start in the item that holds the track's entry at or before the time. An item is named
  // by the whole second of the first fragment filed into it and takes the fragments after
  // it whatever their own times, so the second alone does not tell where the entry is:
  // - an item may begin in the second in which the one before it still filed entries (a
  //   new item begins at a change of sequence, and after a restart with the first fragment
  //   pushed): starting in the newer item would find nothing there and go on with the first
  //   entries of the items after it;
  // - a fragment of another track filed into an item after the one that named it may begin
  //   before the item's second (audio a few milliseconds ahead of its video), so an item
  //   named after the time's second may hold the entry.
  // The entry is in the newest item named after the second whose first entry of the track
  // is at or before the time, else in the newest item named at or before the second that
  // has an entry at or before it. The walks ask items for the track's first entry, which an
  // unloaded item mostly answers without loading its index: a track that few or none of the
  // items hold, or a time before the track's entries, costs no index loads of the items
  // passed.
  const auto after = items_.upper_bound(s);
  auto it = items_.end();
  for (auto next = after; next != items_.end(); ++next) {
    if (!next->second) continue;
    const std::optional<uint64_t> first = next->second->firstFiledTime(track);
    if (!first) continue;
    if (*first > time) break;
    it = next;
  }
  bool found = it != items_.end();
  if (!found) {
    // Every item is named after the second and begins after the time.
    if (after == items_.begin()) return;
    const auto latest = std::prev(after);
    it = latest;
    while (!(found = it->second && it->second->hasEntryAtOrBefore(track, time)) && it != items_.begin()) --it;
    if (!found) {
      // Nothing stored at or before the time. Durations start at such an entry: there is none.
      if (!roundSequence || roundCount == 0) return;
      // Groups start with the first group of the newest item that covers the second: one
      // without entries of the track, or whose first one is in that second or before.
      it = latest;
      while (true) {
        const auto& item = it->second;
        if (item) {
          const std::optional<uint64_t> start = item->trackStart(track);
          if (!start || s >= *start / 10000) break;
        }
        if (it == items_.begin()) return;
        --it;
      }
    }
  }
  const ResourceItem* newest = items_.rbegin()->second.get();

  if (roundCount != 0 && roundSequence) {
    uint32_t total = 0;
    for (bool first = true; it != items_.end(); ++it, first = false) {
      // An item without entries of the track adds nothing: its index is not loaded.
      if (!it->second || !it->second->trackStart(track)) continue;
      Slice slice{it->second, {}};
      uint32_t runs = it->second->collectBySequence(track, roundCount - total, first ? time : 0,
                                                    it->second.get() == newest && newestGroupHeldLocked(track),
                                                    slice.entries);
      if (!slice.entries.empty()) slices.push_back(std::move(slice));
      total += runs;
      if (total >= roundCount) break;
    }
    return;
  }
  if (duration != 0) {
    const float target = static_cast<float>(duration) / 10000.0f;
    float sum = 0;
    uint64_t remaining = duration;
    for (bool first = true; it != items_.end(); ++it, first = false) {
      if (!it->second || !it->second->trackStart(track)) continue;
      Slice slice{it->second, {}};
      float got = it->second->collectByDuration(track, first ? time : 0, remaining, slice.entries);
      if (!slice.entries.empty()) slices.push_back(std::move(slice));
      sum += got;
      if (sum >= target || std::fabs(sum - target) <= 0.0001f) break;
      int64_t left = static_cast<int64_t>(duration) - static_cast<int64_t>(sum * 10000.0f);
      if (left <= 0) break;
      remaining = static_cast<uint64_t>(left);
    }
  }
}

EntryList StorageResource::joinSlices(std::vector<Slice>& slices, uint16_t track, DataList* data) {
  EntryList entries;
  for (auto& slice : slices) {
    // Bytes are read here, after the resource lock has been released, so long reads
    // never hold up filing into the resource.
    if (data) slice.item->loadEntryData(track, slice.entries, *data);
    entries.splice(entries.end(), slice.entries);
  }
  return entries;
}

StreamEntries StorageResource::getEntriesForTime(uint16_t track, bool roundSequence,
                                                 uint32_t roundCount, uint64_t time,
                                                 uint64_t duration, DataList* data) {
  if (time == 0) {
    time = liveStartTime(track, duration, roundCount);
    if (time == 0) {
      reportMissingTrack(track, "No initial time for resource: " + rid_ + ", track " + std::to_string(track));
      return {};
    }
  }
  StreamPtr stream = streamForTime(track, time);
  if (!stream) {
    reportMissingTrack(track, "stream =  " + std::to_string(track) + " with time  = " + std::to_string(time) +
                                  " could not be found in the storage for resource: " + rid_);
    return {};
  }
  if (duration == 0 && !roundSequence) return {stream, {}};
  std::vector<Slice> slices;
  {
    std::shared_lock lock(lock_);
    entriesInRangeLocked(track, roundSequence, roundCount, time, duration, slices);
  }
  return {stream, joinSlices(slices, track, data)};
}

TracksEntries StorageResource::getTracksEntriesForTime(const std::set<uint16_t>& tracks,
                                                       bool roundSequence, uint32_t roundCount,
                                                       uint64_t time, uint64_t duration,
                                                       DataList* data) {
  if (tracks.empty()) return {};
  if (time == 0) {
    time = liveStartTime(*tracks.begin(), duration, roundCount);
    if (time == 0) {
      reportMissingTrack(*tracks.begin(),
                         "No initial time for resource: " + rid_ + ", track " + std::to_string(*tracks.begin()));
      return {};
    }
  }
  for (uint16_t track : tracks) {
    if (!streamForTime(track, time)) {
      reportMissingTrack(track, "stream =  " + std::to_string(track) + " with time  = " + std::to_string(time) +
                                    " could not be found in the storage for resource: " + rid_);
      return {};
    }
  }
  if (duration == 0 && !roundSequence) return {};
  std::map<uint16_t, std::vector<Slice>> perTrack;
  {
    std::shared_lock lock(lock_);
    for (uint16_t track : tracks) {
      entriesInRangeLocked(track, roundSequence, roundCount, time, duration, perTrack[track]);
    }
  }
  TracksEntries result;
  for (auto& [track, slices] : perTrack) result[track] = joinSlices(slices, track, data);
  return result;
}

std::string StorageResource::getMediaInfo(uint64_t time) const {
  const uint64_t createTime = newestStreamsTime();
  StreamsItemPtr item = findStreamsItem(time);
  ResourceStreamsItem::Streams streams;
  if (item) streams = item->getStreams();
  if (!item || streams.empty()) {
    LOG_WARN << "No streams for time";
    return api::writeMediaInfoAnswer(createTime, rid_, std::nullopt, {});
  }
  // Ascending track order, so the answer does not depend on the hash table. The media
  // descriptions are written from the streams held in `streams`, never copied.
  std::vector<api::MediaInfoStreamRef> refs;
  refs.reserve(streams.size());
  for (const auto& [id, stream] : streams) refs.push_back(stream->answerRef());
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return api::writeMediaInfoAnswer(createTime, rid_, item->startTime(), refs);
}

namespace {

// Appends one track's entries; each names the init data in force at its own time, so a
// window that spans a new source session (new init segments) tells where the session
// changed.
void appendEntries(TimeAnswerText& text, const StorageResource::InitTimes& inits, const EntryList& entries,
                   uint16_t track) {
  for (const auto& entry : entries) text.entry(*entry, track, inits.at(entry->syncTime));
  text.endEntries();
}

}  // namespace

TimeAnswerText timeAnswerForTrack(StorageResource& resource, uint16_t track, bool roundSequence,
                                  uint32_t roundCount, uint64_t time, uint64_t duration,
                                  const std::function<void()>& checkpoint) {
  StreamEntries found = resource.getEntriesForTime(track, roundSequence, roundCount, time, duration);
  if (checkpoint) checkpoint();
  if (!found.stream || found.entries.empty()) return TimeAnswerText();
  TimeAnswerText text(found.entries.size());
  text.beginEntryAnswer();
  appendEntries(text, resource.initTimes(), found.entries, track);
  text.endAnswer();
  return text;
}

TimeAnswerText timeAnswerForTracks(StorageResource& resource, const std::set<uint16_t>& tracks,
                                   bool roundSequence, uint32_t roundCount, uint64_t time,
                                   uint64_t duration, const std::function<void()>& checkpoint) {
  TracksEntries found =
      resource.getTracksEntriesForTime(tracks, roundSequence, roundCount, time, duration);
  if (checkpoint) checkpoint();
  if (found.empty()) return TimeAnswerText();
  size_t count = 0;
  for (const auto& [track, entries] : found) count += entries.size();
  TimeAnswerText text(count + tracks.size());
  const StorageResource::InitTimes inits = resource.initTimes();
  text.beginTracksAnswer();
  // Ascending track order; a track without entries is written as "".
  for (uint16_t track : tracks) {
    text.beginTrack(track);
    appendEntries(text, inits, found[track], track);
  }
  text.endAnswer();
  return text;
}

std::string timeResponseForTrack(StorageResource& resource, uint16_t track, bool roundSequence,
                                 uint32_t roundCount, uint64_t time, uint64_t duration,
                                 const std::function<void()>& checkpoint) {
  return timeAnswerForTrack(resource, track, roundSequence, roundCount, time, duration, checkpoint).str();
}

std::string timeResponseForTracks(StorageResource& resource, const std::set<uint16_t>& tracks,
                                  bool roundSequence, uint32_t roundCount, uint64_t time,
                                  uint64_t duration, const std::function<void()>& checkpoint) {
  return timeAnswerForTracks(resource, tracks, roundSequence, roundCount, time, duration, checkpoint).str();
}

}  // namespace chunkvault::resource
