#pragma once
// One segment of a resource as the streaming server knows it: for one media sequence number,
// the storage index entries of every requested track, plus the outputs already built from
// it (MPEG-TS, fMP4 in its encryption variants, WebVTT), kept so that a second request for
// the same output is served by pointer. The record also owns the naming of segment and init
// files and the two per-segment playlist lines, so playlists and file requests agree.
//
//   auto record = std::make_shared<manifest::SegmentRecord>(videoTrack);
//   for (const auto& entry : entries) record->addFragment(entry);   // before sharing
//   record->writeExtInf(false, false, "aes", query, out);  // "#EXTINF:6.00,\ntime-...aes.ts\n"
//
// The entries are written only before the record is shared and read without a lock after;
// the kept outputs are guarded by the record's mutex, held only around the map operation.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "edgecast/src/resource/resource_entry.h"

namespace edgecast::manifest {

class SegmentRecord {
 public:
  enum class BinaryType : int {
    Ts = 1,            // MPEG-TS, clear (muxed, or a raw transport stream passed through)
    TsAes128 = 2,      // MPEG-TS encrypted whole with AES-128-CBC ("aes")
    Mp4 = 3,           // fMP4 media segment, clear
    Mp4Aes128 = 4,     // fMP4 encrypted whole with AES-128-CBC ("aes")
    Mp4Cenc = 5,       // fMP4 with Common Encryption, scheme cenc ("cenc")
    Mp4SampleAes = 6,  // fMP4 with Common Encryption, scheme cbcs ("cbcs")
    WebVtt = 7,        // WebVTT text of a subtitle track
  };

  using Binary = std::shared_ptr<std::vector<char>>;

  explicit SegmentRecord(uint16_t mainTrackId) : mainTrackId(mainTrackId) {}

  // Copies the entry into the set of its track; an entry whose syncTime the track already
  // holds is dropped (the first one stays).
  void addFragment(const resource::ResourceEntry& entry);

  uint16_t getMainTrackId() const { return mainTrackId; }
  // Of the track's first (earliest) entry; 0 when the track has none.
  uint32_t getSequence(uint16_t trackId) const;
  // Seconds: the sum of the track's durations, as float, divided by 10000; 0 without entries.
  float getDuration(uint16_t trackId) const;
  // The exact sum of the track's durations in 1/10000 s.
  uint64_t getDurationTicks(uint16_t trackId) const;
  // The smallest getDuration over the record's tracks; the largest finite float when none.
  float getMinDuration() const;
  // syncTime (index 0) or fragmentTime (index 1) of the track's first entry; 0 without one.
  uint64_t getTime(uint16_t trackId, uint8_t index) const;
  // The number of entries held for the track.
  size_t hasTrack(uint16_t trackId) const;
  // The first (earliest) entry of the track, or nullptr.
  const resource::ResourceEntry* firstEntry(uint16_t trackId) const;
  // The ids of the tracks that hold entries, in the record's own order.
  std::vector<uint16_t> getTrackIds() const;

  Binary getBinary(const BinaryType& type) const;
  // Stores an output, then calls the growth hook (without the record's lock held).
  void setBinary(const BinaryType& type, const Binary& binary);
  // The bytes of the outputs kept, their file copies included.
  uint64_t binaryBytes() const;

  // An output answered many times (a kept segment) may also be held in a sealed memory
  // file, which answers send with sendfile instead of copying the bytes into every socket.
  // withFileCopy moves the bytes into a new Binary that carries such a file (the bytes stay
  // in memory too; the input must not be shared, as its bytes are taken); on any failure,
  // below kFileCopyMinimum bytes or with kMaxFileCopies open, the input comes back as it was.
  static constexpr size_t kFileCopyMinimum = 64 * 1024;
  // File copies open at once, at most (each holds a descriptor).
  static constexpr size_t kMaxFileCopies = 256;
  static Binary withFileCopy(Binary binary);
  // The descriptor of the Binary's file copy (the same bytes from offset 0), open for as
  // long as the Binary is held; -1 without one.
  static int fileCopyOf(const Binary& binary);
  // Called after each setBinary: the segment cache weighs a record it holds again.
  void setGrowthHook(std::function<void(const SegmentRecord&)> hook);

  // "time-<syncTime of the main track>[.<method>]" + ".vtt" (".fmp4.vtt" in the fMP4 form) | ".mp4"
  // | ".ts" (vtt wins).
  std::string getSegmentName(bool fmp4, bool vtt, const std::string& method) const;
  // The same name for a segment starting at `time`.
  static std::string segmentNameAt(uint64_t time, bool fmp4, bool vtt, const std::string& method);

  // The storage server (its address) whose entries the record holds: its bytes are asked
  // there first, so that they are the ones that storage's entries describe. Set before the
  // record is shared; empty when unknown.
  void setSource(std::string address) { source = std::move(address); }
  const std::string& getSource() const { return source; }
  // "time-<initTime x 10000>[.<method>].init.mp4" of the track (negative: the main track).
  std::string getInitName(int trackId, const std::string& method) const;
  // "#EXTINF:<main track duration, 2 decimals>,\n<segment name>[?<query>]\n".
  void writeExtInf(bool fmp4, bool vtt, const std::string& method, const std::string& query,
                   std::ostream& out) const;
  // "#EXT-X-MAP:URI=\"<init name of the main track>[?<query>]\"\n".
  std::string getMapLine(const std::string& method, const std::string& query) const;
  // The same line naming the init by this segment's own time (the init in force at it,
  // "time-<syncTime of the main track>[.<method>].init.mp4"): an init of its own for a run
  // of segments that starts here, such as a key period whose init carries its key id.
  std::string getMapLineHere(const std::string& method, const std::string& query) const;
  // The same line naming the init in force at `time`.
  static std::string mapLineAt(uint64_t time, const std::string& method, const std::string& query);

  // Calls `visit` with each entry of the track, in time order.
  void forEachEntry(uint16_t trackId, const std::function<void(const resource::ResourceEntry&)>& visit) const;

 private:
  struct BySyncTime {
    bool operator()(const resource::ResourceEntry& a, const resource::ResourceEntry& b) const {
      return a.syncTime < b.syncTime;
    }
  };
  using Entries = std::set<resource::ResourceEntry, BySyncTime>;

  const Entries* entriesOf(uint16_t trackId) const;

  std::unordered_map<uint16_t, Entries> trackEntries;
  uint16_t mainTrackId;
  std::string source;
  std::unordered_map<BinaryType, Binary> binaries;
  std::function<void(const SegmentRecord&)> growthHook;
  mutable std::mutex mutex;  // guards binaries and growthHook only
};

}  // namespace edgecast::manifest
