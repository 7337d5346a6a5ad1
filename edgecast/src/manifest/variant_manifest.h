#pragma once
// The HLS media playlist of one track of a resource: a live or archive window of segments,
// as MPEG-TS or fMP4, with the key lines of the resource's encryption. Built once from the
// segment cache's records, completed by the setters, then written for every request,
// possibly on several threads at once (write only reads).
//
//   auto playlist = std::make_shared<manifest::VariantManifest>(rid, fmp4, false, track, records);
//   playlist->setEncryptConfig(config);
//   if (aes) playlist->setAES128Keys(keysFor(playlist->getKeyIndexes()));
//   playlist->write(query, token, legacyDrm, out);
//
// A track the segments do not hold (an audio-only playlist named by a missing video track)
// is read from each segment's main track instead. Segments that cannot be listed (no entry,
// zero duration or time) are left out only at the two ends of the window, so the sequence
// number a player derives for every listed segment stays its own; for the same reason the
// numbers the window's records leave out (a hole whose numbers are kept because another
// storage may fill it: see resource::SequenceMap) are listed as EXT-X-GAP entries, which
// together last as long as the hole.
//
// The target duration covers every EXTINF the playlist writes (gap entries included) and is
// never below the grid that numbers the segments (the ingest's target duration, see
// resource::SequenceMap::gridSeconds), so that it stays the same from one window to the next
// while the segments keep within it; a live playlist's build also raises it to the one
// target of the resource's live playlists (raiseTargetDuration, with getTargetNeeds: see
// resource::LiveTarget), so that it does not change while players read on.

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "edgecast/src/encrypting/aes128_key_store.h"
#include "edgecast/src/encrypting/cenc_key_provider.h"
#include "edgecast/src/encrypting/encrypt_config.h"
#include "edgecast/src/manifest/base_manifest.h"
#include "edgecast/src/manifest/discontinuity.h"
#include "edgecast/src/manifest/segment_record.h"
#include "edgecast/src/resource/target_need.h"

namespace edgecast::manifest {

class VariantManifest : public BaseManifest {
 public:
  using Segments = std::list<std::shared_ptr<SegmentRecord>>;

  VariantManifest(std::string resourceId, bool fmp4, bool subtitles, uint16_t trackId,
                  const Segments& segments);

  void setEncryptConfig(const std::shared_ptr<const encrypting::EncryptConfig>& config) { encryptConfig = config; }
  void setAES128Keys(const encrypting::AES128KeyStore::KeyMap& keys) { aes128Keys = keys; }
  void setCencKeys(const std::shared_ptr<const encrypting::CencKeyProvider::DrmKeys>& keys) { cencKeys = keys; }

  // Sequence numbers of the listed segments whose media does not continue the previous
  // segment's: a new source session (other init data) or a jump of the time line by more
  // than a segment duration either way. Each gets an EXT-X-DISCONTINUITY.
  const std::set<uint32_t>& getDiscontinuities() const { return discontinuities; }
  // The discontinuities of another track's time line instead (an audio rendition of a master
  // follows its main track's, so that players align the renditions by their counts): `starts`
  // (1/10000 s) where that track's media breaks; each is tagged before the first listed
  // segment that starts within `slack` of it or after it, none before the first one.
  void placeDiscontinuitiesAt(const std::vector<uint64_t>& starts, uint64_t slack);
  // Where the window lies on the stored time line, for its discontinuity count.
  WindowTimes getWindowTimes() const;
  // The discontinuity sequence of the window's first segment: how many discontinuities
  // lie at or before it, their tags gone from the window (written as
  // EXT-X-DISCONTINUITY-SEQUENCE when not 0).
  void setDiscontinuitySequence(uint32_t sequence) { discontinuitySequence = sequence; }

  // The key index of every segment (empty without encryption settings).
  std::set<uint32_t> getKeyIndexes() const;
  // With SAMPLE-AES and key rotation each key period has an init of its own, named by a
  // time that a segment of that period holds. Segments numbered by the grid cell they start
  // in (see SequenceMap::gridSeconds) name it by the last tick of the cell of the period's
  // first number, which that segment holds on every storage fed alike, so every edge gives
  // it one name (`fixed` is set). Otherwise the first listed segment of each key period in
  // this window. Key index -> time; empty when the playlist names no init per key period.
  std::map<uint32_t, uint64_t> getMapCandidates(bool* fixed = nullptr) const;
  // The times the inits of key periods are named by (key index -> time), so that a period's
  // init keeps its name while the window slides through the period; a period not named
  // here takes its first listed segment's time.
  void setMapTimes(std::map<uint32_t, uint64_t> times) { mapTimes = std::move(times); }
  int getTargetDuration() const { return targetDuration; }
  // Announces at least `floor` seconds (the target of the resource's live playlists).
  void raiseTargetDuration(int floor) { targetDuration = std::max(targetDuration, floor); }
  // The segments (and gap entries) that need a target above the grid's, by their start
  // (1/10000 s): what each needs, in whole seconds as the target is rounded.
  using TargetNeed = resource::TargetNeed;
  const std::vector<TargetNeed>& getTargetNeeds() const { return targetNeeds; }
  // The media sequence written and the number of the last segment listed; nothing when no
  // segment can be listed.
  struct SequenceSpan {
    uint32_t first = 0;
    uint32_t last = 0;
  };
  std::optional<SequenceSpan> getSequenceSpan() const;

  // Appends the playlist to `out`. `token` is the request's "token" value, added to key URLs.
  void write(const std::string& query, const std::string& token, bool legacyDrm, std::ostream& out) const;
  // The playlist as write() gives it for a request without query, token or legacy DRM
  // session, written on the first call and kept with this playlist (the setters are not
  // called once it is shared).
  std::shared_ptr<const std::string> plainText() const;

 private:
  // The track a segment is read from for keys and durations: the playlist's track, or the
  // segment's main track when the segment holds none of it.
  uint16_t trackOf(const SegmentRecord& segment) const;
  uint32_t keyIndexOf(uint32_t sequence) const;
  // Empty when the segment can be listed, else the start of its log text.
  static const char* segmentFault(const SegmentRecord& segment);
  int chooseMethod() const;  // -1: no method fits the settings
  bool mapPerKey(int method) const;
  void findDiscontinuities();
  std::string keyUrl(uint32_t sequence, const std::string& token, bool legacyDrm) const;
  void writeAES128Key(uint32_t sequence, const std::string& token, bool legacyDrm, std::ostream& out) const;
  void writeSampleAESKey(uint32_t sequence, const std::string& token, bool legacyDrm, std::ostream& out) const;
  void writeSampleAESCtrKeys(const std::string& trackName, std::ostream& out) const;
  // Where the numbers of two listed segments leave some out (segments missing from the
  // storage, whose numbers are kept: see resource::SequenceMap), one entry per missing
  // segment marked EXT-X-GAP, named by the time it would start at: players skip it, and the
  // sequence number of every segment after it stays the one it has when the hole is filled.
  // The entries share the hole's length evenly, so they add up to it.
  void writeGaps(const SegmentRecord& before, const SegmentRecord& after, const std::string& method,
                 const std::string& query, std::ostream& out) const;
  // The gap entries between two listed segments: how many, and each one's length (ticks).
  struct Gaps {
    uint32_t count = 0;
    uint64_t length = 0;
  };
  Gaps gapsBetween(const SegmentRecord& before, const SegmentRecord& after) const;
  static constexpr uint32_t kMaxGapEntries = 10;

  std::string resourceId;
  bool fmp4;
  bool subtitles;
  uint16_t trackId;
  Segments segments;
  int targetDuration = 0;
  std::vector<TargetNeed> targetNeeds;
  std::set<uint32_t> discontinuities;
  uint32_t discontinuitySequence = 0;
  std::map<uint32_t, uint64_t> mapTimes;
  std::shared_ptr<const encrypting::EncryptConfig> encryptConfig;
  std::shared_ptr<const encrypting::CencKeyProvider::DrmKeys> cencKeys;
  encrypting::AES128KeyStore::KeyMap aes128Keys;
  mutable std::once_flag plainWritten;
  mutable std::shared_ptr<const std::string> plain;
};

}  // namespace edgecast::manifest
