#pragma once
// A storage server inside a test that holds one stream as chunkvault answers for it: the
// segments of track 1 of "cam1", each at its start with the storage's own sequence, all of one
// duration but those named in `lengths`.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "edgecast/tests/fake_storage.h"
#include "transport/api/list_answer.h"
#include "transport/api/storage_request.h"
#include "transport/api/time_answer.h"

namespace edgecast::testsupport {

// A storage holding cam1's segments of one track as chunkvault answers for them: "/time"
// gives `round_count` segments from the one that holds the time (the first after it when
// none does; the newest ones for time 0), or without a count those of a `duration` from the
// one at or before the time; "/data" the bytes of the segment that holds the
// time, which name the storage and the segment's start. 500 to everything while down; 404 to
// "/data" while `noData` (a storage that lists what it cannot serve).
struct TimelineStorage {
  std::atomic<bool> down{false};
  std::atomic<bool> noData{false};
  std::mutex mutex;
  uint64_t duration;
  std::map<uint64_t, uint32_t> segments;  // start -> the storage's own sequence
  // start -> the source session (init time) of the segments from there on; 1 before any
  std::map<uint64_t, uint64_t> sessions;
  std::map<uint64_t, uint64_t> lengths;  // start -> the duration of a segment not `duration` long
  // Last, so that it is the first to go: its answers read the members above, and an edge may
  // still be asking (a read beside the builds) when a test ends.
  FakeStorage server;

  TimelineStorage(uint64_t duration, std::map<uint64_t, uint32_t> held) : duration(duration), segments(std::move(held)) {
    server.setList(api::writeListAnswer({"cam1"}));
    server.setResponder([this](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
      if (down) return {500, ""};
      auto request = api::readStorageRequest(body);
      std::lock_guard<std::mutex> lock(mutex);
      auto from = holding(request.value->time);
      if (path == "/data") {
        if (noData) return {404, ""};
        if (from == segments.end() || from->first > request.value->time) return {404, ""};
        return {200, "bytes of " + server.address() + " at " + std::to_string(from->first)};
      }
      std::vector<api::TimeEntry> entries;
      if (request.value->round_count == 0) {
        // A span of time: the segments from the one at or before the time (none when nothing
        // is stored there) up to the end of the span.
        auto it = segments.upper_bound(request.value->time);
        if (it != segments.begin()) --it;
        if (it != segments.end() && it->first <= request.value->time)
          for (; it != segments.end() && it->first <= request.value->time + request.value->duration; ++it)
            entries.push_back(timed(it->second, it->first));
      } else if (request.value->time == 0) {
        for (auto it = segments.rbegin(); it != segments.rend() && entries.size() < request.value->round_count; ++it)
          entries.insert(entries.begin(), timed(it->second, it->first));
      } else {
        for (auto it = from; it != segments.end() && entries.size() < request.value->round_count; ++it)
          entries.push_back(timed(it->second, it->first));
      }
      return {200, entries.empty() ? std::string() : api::writeTracksAnswer({{1, entries}})};
    });
  }
  // The segment that holds `time`, else the first after it.
  std::map<uint64_t, uint32_t>::iterator holding(uint64_t time) {
    auto it = segments.upper_bound(time);
    if (it != segments.begin() && std::prev(it)->first + lengthOf(std::prev(it)->first) > time) return std::prev(it);
    return it;
  }
  api::TimeEntry timed(uint32_t sequence, uint64_t start) const {
    api::TimeEntry e;
    e.trackId = 1;
    e.sequence = sequence;
    e.syncTime = e.fragmentTime = start;
    e.duration = lengthOf(start);
    e.dataSize = 100;
    auto session = sessions.upper_bound(start);
    e.initTime = session == sessions.begin() ? 1 : std::prev(session)->second;
    return e;
  }
  uint64_t lengthOf(uint64_t start) const {
    auto it = lengths.find(start);
    return it == lengths.end() ? duration : it->second;
  }
  void add(uint64_t start, uint32_t sequence) {
    std::lock_guard<std::mutex> lock(mutex);
    segments[start] = sequence;
  }
};

}  // namespace edgecast::testsupport
