#pragma once
// The HLS master playlist of a resource: one variant per video stream, audio streams as
// renditions (fMP4) or the first one carried in the variants (MPEG-TS), subtitle
// renditions, a single "t0" variant for a raw transport stream. Video without audio gets
// its variants all the same, and audio without video one variant of its first stream. Built once from the media
// information and the per-track bitrates, sorted by the resource's bandwidth policy, then
// written for every request (write only reads).
//
//   auto master = std::make_shared<manifest::MasterManifest>(true, 0, info, bitrates, 0, 0);
//   master->sortVariants(policy);
//   master->write(query, out);   // "filter=noaudio" / "filter=nosubs" drop renditions
//
// A filter that drops a rendition group also drops the variants' references to it.

#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "edgecast/src/manifest/base_manifest.h"
#include "edgecast/src/resource/media_info.h"

namespace edgecast::manifest {

// Track id -> (average bitrate, peak bitrate) in bits per second; absent counts as (0, 0).
using TrackBitrates = std::unordered_map<uint16_t, std::pair<uint64_t, uint64_t>>;

class MasterManifest : public BaseManifest {
 public:
  struct StreamInf {
    std::vector<std::string> codecs;
    std::string resolution;
    uint64_t averageBandwidth = 0;  // 0: attribute left out
    uint64_t bandwidth = 0;         // 0: written as 512000
    int32_t videoTrackId = -1;
    int32_t audioTrackId = -1;
    std::string audioGroup;
    std::string subtitlesGroup;
  };
  struct Media {
    std::string name;
    std::string groupId;
    std::string language;
    int32_t trackId = -1;  // -1: no URI
    bool isDefault = false;
  };

  MasterManifest(bool fmp4, uint64_t startTime, const std::shared_ptr<const resource::MediaInfoEntry>& entry,
                 const TrackBitrates& bitrates, int maxBandwidth, int maxVideoWidth);

  // The variant of a raw transport stream: the codecs (video first; empty: none known) and
  // the picture size (0: not known) read from the stream. Called before the playlist is shared.
  void setRawStreamInfo(const std::vector<std::string>& codecs, uint32_t width, uint32_t height);

  // Ascending bandwidth (stable), then policy 1: the middle one first; 2: the lower middle
  // one first; 3: descending; other values: ascending.
  void sortVariants(const int& policy);
  void write(const std::string& query, std::ostream& out) const;

  const std::list<StreamInf>& getVariants() const { return variants; }

 private:
  void build(const resource::MediaInfoEntry& entry, const TrackBitrates& bitrates, uint32_t maxBandwidth,
             uint32_t maxVideoWidth);
  void buildAudioOnly(const resource::MediaStream& audio, const TrackBitrates& bitrates,
                      const std::string& subtitlesGroup, uint32_t maxBandwidth);
  void writeStreamInf(const StreamInf& variant, bool withAudio, bool withSubtitles, std::ostream& out) const;
  void writeVariantUri(const StreamInf& variant, const std::string& query, std::ostream& out) const;
  void writeAudioMedia(const Media& media, const std::string& query, std::ostream& out) const;
  void writeSubtitlesMedia(const Media& media, const std::string& query, std::ostream& out) const;

  bool fmp4;
  uint64_t startTime;
  std::list<StreamInf> variants;
  std::list<Media> audioMedia;
  std::list<Media> subtitlesMedia;
};

}  // namespace edgecast::manifest
