/*
 * Turns stored fragments into index records and back. An entry is made either from a pushed
 * fragment, with offset 0 until ResourceItem::addEntry sets it, or from a 60-byte record that
 * readIndexRecords cuts out of an index file. serialize and the record constructor mirror each
 * other, so a position or width changed in one must change in the other. Constructors and
 * destructor share one atomic count of the entries alive in the process.
 */
#include "chunkvault/src/resource/resource_entry.h"

#include <algorithm>
#include <stdexcept>

#include "common/logger.h"

namespace chunkvault::resource {

std::atomic<int32_t> ResourceEntry::liveEntries{0};

namespace {

// width is at most 8, as a larger shift would pass the 64 bits of the result. Bytes 10 27 (hex)
// give 0x2710 = 10000 on any host byte order.
uint64_t readLe(const unsigned char* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void writeLe(unsigned char* p, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

const unsigned char* findMarker(const unsigned char* from, const unsigned char* end) {
  const auto* m = reinterpret_cast<const unsigned char*>(kIndexMarker.data());
  return std::search(from, end, m, m + kIndexMarker.size());
}

}  // namespace

// The fragment itself must not be null, only its payload may be.
ResourceEntry::ResourceEntry(const std::shared_ptr<::resource::Fragment>& fragment)
    : dataSize(fragment->data ? fragment->data->size() : 0),
      sequence(fragment->sequenceNum),
      syncTime(fragment->syncTime),
      fragmentTime(fragment->fragmentTime),
      duration(fragment->duration),
      avgBitrate(static_cast<uint32_t>(fragment->avgBitrate)),
      peakBitrate(static_cast<uint32_t>(fragment->peakBitrate)),
      data(fragment->data) {
  liveEntries.fetch_add(1, std::memory_order_relaxed);
}

ResourceEntry::ResourceEntry(const Bytes& record) : ResourceEntry(record.data(), record.size()) {}

ResourceEntry::ResourceEntry(const unsigned char* record, size_t size) {
  // Throwing before the count goes up keeps it balanced, since no destructor runs for an object
  // whose constructor threw.
  if (size != kIndexRecordSize) throw std::runtime_error("Cant deserealize IndexFIle entry");
  offset = readLe(record + 0, 8);
  dataSize = readLe(record + 8, 8);
  sequence = static_cast<uint32_t>(readLe(record + 16, 4));
  syncTime = readLe(record + 20, 8);
  fragmentTime = readLe(record + 28, 8);
  duration = readLe(record + 36, 8);
  avgBitrate = static_cast<uint32_t>(readLe(record + 44, 4));
  peakBitrate = static_cast<uint32_t>(readLe(record + 52, 4));
  liveEntries.fetch_add(1, std::memory_order_relaxed);
}

ResourceEntry::~ResourceEntry() { liveEntries.fetch_sub(1, std::memory_order_relaxed); }

Bytes ResourceEntry::serialize() const {
  Bytes out(kIndexRecordSize, 0);
  writeLe(out.data() + 0, offset, 8);
  writeLe(out.data() + 8, dataSize, 8);
  writeLe(out.data() + 16, sequence, 4);
  writeLe(out.data() + 20, syncTime, 8);
  writeLe(out.data() + 28, fragmentTime, 8);
  writeLe(out.data() + 36, duration, 8);
  writeLe(out.data() + 44, avgBitrate, 8);
  writeLe(out.data() + 52, peakBitrate, 8);
  return out;
}

Bytes ResourceEntry::serializeFramed() const {
  Bytes out(kIndexMarker.begin(), kIndexMarker.end());
  Bytes record = serialize();
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

std::ostream& ResourceEntry::print(std::ostream& out) const {
  out << "ResourceEntry  : offset = " << offset << ", dataSize = " << dataSize << ", sequence = " << sequence
      << ", syncTime = " << syncTime << ", fragmentTime = " << fragmentTime << ", duration = " << duration
      << ", bitrate = " << avgBitrate << "/" << peakBitrate;
  return out;
}

api::TimeEntry ResourceEntry::toTimeEntry(uint16_t track) const {
  api::TimeEntry entry;
  entry.offset = offset;
  entry.dataSize = dataSize;
  entry.syncTime = syncTime;
  entry.fragmentTime = fragmentTime;
  entry.duration = duration;
  entry.sequence = sequence;
  entry.avgBitrate = avgBitrate;
  entry.peakBitrate = peakBitrate;
  entry.trackId = track;
  return entry;
}

std::vector<std::shared_ptr<ResourceEntry>> readIndexRecords(const Bytes& bytes, int64_t dataFileSize,
                                                             const std::string& source) {
  std::vector<std::shared_ptr<ResourceEntry>> entries;
  const unsigned char* begin = bytes.data();
  const unsigned char* end = begin + bytes.size();
  const unsigned char* p = begin;
  while (p < end) {
    const unsigned char* marker = findMarker(p, end);
    // A frame with fewer than 70 bytes left cannot be whole, so the scan ends here.
    if (marker == end || end - marker < static_cast<std::ptrdiff_t>(kFramedIndexRecordSize)) break;
    const unsigned char* recordEnd = marker + kFramedIndexRecordSize;
    // Written records never hold the marker (their high bytes are zero), so a marker that
    // starts inside this record means the record was cut short and another one follows.
    const unsigned char* inner = findMarker(marker + 1, std::min(end, recordEnd + kIndexMarker.size() - 1));
    // A frame cut after 30 bytes with another appended behind it puts inner at marker + 30, below
    // recordEnd at marker + 70, and the scan resumes there. The search reaches 9 bytes past
    // recordEnd so that a marker beginning on the record's last byte is still seen whole. With no
    // marker found, inner is the end of the searched range, which is not below recordEnd.
    if (inner < recordEnd) {
      LOG_WARN << "Torn index record at byte " << (marker - begin) << " of " << source
               << ", resuming at byte " << (inner - begin);
      p = inner;
      continue;
    }
    auto entry = std::make_shared<ResourceEntry>(marker + kIndexMarker.size(), kIndexRecordSize);
    // In the range check the offset is compared first so that the subtraction cannot wrap below
    // zero. In a file of 1000 bytes, offset 900 with size 100 passes and with size 200 is skipped,
    // 200 being more than the 100 left.
    if (entry->dataSize > kMaxFragmentDataSize) {
      LOG_WARN << "Implausible index record at byte " << (marker - begin) << " of " << source
               << ": data size " << entry->dataSize << ", skipping";
    } else if (dataFileSize >= 0 && (entry->offset > static_cast<uint64_t>(dataFileSize) ||
                                     entry->dataSize > static_cast<uint64_t>(dataFileSize) - entry->offset)) {
      LOG_WARN << "Index record at byte " << (marker - begin) << " of " << source << " points past the data ("
               << entry->offset << " + " << entry->dataSize << " > " << dataFileSize << "), skipping";
    } else {
      entries.push_back(std::move(entry));
    }
    p = recordEnd;
  }
  return entries;
}

}  // namespace chunkvault::resource
