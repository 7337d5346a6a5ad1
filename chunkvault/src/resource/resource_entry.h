#pragma once
// One stored fragment of a track: where its bytes lie in the track's fragment store, how many
// there are, its times, media sequence and bit rates.
//
// On disk an entry is one framed record appended to the track's ".index" file: the 10 marker
// bytes "vexa_entry" followed by a 60-byte little-endian record:
//
//   0 offset u64 | 8 dataSize u64 | 16 sequence u32 | 20 syncTime u64 | 28 fragmentTime u64 |
//   36 duration u64 | 44 avgBitrate u64 (high half 0) | 52 peakBitrate u64 (high half 0)
//
// The file has no header, count or checksum; this layout is what archives hold, keep it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "transport/api/time_answer.h"
#include "transport/resource/fragment.h"

namespace chunkvault::resource {

using Bytes = std::vector<unsigned char>;

// Marker written in front of every index record (no terminating NUL).
inline constexpr std::string_view kIndexMarker = "vexa_entry";
inline constexpr size_t kIndexRecordSize = 60;
inline constexpr size_t kFramedIndexRecordSize = 70;
// Largest fragment a record may describe; bigger sizes come from damaged records.
inline constexpr uint64_t kMaxFragmentDataSize = 104857600;

class ResourceEntry {
 public:
  // From a pushed fragment: offset 0, dataSize the payload size (0 without one), bit rates
  // cut to their low 32 bits, data a weak reference to the payload.
  explicit ResourceEntry(const std::shared_ptr<::resource::Fragment>& fragment);

  // From the 60 record bytes (without the marker); throws std::runtime_error
  // "Cant deserealize IndexFIle entry" for any other length.
  explicit ResourceEntry(const Bytes& record);
  ResourceEntry(const unsigned char* record, size_t size);

  ResourceEntry(const ResourceEntry&) = delete;
  ResourceEntry& operator=(const ResourceEntry&) = delete;
  ~ResourceEntry();

  // The 60-byte record.
  Bytes serialize() const;
  // The 70 bytes appended to a ".index" file: marker then record.
  Bytes serializeFramed() const;

  std::ostream& print(std::ostream& out) const;
  // The entry as a "/time" answer lists it, under the given track.
  api::TimeEntry toTimeEntry(uint16_t track) const;

  // Entries in existence in the process (for log lines).
  static int32_t liveCount() { return liveEntries.load(std::memory_order_relaxed); }

  uint64_t offset = 0;
  uint64_t dataSize = 0;
  uint32_t sequence = 0;
  uint64_t syncTime = 0;
  uint64_t fragmentTime = 0;
  uint64_t duration = 0;
  uint32_t avgBitrate = 0;
  uint32_t peakBitrate = 0;
  // The fragment's bytes while somebody else still holds them; guarded by the owning item.
  std::weak_ptr<std::vector<unsigned char>> data;

 private:
  static std::atomic<int32_t> liveEntries;
};

// Cuts the bytes of one ".index" file into entries, in file order (a caller that files them
// by syncTime lets a later record replace an earlier one). Bytes before a marker are skipped;
// a record cut short by a later marker inside its bytes (a torn write followed by further
// appends) is skipped with a Warning and the scan restarts at that marker; a record whose
// dataSize exceeds kMaxFragmentDataSize, or whose offset + dataSize lies past
// dataFileSize (when dataFileSize >= 0), is skipped with a Warning. An incomplete last
// record is ignored silently. source names the file in log lines.
std::vector<std::shared_ptr<ResourceEntry>> readIndexRecords(const Bytes& bytes, int64_t dataFileSize,
                                                             const std::string& source);

}  // namespace chunkvault::resource
