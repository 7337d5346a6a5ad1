#include "edgecast/src/manifest/mpegdash_manifest.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/logger.h"
#include "edgecast/src/manifest/discontinuity.h"
#include "transport/resource/time_units.h"

namespace edgecast::manifest {

namespace {

// The update period never exceeds this many seconds and never falls below kMinUpdatePeriod.
constexpr uint32_t kMaxUpdatePeriod = 24;
constexpr uint32_t kMinUpdatePeriod = 2;
using ::resource::kTicksPerSecond;
// How far behind the live edge players are asked to play; a window listing less than twice
// that asks for half its length, so that the point lies among the listed segments.
constexpr uint64_t kSuggestedDelaySeconds = 30;

// Selectors of SegmentRecord::getTime: video segments are placed by their sync time, audio
// segments by their fragment time.
constexpr uint8_t kSyncTime = 0;
constexpr uint8_t kFragmentTime = 1;
// A Representation's bandwidth is required and players choose by it: where the stored
// segments tell no rate, these stand for one (as the master playlist's 512000).
constexpr uint64_t kUnknownVideoBandwidth = 512000;
constexpr uint64_t kUnknownAudioBandwidth = 128000;

std::string formatKid(const std::array<uint8_t, 16>& kid) {
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", kid[0], kid[1], kid[2],
                kid[3], kid[4], kid[5], kid[6], kid[7], kid[8], kid[9], kid[10], kid[11], kid[12], kid[13], kid[14],
                kid[15]);
  return text;
}

// Fills the fields every representation has from the stream and the records that hold it.
void fill(MpegDashManifest::AudioRepresentation& representation, const resource::MediaStream& stream,
          const TrackBitrates& trackBitrates, const std::string& method, uint8_t timeSelector,
          const MpegDashManifest::Segments& segments) {
  representation.trackId = static_cast<uint32_t>(stream.id);
  representation.codecs = stream.codecsString;
  const auto track = static_cast<uint16_t>(stream.id);
  if (auto bitrate = trackBitrates.find(track); bitrate != trackBitrates.end())
    representation.bandwidth = bitrate->second.second * 101 / 100;
  bool first = true;
  for (const auto& segment : segments) {
    // A record without the track (usual at the live edge, where tracks arrive one after
    // another) has nothing to place on this track's timeline.
    if (!segment || segment->hasTrack(track) == 0) continue;
    if (first) {
      representation.startNumber = segment->getSequence(track);
      representation.initName = segment->getInitName(track, method);
      first = false;
    }
    const uint64_t duration = segment->getDurationTicks(track);
    if (duration == 0) continue;
    representation.timeline[segment->getTime(track, timeSelector)] = duration;
    const auto seconds = static_cast<uint32_t>(duration / kTicksPerSecond);
    if (seconds > representation.maxSegmentSeconds) representation.maxSegmentSeconds = seconds;
  }
}

// A duration in 1/10000 s as xs:duration seconds with milliseconds: "PT12.345S".
std::string formatSeconds(uint64_t ticks) {
  char text[48];
  std::snprintf(text, sizeof(text), "PT%llu.%03lluS", static_cast<unsigned long long>(ticks / kTicksPerSecond),
                static_cast<unsigned long long>(::resource::millisecondsOfSecond(ticks)));
  return text;
}

}  // namespace

std::string escapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

MpegDashManifest::MpegDashManifest(uint64_t availabilityStart,
                                   const std::shared_ptr<const resource::MediaInfoEntry>& mediaInfo,
                                   const TrackBitrates& trackBitrates, uint32_t maxBandwidth, uint32_t maxVideoWidth,
                                   bool cenc, const Segments& segments)
    : availabilityStart(availabilityStart) {
  if (mediaInfo) build(*mediaInfo, trackBitrates, maxBandwidth, maxVideoWidth, cenc, segments);
}

void MpegDashManifest::build(const resource::MediaInfoEntry& mediaInfo, const TrackBitrates& trackBitrates,
                             uint32_t maxBandwidth, uint32_t maxVideoWidth, bool cenc, const Segments& segments) {
  const std::string method = cenc ? "cenc" : "";
  discontinuities = findDiscontinuities(
      segments, [](const SegmentRecord& segment) { return segment.getMainTrackId(); },
      [](const SegmentRecord& segment) { return segment.getDurationTicks(segment.getMainTrackId()) != 0; });
  listedTicks = listedDuration(segments);
  for (const auto& segment : segments) {
    if (!segment) continue;
    for (uint16_t track : segment->getTrackIds())
      longestSegmentSeconds = std::max(longestSegmentSeconds, static_cast<double>(segment->getDuration(track)));
    const uint16_t main = segment->getMainTrackId();
    if (segment->getDurationTicks(main) == 0) continue;
    const uint32_t sequence = segment->getSequence(main);
    if (!sequenceSpan) {
      sequenceSpan = SequenceSpan{sequence, sequence};
      oldestStart = segment->getTime(main, kSyncTime);
    }
    sequenceSpan->last = sequence;
    newestStart = segment->getTime(main, kSyncTime);
  }
  // The records of each Period, split where the media does not continue.
  std::vector<Segments> groups(1);
  for (const auto& segment : segments) {
    if (segment && !groups.back().empty() &&
        discontinuities.count(segment->getSequence(segment->getMainTrackId())) != 0)
      groups.emplace_back();
    groups.back().push_back(segment);
  }
  for (const auto& group : groups) {
    Period period;
    for (const auto& segment : group) {
      if (segment && segment->hasTrack(segment->getMainTrackId()) != 0) {
        period.start = segment->getTime(segment->getMainTrackId(), kSyncTime);
        period.sequence = segment->getSequence(segment->getMainTrackId());
        break;
      }
    }
    for (const auto& stream : mediaInfo.streams) {
      if (stream.type != resource::MediaStream::Type::Video) continue;
      VideoRepresentation representation;
      fill(representation, stream, trackBitrates, method, kSyncTime, group);
      const resource::MediaStream::VideoInfo video = resource::videoOf(stream);
      representation.width = video.width;
      representation.height = video.height;
      if (maxBandwidth != 0 && representation.bandwidth > maxBandwidth) continue;
      if (maxVideoWidth != 0 && representation.width > maxVideoWidth) continue;
      period.video[representation.trackId] = std::move(representation);
    }
    for (const auto& stream : mediaInfo.streams) {
      if (stream.type != resource::MediaStream::Type::Audio) continue;
      AudioRepresentation representation;
      fill(representation, stream, trackBitrates, method, kFragmentTime, group);
      period.audio[representation.trackId] = std::move(representation);
    }
    periods.push_back(std::move(period));
  }
}

const std::map<uint32_t, MpegDashManifest::VideoRepresentation>& MpegDashManifest::getVideoRepresentations() const {
  static const std::map<uint32_t, VideoRepresentation> none;
  return periods.empty() ? none : periods.front().video;
}

const std::map<uint32_t, MpegDashManifest::AudioRepresentation>& MpegDashManifest::getAudioRepresentations() const {
  static const std::map<uint32_t, AudioRepresentation> none;
  return periods.empty() ? none : periods.front().audio;
}

uint64_t MpegDashManifest::listedDuration(const Segments& segments) {
  uint64_t ticks = 0;
  for (const auto& segment : segments)
    if (segment) ticks += segment->getDurationTicks(segment->getMainTrackId());
  return ticks;
}

uint32_t MpegDashManifest::recordsToFetch(uint32_t segmentCount) {
  // Half-second segments are the shortest a live source is expected to cut.
  constexpr uint32_t kHalfSeconds = static_cast<uint32_t>(2 * ::resource::timeToSeconds(kMinWindowTicks));
  return std::max(segmentCount, kHalfSeconds);
}

void MpegDashManifest::fitWindow(Segments& segments, uint32_t segmentCount) {
  uint64_t ticks = listedDuration(segments);
  while (segments.size() > segmentCount) {
    const auto& oldest = segments.front();
    const uint64_t dropped = oldest ? oldest->getDurationTicks(oldest->getMainTrackId()) : 0;
    if (ticks - dropped < kMinWindowTicks) break;
    ticks -= dropped;
    segments.pop_front();
  }
}

WindowTimes MpegDashManifest::getWindowTimes(const Segments& segments) const {
  return windowTimesOf(
      segments, [](const SegmentRecord& segment) { return segment.getMainTrackId(); },
      [](const SegmentRecord& segment) { return segment.getDurationTicks(segment.getMainTrackId()) != 0; },
      discontinuities);
}

void MpegDashManifest::setDiscontinuitySequence(uint32_t sequence, uint64_t firstPeriodStart) {
  discontinuitySequence = sequence;
  if (!periods.empty() && firstPeriodStart != 0 && firstPeriodStart < periods.front().start)
    periods.front().start = firstPeriodStart;
}

uint32_t MpegDashManifest::getSuggestedPresentationDelay() const {
  const uint64_t ticks = usualTicks && *usualTicks != 0 ? std::min(*usualTicks, listedTicks) : listedTicks;
  if (ticks == 0 || ticks / 2 >= kSuggestedDelaySeconds * kTicksPerSecond) return kSuggestedDelaySeconds;
  return std::max<uint32_t>(1, static_cast<uint32_t>(ticks / 2 / kTicksPerSecond));
}

uint64_t MpegDashManifest::getTimeShiftBufferDepth() const { return listedTicks; }

uint32_t MpegDashManifest::getMinUpdatePeriod() const {
  uint32_t period = kMaxUpdatePeriod;
  for (const auto& [id, representation] : getVideoRepresentations())
    if (representation.maxSegmentSeconds < period) period = representation.maxSegmentSeconds;
  for (const auto& [id, representation] : getAudioRepresentations())
    if (representation.maxSegmentSeconds < period) period = representation.maxSegmentSeconds;
  return period <= kMinUpdatePeriod ? kMinUpdatePeriod : period;
}

void MpegDashManifest::write(std::ostream& out) const {
  write(out, static_cast<uint64_t>(std::time(nullptr)) * kTicksPerSecond);
}

void MpegDashManifest::write(std::ostream& out, uint64_t publishTime) const {
  // Players that sniff the document (GStreamer's type finder) look for the MPD start tag's
  // end within the first 512 bytes: the tag holds only what players read, no schema location.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n"
         "     xmlns:cenc=\"urn:mpeg:cenc:2013\"\n"
         "     type=\"dynamic\"\n"
         "     minimumUpdatePeriod=\"PT"
      << getMinUpdatePeriod()
      << "S\"\n"
         "     publishTime=\""
      << formatUtcTime(publishTime)
      << "\"\n"
         "     availabilityStartTime=\""
      << formatUtcTime(availabilityStart)
      << "\"\n"
         "     minBufferTime=\"PT2S\"\n"
         "     suggestedPresentationDelay=\"PT"
      << getSuggestedPresentationDelay()
      << "S\"\n"
         "     timeShiftBufferDepth=\""
      << formatSeconds(getTimeShiftBufferDepth())
      << "\"\n"
         "     profiles=\"urn:mpeg:dash:profile:isoff-live:2011\">\n";
  if (periods.empty()) writePeriod(Period{}, 1, true, out);
  for (size_t i = 0; i < periods.size(); ++i)
    writePeriod(periods[i], discontinuitySequence + static_cast<uint32_t>(i) + 1, i == 0, out);
  out << "</MPD>\n";
}

void MpegDashManifest::writePeriod(const Period& period, uint32_t id, bool first, std::ostream& out) const {
  // The Period of a stream that never broke starts at 0, and its segment times are its
  // presentation times. A Period after a discontinuity starts at its first segment's time
  // and says so with its presentation time offset: the presentation times stay the same
  // while the media's own timestamps may start over.
  const bool fromZero = first && id == 1;
  const uint64_t offset = fromZero ? 0 : period.start;
  if (fromZero) {
    out << "  <Period start=\"PT0S\" id=\"1\">\n";
  } else {
    out << "  <Period start=\"" << formatSeconds(offset) << "\" id=\"" << id << "\">\n";
  }
  const std::string suffix = cencKeys ? ".cenc" : "";
  // An AdaptationSet needs at least one Representation: with no video track left (an
  // audio-only resource, or every video over the limits) the video set is left out.
  if (!period.video.empty()) {
    out << "    <AdaptationSet mimeType=\"video/mp4\" contentType=\"video\" segmentAlignment=\"true\"\n"
           "startWithSAP=\"1\" subsegmentAlignment=\"true\" subsegmentStartsWithSAP=\"1\">\n";
    if (cencKeys) writeContentProtection(*cencKeys, "AUDIO", out);
    for (const auto& [id, representation] : period.video) {
      out << "      <Representation id=\"tracks-v" << id << "\" width=\"" << representation.width << "\" height=\""
          << representation.height << "\" bandwidth=\""
          << (representation.bandwidth != 0 ? representation.bandwidth : kUnknownVideoBandwidth) << "\" codecs=\""
          << escapeXml(representation.codecs) << "\" >\n";
      writeSegmentTemplate(representation, "v", suffix, offset, out);
      out << "      </Representation>\n";
    }
    out << "    </AdaptationSet>\n";
  }
  for (const auto& [id, representation] : period.audio) {
    out << "    <AdaptationSet  mimeType=\"audio/mp4\" contentType=\"audio\" segmentAlignment=\"false\">\n";
    if (cencKeys) writeContentProtection(*cencKeys, "AUDIO", out);
    out << "      <Representation id=\"tracks-a" << id << "\" bandwidth=\""
        << (representation.bandwidth != 0 ? representation.bandwidth : kUnknownAudioBandwidth)
        << "\" codecs=\"" << escapeXml(representation.codecs) << "\" >\n"
        << "        <AudioChannelConfiguration "
           "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" "
           "value=\"2\"></AudioChannelConfiguration>\n";
    writeSegmentTemplate(representation, "a", suffix, offset, out);
    out << "      </Representation>\n"
           "    </AdaptationSet>\n";
  }
  out << "\n  </Period>\n";
}

std::vector<std::string> MpegDashManifest::listedSegments() const {
  const std::string suffix = cencKeys ? ".cenc" : "";
  std::vector<std::pair<uint64_t, std::string>> listed;  // (time, path)
  auto add = [&](const AudioRepresentation& representation, const char* kind) {
    const std::string dir = std::string("tracks-") + kind + std::to_string(representation.trackId) + "/";
    for (const auto& [t, d] : representation.timeline)
      listed.emplace_back(t, dir + "time-" + std::to_string(t) + suffix + ".mp4");
  };
  for (const Period& period : periods) {
    for (const auto& [id, representation] : period.video) add(representation, "v");
    for (const auto& [id, representation] : period.audio) add(representation, "a");
  }
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> paths;
  paths.reserve(listed.size());
  for (auto& [t, path] : listed) paths.push_back(std::move(path));
  return paths;
}

void MpegDashManifest::writeSegmentTemplate(const AudioRepresentation& representation, const char* kind,
                                            const std::string& suffix, uint64_t presentationTimeOffset,
                                            std::ostream& out) const {
  if (representation.timeline.empty()) return;
  const std::string dir = std::string("tracks-") + kind + std::to_string(representation.trackId) + "/";
  // Segments are named by time, so no segment number is needed; ffmpeg's DASH demuxer
  // reads a start number other than 0 as an index into the timeline and then asks for
  // segments past its end, so 0 is written.
  out << "        <SegmentTemplate timescale=\"10000\" presentationTimeOffset=\"" << presentationTimeOffset
      << "\" startNumber=\"0\" initialization=\""
      << dir << escapeXml(representation.initName)
      << "\" media=\"" << dir << "time-$Time$" << suffix << ".mp4\" ><SegmentTimeline>\n";
  for (const auto& [t, d] : representation.timeline) out << "          <S t=\"" << t << "\" d=\"" << d << "\"/>\n";
  out << "        </SegmentTimeline></SegmentTemplate>\n";
}

void MpegDashManifest::writeContentProtection(const DrmKeys& keys, const std::string& trackName,
                                              std::ostream& out) const {
  if (keys.empty()) {
    LOG_ERROR << "No keys";
    return;
  }
  out << "      <ContentProtection value=\"cenc\" schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" "
         "cenc:default_KID=\""
      << formatKid(keys.begin()->second.kid) << "\"/>\n";
  auto track = keys.find(trackName);
  if (track == keys.end()) {
    LOG_ERROR << "No keys for " << trackName;
    return;
  }
  for (const auto& pssh : track->second.pssh) {
    out << "      <ContentProtection schemeIdUri=\"urn:uuid:" << escapeXml(pssh.systemId) << "\">\n"
        << "        <cenc:pssh>" << escapeXml(pssh.box) << "</cenc:pssh>\n"
        << "      </ContentProtection>\n";
  }
}

}  // namespace edgecast::manifest
