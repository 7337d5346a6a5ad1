/*
 * Turns stream descriptions and track bitrates into variants and renditions, and those into
 * playlist text. The constructor makes the choices: build gathers the renditions in one pass over
 * the streams and makes the variants in a second, because each variant needs the audio codecs and
 * rates found in the first. Without video, buildAudioOnly finishes the work. setRawStreamInfo and
 * sortVariants then alter the finished lists, so they belong before write, which is const.
 */
#include "edgecast/src/manifest/master_manifest.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

namespace edgecast::manifest {
namespace {

using resource::MediaStream;

// "eng", "eng 2", ... per language; the stream id when the language is empty.
std::string renditionName(std::map<std::string, int>& counts, const MediaStream& stream, const std::string& language) {
  if (language.empty()) return std::to_string(stream.id);
  int n = ++counts[language];
  return n == 1 ? language : language + " " + std::to_string(n);
}

// The id is narrowed to the map's 16-bit key. A variant whose rates all come out as 0 is still
// listed, with the fallback BANDWIDTH and no AVERAGE-BANDWIDTH.
std::pair<uint64_t, uint64_t> bitratesOf(const TrackBitrates& bitrates, uint64_t streamId) {
  auto it = bitrates.find(static_cast<uint16_t>(streamId));
  return it == bitrates.end() ? std::pair<uint64_t, uint64_t>{0, 0} : it->second;
}

}  // namespace

MasterManifest::MasterManifest(bool fmp4, uint64_t startTime,
                               const std::shared_ptr<const resource::MediaInfoEntry>& entry,
                               const TrackBitrates& bitrates, int maxBandwidth, int maxVideoWidth)
    : fmp4(fmp4), startTime(startTime) {
  // Without an entry the lists stay empty, and write puts out just its header lines.
  if (entry) build(*entry, bitrates, static_cast<uint32_t>(maxBandwidth), static_cast<uint32_t>(maxVideoWidth));
}

void MasterManifest::setRawStreamInfo(const std::vector<std::string>& codecs, uint32_t width, uint32_t height) {
  // The raw stream's variant is known by standing alone with both track ids 0; an ordinary variant
  // marks a missing track with -1. Other playlists are left as they are.
  if (variants.size() != 1 || variants.front().videoTrackId != 0 || variants.front().audioTrackId != 0) return;
  StreamInf& raw = variants.front();
  raw.codecs = codecs;
  raw.resolution = width != 0 && height != 0 ? std::to_string(width) + "x" + std::to_string(height) : "";
}

void MasterManifest::build(const resource::MediaInfoEntry& entry, const TrackBitrates& bitrates,
                           uint32_t maxBandwidth, uint32_t maxVideoWidth) {
  const auto& streams = entry.streams;
  // This branch returns before the bandwidth and width limits are looked at, so the raw variant is
  // listed whatever they are.
  if (streams.size() == 1 && streams.front().type == MediaStream::Type::MpegTs) {
    StreamInf raw;
    raw.videoTrackId = 0;
    raw.audioTrackId = 0;
    // The stored transport stream is what is sent: its rates need no muxing overhead.
    std::tie(raw.averageBandwidth, raw.bandwidth) = bitratesOf(bitrates, streams.front().id);
    variants.push_back(raw);
    return;
  }

  // Audio and subtitles are counted apart, so an "eng" audio stream and an "eng" subtitle stream
  // both keep the plain name.
  std::map<std::string, int> audioNames, subtitleNames;
  std::string subtitlesGroup;
  std::set<std::string> audioCodecs;            // fMP4: every distinct audio codec
  uint64_t audioAverage = 0, audioPeak = 0;     // fMP4: the maxima; TS: the first audio's
  // Set only for MPEG-TS, where it equals leadAudio; that is why the check of leadAudio in the
  // variant loop is enough before firstAudio is dereferenced.
  const MediaStream* firstAudio = nullptr;
  const MediaStream* leadAudio = nullptr;       // both forms: the first audio stream
  bool hasVideo = false;
  for (const auto& stream : streams) {
    if (stream.type == MediaStream::Type::Video) hasVideo = true;
    if (stream.type == MediaStream::Type::Audio && leadAudio == nullptr) leadAudio = &stream;
    if (stream.type == MediaStream::Type::Subtitles) {
      const std::string& language = resource::languageOf(stream);
      subtitlesMedia.push_back({renditionName(subtitleNames, stream, language), "SUBS", language,
                                static_cast<int32_t>(stream.id), false});
      subtitlesGroup = "SUBS";
    } else if (stream.type == MediaStream::Type::Audio) {
      const std::string& language = resource::languageOf(stream);
      Media media{renditionName(audioNames, stream, language), "AUDIO", language, static_cast<int32_t>(stream.id),
                  false};
      if (fmp4) {
        audioCodecs.insert(stream.codecsString);
        if (auto it = bitrates.find(static_cast<uint16_t>(stream.id)); it != bitrates.end()) {
          // Average and peak are raised independently, since a variant can be played with any
          // rendition of its group and must cover the costliest. Streams at (100000, 160000) and
          // (128000, 150000) give (128000, 160000).
          audioAverage = std::max(audioAverage, it->second.first);
          audioPeak = std::max(audioPeak, it->second.second);
        }
      } else if (firstAudio == nullptr) {
        firstAudio = &stream;
        media.trackId = -1;  // carried inside the variants' own segments
        std::tie(audioAverage, audioPeak) = bitratesOf(bitrates, stream.id);
      }
      audioMedia.push_back(media);
    }
  }
  // With neither video nor audio no variant is made, though subtitle renditions already gathered
  // are still written.
  if (!hasVideo) {
    if (leadAudio != nullptr) buildAudioOnly(*leadAudio, bitrates, subtitlesGroup, maxBandwidth);
    return;
  }
  // In MPEG-TS a sole audio stream already travels in the variants' segments, so a rendition would
  // offer no choice. In fMP4 it must stay: the variant's URI names no audio track.
  if (!fmp4 && audioMedia.size() == 1) audioMedia.clear();
  if (!audioMedia.empty()) audioMedia.front().isDefault = true;

  // Percent factors for container overhead. Video peaking at 2000000 with audio at 128000 is
  // announced as 2149280 in fMP4 and 2255680 in MPEG-TS.
  const uint64_t factor = fmp4 ? 101 : 106;
  for (const auto& stream : streams) {
    if (stream.type != MediaStream::Type::Video) continue;
    StreamInf variant;
    variant.codecs.push_back(stream.codecsString);
    // A video without sound (a camera without a microphone) is a variant of its own.
    if (leadAudio == nullptr) {
    } else if (fmp4) {
      variant.codecs.insert(variant.codecs.end(), audioCodecs.begin(), audioCodecs.end());
      variant.audioGroup = "AUDIO";
    } else {
      variant.codecs.push_back(firstAudio->codecsString);
      variant.audioTrackId = static_cast<int32_t>(firstAudio->id);
      // A single entry was cleared above, so fewer than two means there is no group to refer to.
      if (audioMedia.size() >= 2) variant.audioGroup = "AUDIO";
    }
    const MediaStream::VideoInfo video = resource::videoOf(stream);
    variant.resolution = std::to_string(video.width) + "x" + std::to_string(video.height);
    variant.videoTrackId = static_cast<int32_t>(stream.id);
    variant.subtitlesGroup = subtitlesGroup;
    auto [videoAverage, videoPeak] = bitratesOf(bitrates, stream.id);
    variant.bandwidth = (videoPeak + audioPeak) * factor / 100;
    variant.averageBandwidth = (videoAverage + audioAverage) * factor / 100;
    // The limit is compared with the announced rate, audio and overhead included: with a limit of
    // 2200000, a variant at 2149280 stays and one at 2255680 goes. A limit of 0 is off.
    if (maxBandwidth != 0 && variant.bandwidth > maxBandwidth) continue;
    if (maxVideoWidth != 0 && video.width > maxVideoWidth) continue;
    variants.push_back(std::move(variant));
  }
}

// Sound alone: one variant, the first audio stream's playlist; further audio streams are
// renditions beside it, the first one (the variant's own) without a URI, in both forms.
void MasterManifest::buildAudioOnly(const resource::MediaStream& audio, const TrackBitrates& bitrates,
                                    const std::string& subtitlesGroup, uint32_t maxBandwidth) {
  // build calls this only after finding an audio stream, so the list has at least one entry and
  // front() is valid.
  if (audioMedia.size() == 1) {
    audioMedia.clear();
  } else {
    // In fMP4 this entry still holds its stream id, which would be written as a URI to the
    // variant's own playlist.
    audioMedia.front().trackId = -1;
    audioMedia.front().isDefault = true;
  }
  StreamInf variant;
  variant.codecs.push_back(audio.codecsString);
  variant.audioTrackId = static_cast<int32_t>(audio.id);
  if (!audioMedia.empty()) variant.audioGroup = "AUDIO";
  variant.subtitlesGroup = subtitlesGroup;
  const uint64_t factor = fmp4 ? 101 : 106;
  // Only this stream's rates count here, not the maxima build took over all audio streams.
  auto [average, peak] = bitratesOf(bitrates, audio.id);
  variant.bandwidth = peak * factor / 100;
  variant.averageBandwidth = average * factor / 100;
  if (maxBandwidth != 0 && variant.bandwidth > maxBandwidth) return;
  variants.push_back(std::move(variant));
}

void MasterManifest::sortVariants(const int& policy) {
  if (variants.size() < 2) return;
  variants.sort([](const StreamInf& a, const StreamInf& b) { return a.bandwidth < b.bandwidth; });  // stable
  auto moveToFront = [this](size_t index) {
    variants.splice(variants.begin(), variants, std::next(variants.begin(), static_cast<long>(index)));
  };
  // The two policies differ only for an even count: bandwidths 1, 2, 3, 4 become 3, 1, 2, 4 under
  // policy 1 and 2, 1, 3, 4 under policy 2. The others stay ascending.
  if (policy == 1) moveToFront(variants.size() / 2);
  if (policy == 2) moveToFront((variants.size() - 1) / 2);
  // Reversing also turns round variants of equal bandwidth, so those end up in the opposite of
  // their stream order.
  if (policy == 3) variants.reverse();
}

void MasterManifest::writeStreamInf(const StreamInf& variant, bool withAudio, bool withSubtitles,
                                    std::ostream& out) const {
  // HLS requires BANDWIDTH on every variant, so an unknown rate needs a number, while the
  // attributes after it can be left out.
  out << "#EXT-X-STREAM-INF:BANDWIDTH=" << (variant.bandwidth != 0 ? variant.bandwidth : 512000);
  if (variant.averageBandwidth != 0) out << ",AVERAGE-BANDWIDTH=" << variant.averageBandwidth;
  if (!variant.resolution.empty()) out << ",RESOLUTION=" << variant.resolution;
  if (!variant.codecs.empty()) {
    out << ",CODECS=\"";
    for (size_t i = 0; i < variant.codecs.size(); ++i) out << (i != 0 ? "," : "") << variant.codecs[i];
    out << '"';
  }
  if (withAudio && !variant.audioGroup.empty()) out << ",AUDIO=\"" << variant.audioGroup << '"';
  if (withSubtitles && !variant.subtitlesGroup.empty()) out << ",SUBTITLES=\"" << variant.subtitlesGroup << '"';
}

void MasterManifest::writeVariantUri(const StreamInf& variant, const std::string& query, std::ostream& out) const {
  out << "tracks-";
  if (variant.videoTrackId == 0 && variant.audioTrackId == 0) {
    out << "t0";
  } else {
    // Video 1 with muxed audio 2 gives "tracks-v1a2"; in fMP4 the audio id stays -1 beside video,
    // giving "tracks-v1"; sound alone gives "tracks-a2".
    if (variant.videoTrackId >= 0) out << 'v' << variant.videoTrackId;
    if (variant.audioTrackId >= 0) out << 'a' << variant.audioTrackId;
  }
  out << "/time-" << startTime << (fmp4 ? ".fmp4" : "") << ".m3u8";
  // The request's query is passed on, so the media playlist is asked for with the same parameters.
  if (!query.empty()) out << '?' << query;
}

namespace {

void writeMediaAttributes(const MasterManifest::Media& media, std::ostream& out) {
  out << ",GROUP-ID=\"" << media.groupId << "\",NAME=\"" << media.name << '"';
  if (!media.language.empty()) out << ",LANGUAGE=\"" << media.language << '"';
  if (media.isDefault) out << ",DEFAULT=YES,AUTOSELECT=YES";
}

}  // namespace

void MasterManifest::writeAudioMedia(const Media& media, const std::string& query, std::ostream& out) const {
  out << "#EXT-X-MEDIA:TYPE=AUDIO";
  writeMediaAttributes(media, out);
  // Without a URI, players take this rendition's sound from the variant itself.
  if (media.trackId >= 0) {
    out << ",URI=\"tracks-a" << media.trackId << "/time-" << startTime << (fmp4 ? ".fmp4" : "") << ".m3u8";
    if (!query.empty()) out << '?' << query;
    out << '"';
  }
}

void MasterManifest::writeSubtitlesMedia(const Media& media, const std::string& query, std::ostream& out) const {
  out << "#EXT-X-MEDIA:TYPE=SUBTITLES";
  writeMediaAttributes(media, out);
  // Each form's own subtitle playlist: its WebVTT maps cues to that form's media time.
  out << ",URI=\"tracks-s" << media.trackId << "/time-" << startTime << (fmp4 ? ".fmp4.m3u8" : ".m3u8");
  if (!query.empty()) out << '?' << query;
  out << '"';
}

void MasterManifest::write(const std::string& query, std::ostream& out) const {
  out << "#EXTM3U\n#EXT-X-VERSION:" << (fmp4 ? 7 : 4) << "\n";
  // The filter is matched as plain text anywhere in the query. Both flags also go to
  // writeStreamInf, so that no variant names a group whose renditions were not written.
  const bool withSubtitles = !subtitlesMedia.empty() && query.find("filter=nosubs") == std::string::npos;
  const bool withAudio = !audioMedia.empty() && query.find("filter=noaudio") == std::string::npos;
  if (withSubtitles) {
    for (const auto& media : subtitlesMedia) {
      writeSubtitlesMedia(media, query, out);
      out << "\n";
    }
  }
  if (withAudio) {
    for (const auto& media : audioMedia) {
      writeAudioMedia(media, query, out);
      out << "\n";
    }
  }
  // Filters leave the variants themselves in place: with "filter=noaudio" an MPEG-TS variant still
  // names its muxed audio track in its URI.
  for (const auto& variant : variants) {
    writeStreamInf(variant, withAudio, withSubtitles, out);
    out << "\n";
    writeVariantUri(variant, query, out);
    out << "\n";
  }
}

}  // namespace edgecast::manifest
