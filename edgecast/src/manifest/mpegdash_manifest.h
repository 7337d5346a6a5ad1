#pragma once
// The MPEG-DASH MPD of a resource: one dynamic Period with a video AdaptationSet holding a
// Representation per video track and an audio AdaptationSet per audio track, each addressed
// by a SegmentTemplate with a SegmentTimeline and "$Time$" media names. Built once from the
// media information, the per-track bitrates and the segment cache's records, completed by
// setCencKeys when the resource is Common-Encrypted, then written for every request, possibly
// on several threads at once (write only reads).
//
//   auto mpd = std::make_shared<manifest::MpegDashManifest>(0, info, bitrates, 0, 0, false, records);
//   mpd->setCencKeys(keys);   // before the object is shared
//   mpd->write(out);          // publishTime: now
//
// A track's timeline holds the records that carry the track; its start number and init
// name come from the first such record. Durations are the exact tick sums. Texts taken from
// the storage or the key service (codec strings, DRM system ids, pssh boxes) are escaped.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <vector>
#include <string>

#include "edgecast/src/encrypting/cenc_key_provider.h"
#include "edgecast/src/manifest/base_manifest.h"
#include "edgecast/src/manifest/discontinuity.h"
#include "edgecast/src/manifest/master_manifest.h"
#include "edgecast/src/manifest/segment_record.h"
#include "edgecast/src/resource/media_info.h"
#include "transport/resource/time_units.h"

namespace edgecast::manifest {

class MpegDashManifest : public BaseManifest {
 public:
  using Segments = std::list<std::shared_ptr<SegmentRecord>>;
  using DrmKeys = encrypting::CencKeyProvider::DrmKeys;

  struct AudioRepresentation {
    uint32_t trackId = 0;
    uint32_t maxSegmentSeconds = 0;  // longest segment of the track, whole seconds
    uint32_t startNumber = 0;        // sequence of the first record that holds the track (not
                                     // written: the media names carry times)
    std::string codecs;
    uint64_t bandwidth = 0;          // peak x 101 / 100; 0 without a bitrate entry
    std::map<uint64_t, uint64_t> timeline;  // segment time -> duration, 1/10000 s
    std::string initName;
  };
  struct VideoRepresentation : AudioRepresentation {
    uint32_t width = 0;
    uint32_t height = 0;
  };

  // availabilityStart: wall-clock time (1/10000 s) at which segment time 0 was live; 0 for
  // live play. maxBandwidth and maxVideoWidth drop video tracks above them (0: no limit).
  // cenc names the init segments of Common-Encrypted media.
  MpegDashManifest(uint64_t availabilityStart, const std::shared_ptr<const resource::MediaInfoEntry>& mediaInfo,
                   const TrackBitrates& trackBitrates, uint32_t maxBandwidth, uint32_t maxVideoWidth, bool cenc,
                   const Segments& segments);

  // How long a window lasts: its records' main-track durations added up (1/10000 s).
  static uint64_t listedDuration(const Segments& segments);

  // The shortest window an MPD lists where the storage holds that much, 1/10000 s. Some
  // players reload a live MPD no more often than every 5 s whatever its update period says
  // (VLC 3): from a shorter window the segments that came and left between two reloads
  // are never seen, and the player jumps over them. Twice that leaves room for a late reload.
  static constexpr uint64_t kMinWindowTicks = ::resource::secondsToTicks(10);
  // How many records to ask the storage for, so that fitWindow can keep `segmentCount` of
  // them and kMinWindowTicks of segments down to half a second long.
  static uint32_t recordsToFetch(uint32_t segmentCount);
  // Keeps the records a live MPD lists: the newest `segmentCount` of them, and more of the
  // newest while they last less than kMinWindowTicks. (A time-shifted window keeps the
  // resource's count: it starts at its position and ends at "now" on its own clock, and a
  // player starts half its length in, so a longer one would start play later than asked.)
  static void fitWindow(Segments& segments, uint32_t segmentCount);
  // A live MPD that lists more than its usual window (fitWindow's), as after an outage, where
  // it goes on from the MPD held through it: the usual window's length (1/10000 s), which the
  // suggestedPresentationDelay follows, so that players that start meanwhile start as near
  // the live edge as ever.
  void setUsualWindow(uint64_t ticks) { usualTicks = ticks; }

  // With keys, each AdaptationSet carries ContentProtection and media names end ".cenc.mp4".
  void setCencKeys(const std::shared_ptr<const DrmKeys>& keys) { cencKeys = keys; }

  // publishTime is the current time.
  void write(std::ostream& out) const;
  // publishTime in 1/10000 s.
  void write(std::ostream& out, uint64_t publishTime) const;

  // The media segments the MPD lists, as paths from its directory, the newest first (as the
  // SegmentTemplates name them; the CENC keys set or not, as for write()).
  std::vector<std::string> listedSegments() const;

  // Where the window lies in the stream's order: the main track's sequence numbers of the
  // first and the last record it lists with that track, as a live playlist's media sequence
  // and last segment number; nothing when it lists none.
  struct SequenceSpan {
    uint32_t first = 0;
    uint32_t last = 0;
  };
  std::optional<SequenceSpan> getSequenceSpan() const { return sequenceSpan; }
  // The starts (1/10000 s) of the oldest and the newest record listed with the main track
  // (0: none), as WindowTimes::first and last: where the players of an MPD held through an
  // outage may stand.
  uint64_t getOldestStart() const { return oldestStart; }
  uint64_t getNewestStart() const { return newestStart; }
  // The longest segment listed, seconds (one track's durations of a record added up).
  double getLongestSegmentSeconds() const { return longestSegmentSeconds; }

  // The representations of the first Period.
  const std::map<uint32_t, VideoRepresentation>& getVideoRepresentations() const;
  const std::map<uint32_t, AudioRepresentation>& getAudioRepresentations() const;

  // Sequence numbers of the records where the media does not continue (a new source
  // session, a jump of the time line): each begins a new Period, whose timestamps may
  // start over.
  const std::set<uint32_t>& getDiscontinuities() const { return discontinuities; }
  // Where the window lies on the stored time line: the starts of its records that begin a
  // Period after the first, for the resource to count (see resource::MediaResource).
  WindowTimes getWindowTimes(const Segments& segments) const;
  // How many discontinuities lie at or before the window's first record: the Period ids
  // count on from there, so a Period keeps its id while the window slides. Without any,
  // the MPD has the one Period "1" starting at 0. firstPeriodStart: where the window's
  // first Period began, perhaps before the window (0: at its first record), so that the
  // Period keeps its start and presentation time offset while the window slides through it.
  void setDiscontinuitySequence(uint32_t sequence, uint64_t firstPeriodStart = 0);
  // The minimumUpdatePeriod in seconds: the shortest longest-segment, within 2..24.
  uint32_t getMinUpdatePeriod() const;
  // The suggestedPresentationDelay in seconds: 30, or half the listed window's length when
  // that is shorter (at least 1; the usual window's where setUsualWindow set one). A player
  // follows it to a point behind the live edge and does not seek past that point (Shaka
  // jumps no gap beyond it): behind the listed segments it would wait for the window to
  // catch up.
  uint32_t getSuggestedPresentationDelay() const;
  // The timeShiftBufferDepth in 1/10000 s: the length of the listed segments. A player holds
  // its position within [now - depth, now] and moves it there only once it falls out: a
  // deeper window than the listed one lets a player that fell behind (a slow start, late
  // updates on a busy machine) wait for a next segment that has already left the list.
  uint64_t getTimeShiftBufferDepth() const;

 private:
  void build(const resource::MediaInfoEntry& mediaInfo, const TrackBitrates& trackBitrates, uint32_t maxBandwidth,
             uint32_t maxVideoWidth, bool cenc, const Segments& segments);
  void writeContentProtection(const DrmKeys& keys, const std::string& trackName, std::ostream& out) const;
  void writeSegmentTemplate(const AudioRepresentation& representation, const char* kind, const std::string& suffix,
                            uint64_t presentationTimeOffset, std::ostream& out) const;

  // The representations of one Period: the records from one discontinuity to the next.
  struct Period {
    uint64_t start = 0;      // time of its first record, 1/10000 s
    uint32_t sequence = 0;   // sequence of its first record
    std::map<uint32_t, VideoRepresentation> video;
    std::map<uint32_t, AudioRepresentation> audio;
  };
  void writePeriod(const Period& period, uint32_t id, bool first, std::ostream& out) const;

  uint64_t availabilityStart;
  uint64_t listedTicks = 0;  // the main track's durations over the window, 1/10000 s
  std::optional<uint64_t> usualTicks;  // setUsualWindow
  uint64_t oldestStart = 0;
  uint64_t newestStart = 0;
  std::optional<SequenceSpan> sequenceSpan;
  double longestSegmentSeconds = 0;
  std::vector<Period> periods;
  std::set<uint32_t> discontinuities;
  uint32_t discontinuitySequence = 0;
  std::shared_ptr<const DrmKeys> cencKeys;
};

// Text with the five XML special characters replaced by their entities, for attribute
// values and element content.
std::string escapeXml(const std::string& text);

}  // namespace edgecast::manifest
