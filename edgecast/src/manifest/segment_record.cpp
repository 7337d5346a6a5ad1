/*
 * Groups storage entries by track, each track's entries ordered by syncTime, and derives
 * sequences, durations, file names and playlist lines from them. Nearly every lookup goes through
 * entriesOf or firstEntry, so a track without entries yields zero or null instead of failing.
 * Finished outputs are kept per type behind a mutex, while the entries are read without it and so
 * must be complete before the record is shared. An output can also carry a sealed memory file,
 * whose descriptor lives in the shared pointer's deleter and counts against a process-wide limit.
 */
#include "edgecast/src/manifest/segment_record.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <memory>

#include "transport/resource/time_units.h"

namespace edgecast::manifest {

// Entries compare by syncTime alone, so one delivered twice counts once: two entries at 60000
// lasting 20000 ticks each leave a duration sum of 20000, not 40000.
void SegmentRecord::addFragment(const resource::ResourceEntry& entry) {
  trackEntries[entry.trackId].insert(entry);  // a set keeps the first of equal syncTimes
}

// Uses find because operator[] would insert, and readers hold no lock. An empty set is reported as
// null too, which lets callers dereference begin() unchecked.
const SegmentRecord::Entries* SegmentRecord::entriesOf(uint16_t trackId) const {
  auto it = trackEntries.find(trackId);
  if (it == trackEntries.end() || it->second.empty()) return nullptr;
  return &it->second;
}

const resource::ResourceEntry* SegmentRecord::firstEntry(uint16_t trackId) const {
  const Entries* entries = entriesOf(trackId);
  return entries != nullptr ? &*entries->begin() : nullptr;
}

std::vector<uint16_t> SegmentRecord::getTrackIds() const {
  std::vector<uint16_t> ids;
  ids.reserve(trackEntries.size());
  for (const auto& [trackId, entries] : trackEntries) {
    if (!entries.empty()) ids.push_back(trackId);
  }
  return ids;
}

uint32_t SegmentRecord::getSequence(uint16_t trackId) const {
  const resource::ResourceEntry* first = firstEntry(trackId);
  return first != nullptr ? first->sequence : 0;
}

// Added up as integers and converted only once in getDuration, so rounding does not build up from
// entry to entry.
uint64_t SegmentRecord::getDurationTicks(uint16_t trackId) const {
  uint64_t sum = 0;
  if (const Entries* entries = entriesOf(trackId)) {
    for (const auto& entry : *entries) sum += entry.duration;
  }
  return sum;
}

float SegmentRecord::getDuration(uint16_t trackId) const {
  return ::resource::timeToSecondsFloat(getDurationTicks(trackId));
}

float SegmentRecord::getMinDuration() const {
  // The shortest track decides: with 60000 ticks of video and 59500 of audio the result is 5.95.
  float min = FLT_MAX;
  for (const auto& [trackId, entries] : trackEntries) {
    float duration = getDuration(trackId);
    if (duration < min) min = duration;
  }
  return min;
}

uint64_t SegmentRecord::getTime(uint16_t trackId, uint8_t index) const {
  const resource::ResourceEntry* first = firstEntry(trackId);
  if (first == nullptr) return 0;
  // Any index other than 1 gives the syncTime.
  return index == 1 ? first->fragmentTime : first->syncTime;
}

void SegmentRecord::forEachEntry(uint16_t trackId,
                                 const std::function<void(const resource::ResourceEntry&)>& visit) const {
  if (const Entries* entries = entriesOf(trackId)) {
    for (const auto& entry : *entries) visit(entry);
  }
}

size_t SegmentRecord::hasTrack(uint16_t trackId) const {
  auto it = trackEntries.find(trackId);
  return it == trackEntries.end() ? 0 : it->second.size();
}

SegmentRecord::Binary SegmentRecord::getBinary(const BinaryType& type) const {
  std::lock_guard lock(mutex);
  auto it = binaries.find(type);
  // The returned pointer shares ownership, so the bytes stay valid for this caller even if
  // setBinary replaces the output meanwhile.
  return it == binaries.end() ? Binary() : it->second;
}

void SegmentRecord::setBinary(const BinaryType& type, const Binary& binary) {
  // The hook is copied under the lock but called after it is released: a hook that calls
  // binaryBytes would otherwise lock the same non-recursive mutex again and hang.
  std::function<void(const SegmentRecord&)> hook;
  {
    std::lock_guard lock(mutex);
    binaries[type] = binary;
    hook = growthHook;
  }
  if (hook) hook(*this);
}

uint64_t SegmentRecord::binaryBytes() const {
  std::lock_guard lock(mutex);
  uint64_t bytes = 0;
  for (const auto& [type, binary] : binaries) {
    // An output with a file copy occupies its bytes twice, in the vector and in the memory file:
    // 100000 bytes count as 200000.
    if (binary) bytes += binary->size() * (fileCopyOf(binary) >= 0 ? 2 : 1);
  }
  return bytes;
}

namespace {

// File copies open at once: each holds a descriptor, and they must not take the ones that
// storage connections and logs need. Beyond the bound outputs are kept without a copy.
std::atomic<size_t> openFileCopies{0};

// The deleter of a Binary with a file copy: it owns the descriptor, which std::get_deleter
// finds from the Binary alone.
struct FileCopyDeleter {
  int fd = -1;
  void operator()(std::vector<char>* bytes) const {
    delete bytes;
    if (fd >= 0) {
      ::close(fd);
      // Pairs with the fetch_add in withFileCopy. Counting down after the close keeps the count
      // from falling below the descriptors really open.
      openFileCopies.fetch_sub(1);
    }
  }
};

}  // namespace

SegmentRecord::Binary SegmentRecord::withFileCopy(Binary binary) {
  if (!binary || binary->size() < kFileCopyMinimum || fileCopyOf(binary) >= 0) return binary;
  // Reserves a place before checking, so that two threads cannot both take the last one. With 255
  // open the add returns 255 and passes; the next returns 256 and is undone.
  if (openFileCopies.fetch_add(1) >= kMaxFileCopies) {
    openFileCopies.fetch_sub(1);
    return binary;
  }
  // Until the Binary below owns it, the count and the descriptor are given back here.
  int fd = ::memfd_create("segment", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  auto giveBack = [&fd] {
    if (fd >= 0) ::close(fd);
    openFileCopies.fetch_sub(1);
  };
  if (fd < 0) {
    giveBack();
    return binary;
  }
  size_t done = 0;
  while (done < binary->size()) {
    // A write may take only part: after 60000 of 100000 bytes the next one starts at 60000 with
    // 40000 left. The descriptor's own offset ends up at the end of the data, so readers have to
    // pass an explicit offset.
    const ssize_t n = ::write(fd, binary->data() + done, binary->size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure as well, since retrying without progress could loop forever.
    if (n <= 0) {
      giveBack();
      return binary;
    }
    done += static_cast<size_t>(n);
  }
  // Sealed: nothing can change the bytes that sockets may still be sending from.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    giveBack();
    return binary;
  }
  std::unique_ptr<std::vector<char>> bytes;
  try {
    // The vector's buffer changes hands without a copy. If the allocation throws, the move has not
    // happened yet and the input still holds its bytes.
    bytes = std::make_unique<std::vector<char>>(std::move(*binary));
  } catch (...) {
    giveBack();
    throw;
  }
  // From here the deleter owns both (it runs also when the Binary cannot be made).
  return Binary(bytes.release(), FileCopyDeleter{fd});
}

int SegmentRecord::fileCopyOf(const Binary& binary) {
  // Matches on the deleter's type, so a null Binary or one made without a file copy gives null
  // here and -1 below.
  const FileCopyDeleter* deleter = std::get_deleter<FileCopyDeleter>(binary);
  return deleter ? deleter->fd : -1;
}

// A setBinary that copied the previous hook just before this lock may still call it after this
// returns, so whatever that hook captures must outlive such a call.
void SegmentRecord::setGrowthHook(std::function<void(const SegmentRecord&)> hook) {
  std::lock_guard lock(mutex);
  growthHook = std::move(hook);
}

std::string SegmentRecord::getSegmentName(bool fmp4, bool vtt, const std::string& method) const {
  return segmentNameAt(getTime(mainTrackId, 0), fmp4, vtt, method);
}

// The time is written in exact ticks, and the method goes before the extension: 120000 with fmp4,
// no vtt and "cenc" gives "time-120000.cenc.mp4".
std::string SegmentRecord::segmentNameAt(uint64_t time, bool fmp4, bool vtt, const std::string& method) {
  std::string name = "time-" + std::to_string(time);
  if (!method.empty()) name += "." + method;
  // A subtitle segment of the fMP4 form carries its timeline in the name.
  name += vtt ? (fmp4 ? ".fmp4.vtt" : ".vtt") : fmp4 ? ".mp4" : ".ts";
  return name;
}

std::string SegmentRecord::getInitName(int trackId, const std::string& method) const {
  uint16_t track = trackId < 0 ? mainTrackId : static_cast<uint16_t>(trackId);
  const resource::ResourceEntry* first = firstEntry(track);
  // Named by the first entry's initTime, so segments that share an init give the same name; a
  // track without entries gives "time-0".
  std::string name = "time-" + std::to_string(first != nullptr ? ::resource::secondsToTicks(first->initTime) : 0);
  if (!method.empty()) name += "." + method;
  return name + ".init.mp4";
}

void SegmentRecord::writeExtInf(bool fmp4, bool vtt, const std::string& method,
                                const std::string& query, std::ostream& out) const {
  char duration[64];
  // Only the shown duration is rounded: 59960 ticks appear as 6.00, while the name below keeps the
  // exact start.
  std::snprintf(duration, sizeof(duration), "%.2f", static_cast<double>(getDuration(mainTrackId)));
  out << "#EXTINF:" << duration << ",\n" << getSegmentName(fmp4, vtt, method);
  if (!query.empty()) out << '?' << query;
  out << '\n';
}

std::string SegmentRecord::getMapLine(const std::string& method, const std::string& query) const {
  std::string line = "#EXT-X-MAP:URI=\"" + getInitName(-1, method);
  if (!query.empty()) line += "?" + query;
  return line + "\"\n";
}

// Unlike getMapLine, this gives different lines for two segments with the same initTime, because
// their start times differ.
std::string SegmentRecord::getMapLineHere(const std::string& method, const std::string& query) const {
  return mapLineAt(getTime(mainTrackId, 0), method, query);
}

std::string SegmentRecord::mapLineAt(uint64_t time, const std::string& method, const std::string& query) {
  std::string line = "#EXT-X-MAP:URI=\"time-" + std::to_string(time);
  if (!method.empty()) line += "." + method;
  line += ".init.mp4";
  if (!query.empty()) line += "?" + query;
  return line + "\"\n";
}

}  // namespace edgecast::manifest
