#pragma once
// Building blocks for the tests of items, resources, lookups and the resource manager:
// a temporary storage root with a file model "disk" and a memory model "mem", a hand
// driven clock, and fragments made to order.

#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "chunkvault/tests/test_support.h"
#include "chunkvault/src/config/storage_config.h"
#include "chunkvault/src/resource/clock.h"
#include "chunkvault/src/resource/resource.h"
#include "chunkvault/src/storage/data_model_manager.h"
#include "transport/resource/fragment.h"

namespace chunkvault::testsupport {

// 1/10000 s units of a time given in seconds.
constexpr uint64_t ticks(double seconds) { return static_cast<uint64_t>(seconds * 10000.0 + 0.5); }

inline std::shared_ptr<std::vector<uint8_t>> bytesOf(const std::string& text) {
  return std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
}

// The bytes of a data list element as text (read from its file when not in memory); "<none>"
// when they can't be had.
inline std::string textOf(const chunkvault::resource::EntryData& data) {
  auto bytes = data.load();
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

inline ::resource::Fragment fragment(const std::string& rid, uint16_t track, uint32_t sequence,
                                   uint64_t syncTime, uint64_t duration, const std::string& payload,
                                   int32_t session = 1) {
  ::resource::Fragment f;
  f.rid = rid;
  f.trackId = track;
  f.sequenceNum = sequence;
  f.syncTime = syncTime;
  f.fragmentTime = syncTime;
  f.duration = duration;
  f.sessionId = session;
  if (!payload.empty()) f.data = bytesOf(payload);
  return f;
}

// An MPEG-TS init frame: the one byte 0x47.
inline ::resource::Fragment tsInit(const std::string& rid, uint16_t track, uint64_t syncTime) {
  ::resource::Fragment f = fragment(rid, track, 0, syncTime, 0, "");
  f.data = std::make_shared<std::vector<uint8_t>>(1, 0x47);
  return f;
}

inline config::DataModelConfig fileModel(const std::string& id, const std::string& path) {
  config::DataModelConfig c;
  c.id = id;
  c.type = config::DataModelConfig::kFile;
  c.path = path;
  c.limit = 0;  // fill check off
  return c;
}

inline config::DataModelConfig memoryModel(const std::string& id, int64_t limit = -1) {
  config::DataModelConfig c;
  c.id = id;
  c.type = config::DataModelConfig::kMemory;
  c.limit = limit;
  return c;
}

struct Storage {
  explicit Storage(std::list<config::DataModelConfig> list = {}) {
    std::filesystem::create_directories(root());
    if (list.empty()) list = {fileModel("disk", root().string()), memoryModel("mem")};
    models = std::make_shared<storage::DataModelManager>(statistics);
    models->configure(list);
  }
  std::filesystem::path root() const { return dir.path() / "store"; }

  TempDir dir;
  std::shared_ptr<FakeStatistics> statistics = std::make_shared<FakeStatistics>();
  std::shared_ptr<storage::DataModelManager> models;
  // 2020-09-13T12:26:40Z
  std::shared_ptr<resource::ManualClock> clock = std::make_shared<resource::ManualClock>(1600000000000);
};

// Files a media fragment the way the push receiver does.
inline uint32_t file(resource::StorageResource& r, const ::resource::Fragment& f, int64_t client = 1) {
  if (!r.acceptSource(client)) return 0;
  r.prepareEntry(f);
  return r.addEntry(f);
}

inline bool fileInit(resource::StorageResource& r, ::resource::Fragment f, int64_t client = 1) {
  if (!r.acceptSource(client)) return false;
  r.prepareEntry(f);
  return r.addStreamsItem(f);
}

}  // namespace chunkvault::testsupport
