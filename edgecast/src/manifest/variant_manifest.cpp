#include "edgecast/src/manifest/variant_manifest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "common/logger.h"
#include "edgecast/src/encrypting/aes128_encrypt.h"
#include "edgecast/src/manifest/discontinuity.h"
#include "edgecast/src/resource/sequence_map.h"
#include "transport/resource/segment_grid.h"

namespace edgecast::manifest {
namespace {

template <typename Bytes>
std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace

VariantManifest::VariantManifest(std::string resourceId, bool fmp4, bool subtitles, uint16_t trackId,
                                 const Segments& segments)
    : resourceId(std::move(resourceId)), fmp4(fmp4), subtitles(subtitles), trackId(trackId), segments(segments) {
  // The EXTINF lines show the main track's duration; keys and the window are read from the
  // playlist's track: the target covers both, and the gap entries written between them.
  double longest = 0;
  const SegmentRecord* previous = nullptr;
  // The grid that numbers the segments, in seconds (0: none numbers all of them alike).
  uint32_t grid = 0;
  bool oneGrid = true;
  std::vector<TargetNeed> needs;
  for (const auto& segment : this->segments) {
    const double own = std::max(static_cast<double>(segment->getDuration(trackOf(*segment))),
                                static_cast<double>(segment->getDuration(segment->getMainTrackId())));
    longest = std::max(longest, own);
    needs.push_back({segment->getTime(segment->getMainTrackId(), 0), resource::targetCovering(own)});
    if (segmentFault(*segment) != nullptr) continue;
    if (previous != nullptr) {
      const Gaps gaps = gapsBetween(*previous, *segment);
      if (gaps.count != 0) {
        longest = std::max(longest, static_cast<double>(gaps.length) / 10000.0);
        needs.push_back({segment->getTime(segment->getMainTrackId(), 0),
                         resource::targetCovering(static_cast<double>(gaps.length) / 10000.0)});
      }
    }
    previous = segment.get();
    const uint32_t seconds = resource::SequenceMap::gridSeconds(segment->getTime(segment->getMainTrackId(), 0),
                                                                segment->getSequence(trackOf(*segment)));
    if (seconds == 0 || (grid != 0 && seconds != grid)) oneGrid = false;
    grid = std::max(grid, seconds);
  }
  // Never 0, which players take for a broken playlist (segments of 0.08 s still need 1).
  targetDuration = std::max(1, resource::targetCovering(longest));
  // Segments an ingest cut on a grid of its target duration are announced with that target
  // at least: shorter segments (a loss, a restart, an encoder's uneven fragments) then do
  // not lower it from one window to the next, and every window of the stream, on every edge,
  // announces the same.
  const int floor = oneGrid && grid != 0 ? static_cast<int>(grid) : 1;
  targetDuration = std::max(targetDuration, floor);
  for (const TargetNeed& need : needs)
    if (need.seconds > floor) targetNeeds.push_back(need);
  findDiscontinuities();
}

std::optional<VariantManifest::SequenceSpan> VariantManifest::getSequenceSpan() const {
  // As write() lists them: from the first segment that can be listed up to the first one
  // after it that cannot.
  auto it = segments.begin();
  while (it != segments.end() && segmentFault(**it) != nullptr) ++it;
  if (it == segments.end()) return std::nullopt;
  SequenceSpan span;
  span.first = (*it)->getSequence((*it)->getMainTrackId());
  span.last = (*it)->getSequence(trackOf(**it));
  for (++it; it != segments.end() && segmentFault(**it) == nullptr; ++it) span.last = (*it)->getSequence(trackOf(**it));
  return span;
}

void VariantManifest::findDiscontinuities() {
  discontinuities = manifest::findDiscontinuities(
      segments, [this](const SegmentRecord& segment) { return trackOf(segment); },
      [](const SegmentRecord& segment) { return segmentFault(segment) == nullptr; });
}

void VariantManifest::placeDiscontinuitiesAt(const std::vector<uint64_t>& starts, uint64_t slack) {
  discontinuities.clear();
  bool first = true;
  auto next = starts.begin();
  for (const auto& segment : segments) {
    if (!segment || segmentFault(*segment) != nullptr) continue;
    const uint16_t track = trackOf(*segment);
    if (segment->hasTrack(track) == 0) continue;
    const uint64_t start = segment->getTime(track, 0);
    bool tagged = false;
    // Every break up to this segment's start (within the slack) is told before it.
    while (next != starts.end() && *next <= start + slack) {
      tagged = true;
      ++next;
    }
    if (tagged && !first) discontinuities.insert(segment->getSequence(track));
    first = false;
  }
}

WindowTimes VariantManifest::getWindowTimes() const {
  return windowTimesOf(
      segments, [this](const SegmentRecord& segment) { return trackOf(segment); },
      [](const SegmentRecord& segment) { return segmentFault(segment) == nullptr; }, discontinuities);
}

uint16_t VariantManifest::trackOf(const SegmentRecord& segment) const {
  return segment.hasTrack(trackId) ? trackId : segment.getMainTrackId();
}

uint32_t VariantManifest::keyIndexOf(uint32_t sequence) const {
  return encryptConfig ? encryptConfig->keyIndexOf(sequence) : 0;
}

bool VariantManifest::mapPerKey(int method) const {
  return fmp4 && !subtitles && method == encrypting::kMethodCbcs && encryptConfig && encryptConfig->keyRotation != 0;
}

std::map<uint32_t, uint64_t> VariantManifest::getMapCandidates(bool* fixed) const {
  std::map<uint32_t, uint64_t> candidates;
  if (fixed) *fixed = false;
  if (!mapPerKey(chooseMethod())) return candidates;
  // One grid numbers every listed segment: the periods' inits are named by it.
  uint32_t grid = 0;
  for (const auto& segment : segments) {
    if (segmentFault(*segment) != nullptr) continue;
    const uint32_t seconds = resource::SequenceMap::gridSeconds(segment->getTime(segment->getMainTrackId(), 0),
                                                                segment->getSequence(trackOf(*segment)));
    if (seconds == 0 || (grid != 0 && seconds != grid)) {
      grid = 0;
      break;
    }
    grid = seconds;
  }
  if (grid != 0) {
    for (const auto& segment : segments) {
      if (segmentFault(*segment) != nullptr) continue;
      const uint32_t index = keyIndexOf(segment->getSequence(trackOf(*segment)));
      const uint64_t first = uint64_t{index} * encryptConfig->keyRotation;
      // The last tick of the cell that the cell holds (the next begins a little before its line).
      candidates.try_emplace(index, ::resource::gridLine(first + 1, grid) - 1);
    }
    if (fixed) *fixed = true;
    return candidates;
  }
  for (const auto& segment : segments) {
    if (segmentFault(*segment) != nullptr) continue;
    candidates.try_emplace(keyIndexOf(segment->getSequence(trackOf(*segment))),
                           segment->getTime(segment->getMainTrackId(), 0));
  }
  return candidates;
}

std::set<uint32_t> VariantManifest::getKeyIndexes() const {
  std::set<uint32_t> indexes;
  if (!encryptConfig) return indexes;
  for (const auto& segment : segments) indexes.insert(keyIndexOf(segment->getSequence(trackOf(*segment))));
  return indexes;
}

const char* VariantManifest::segmentFault(const SegmentRecord& segment) {
  uint16_t main = segment.getMainTrackId();
  if (segment.hasTrack(main) == 0) return "Buggy empty segment for trackId ";
  if (segment.getDuration(main) == 0) return "Buggy segment duration for trackId ";
  if (segment.getTime(main, 0) == 0) return "Buggy segment time for trackId ";
  return nullptr;
}

int VariantManifest::chooseMethod() const {
  if (subtitles || !encryptConfig) return encrypting::kMethodNone;
  if (fmp4) {
    if (encryptConfig->allowCenc) return encrypting::kMethodCenc;
    if (encryptConfig->allowSampleAes) return encrypting::kMethodCbcs;
  }
  if (encryptConfig->allowAes128) return encrypting::kMethodAes128;
  return -1;
}

std::string VariantManifest::keyUrl(uint32_t sequence, const std::string& token, bool legacyDrm) const {
  uint32_t index = keyIndexOf(sequence);
  std::string url;
  if (auto it = aes128Keys.find(index); it != aes128Keys.end()) {
    url = legacyDrm && !it->second.fallbackKeyUrl.empty() ? it->second.fallbackKeyUrl : it->second.keyUrl;
  }
  // A key server that named no URL for players leaves the configured one.
  if (url.empty()) url = encryptConfig->makeKeyUrl(encryptConfig->decryptKeyServer, index);
  if (!token.empty()) {
    url += url.find('?') != std::string::npos ? "&token=" : "?token=";
    url += encrypting::encodeQueryValue(token);  // as received: a%2Fb stays a%2Fb
  }
  return url;
}

void VariantManifest::writeAES128Key(uint32_t sequence, const std::string& token, bool legacyDrm,
                                     std::ostream& out) const {
  out << "#EXT-X-KEY:METHOD=AES-128,IV=0x" << hex(encrypting::makeSequenceIV(sequence)) << ",URI=\""
      << keyUrl(sequence, token, legacyDrm) << "\",KEYFORMAT=\"identity\"\n";
}

void VariantManifest::writeSampleAESKey(uint32_t sequence, const std::string& token, bool legacyDrm,
                                        std::ostream& out) const {
  out << "#EXT-X-KEY:METHOD=SAMPLE-AES,IV=0x" << hex(encrypting::getSampleAESIV(*encryptConfig, trackId))
      << ",URI=\"" << keyUrl(sequence, token, legacyDrm) << "\",KEYFORMAT=\"identity\"\n";
}

void VariantManifest::writeSampleAESCtrKeys(const std::string& trackName, std::ostream& out) const {
  if (!cencKeys || cencKeys->empty()) {
    LOG_ERROR << "No keys for resource " << resourceId;
    return;
  }
  auto track = cencKeys->find(trackName);
  if (track == cencKeys->end()) {
    LOG_ERROR << "No keys for " << trackName << " for resource " << resourceId;
    return;
  }
  const std::string kid = hex(cencKeys->begin()->second.kid);
  for (const auto& pssh : track->second.pssh) {
    out << "#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"data:text/plain;base64," << pssh.box << "\",KEYID=0x" << kid
        << ",KEYFORMAT=\"urn:uuid:" << pssh.systemId << "\",KEYFORMATVERSION=\"1\"\n";
  }
}

void VariantManifest::write(const std::string& query, const std::string& token, bool legacyDrm,
                            std::ostream& out) const {
  const int method = chooseMethod();
  out << "#EXTM3U\n#EXT-X-VERSION:";
  if (fmp4) {
    out << "7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  } else {
    // KEYFORMAT needs protocol version 5.
    out << (method == encrypting::kMethodAes128 ? "5\n" : "4\n");
  }
  out << "#EXT-X-TARGETDURATION:" << targetDuration << "\n";
  if (segments.empty()) return;

  // Segments that cannot be listed are left out at the start (the window then starts at the
  // first good one, whose own sequence is written) and from the first bad one after it to
  // the end: leaving out one in the middle would shift every later implied sequence number.
  auto first = segments.begin();
  auto logSkip = [this](const SegmentRecord& segment, const char* fault) {
    LOG_ERROR << fault << trackId << "/" << segment.getMainTrackId() << " for resource: " << resourceId
              << ". Skipping";
  };
  while (first != segments.end()) {
    const char* fault = segmentFault(**first);
    if (fault == nullptr) break;
    logSkip(**first, fault);
    ++first;
  }
  const SegmentRecord& head = first != segments.end() ? **first : *segments.front();
  out << "#EXT-X-MEDIA-SEQUENCE:" << head.getSequence(head.getMainTrackId()) << "\n";
  if (discontinuitySequence != 0) out << "#EXT-X-DISCONTINUITY-SEQUENCE:" << discontinuitySequence << "\n";
  std::string date = formatUtcTime(head.getTime(head.getMainTrackId(), 0));
  if (!date.empty()) out << "#EXT-X-PROGRAM-DATE-TIME:" << date << "\n";

  if (method < 0) {
    LOG_ERROR << "Incorrect encryption for resource " << resourceId;
    return;
  }
  const std::string word = encrypting::getMethodName(method);
  const bool keyLines = !subtitles && encryptConfig && method != encrypting::kMethodNone;

  std::string lastMap;
  // With SAMPLE-AES and key rotation each key period gets an init of its own, whose key id
  // names that period's key: a run of segments under one init and one key shares a line.
  const bool mapPerKey = this->mapPerKey(method);
  std::string lastRun;
  bool keyWritten = false;
  const SegmentRecord* previous = nullptr;
  for (auto it = first; it != segments.end(); ++it) {
    const SegmentRecord& segment = **it;
    if (const char* fault = segmentFault(segment)) {
      logSkip(segment, fault);
      if (size_t rest = std::distance(it, segments.end()) - 1) {
        LOG_ERROR << "Leaving out the " << rest << " segments after it for resource: " << resourceId;
      }
      break;
    }
    if (previous != nullptr) writeGaps(*previous, segment, word, query, out);
    previous = &segment;
    if (discontinuities.count(segment.getSequence(trackOf(segment))) != 0) {
      out << "#EXT-X-DISCONTINUITY\n";
      // The segments after a break carry their own date: counted on from the playlist's
      // first one it would be early by the time the break left out (a storage restart's hole).
      const std::string at = formatUtcTime(segment.getTime(segment.getMainTrackId(), 0));
      if (!at.empty()) out << "#EXT-X-PROGRAM-DATE-TIME:" << at << "\n";
    }
    if (fmp4 && !subtitles) {
      std::string map = segment.getMapLine(word, query);
      if (mapPerKey) {
        const uint32_t keyIndex = keyIndexOf(segment.getSequence(trackOf(segment)));
        std::string run = map + std::to_string(keyIndex);
        if (run == lastRun) {
          map = lastMap;
        } else {
          auto named = mapTimes.find(keyIndex);
          map = named != mapTimes.end() ? SegmentRecord::mapLineAt(named->second, word, query)
                                        : segment.getMapLineHere(word, query);
        }
        lastRun = std::move(run);
      }
      if (map != lastMap) {
        // An AES-128 key line applies to a following init too, but inits are served clear.
        if (keyWritten && method == encrypting::kMethodAes128) out << "#EXT-X-KEY:METHOD=NONE\n";
        out << map;
        lastMap = std::move(map);
      }
    }
    if (keyLines) {
      uint32_t sequence = segment.getSequence(trackOf(segment));
      if (method == encrypting::kMethodAes128) writeAES128Key(sequence, token, legacyDrm, out);
      if (method == encrypting::kMethodCenc) writeSampleAESCtrKeys("AUDIO", out);
      if (method == encrypting::kMethodCbcs) writeSampleAESKey(sequence, token, legacyDrm, out);
      keyWritten = true;
    }
    segment.writeExtInf(fmp4, subtitles, word, query, out);
  }
}

VariantManifest::Gaps VariantManifest::gapsBetween(const SegmentRecord& before, const SegmentRecord& after) const {
  const uint32_t from = before.getSequence(trackOf(before));
  const uint32_t to = after.getSequence(trackOf(after));
  if (to <= from + 1 || to - from - 1 > kMaxGapEntries) return {};
  const uint32_t missing = to - from - 1;
  const uint16_t main = before.getMainTrackId();
  const uint64_t end = before.getTime(main, 0) + before.getDurationTicks(main);
  const uint64_t next = after.getTime(after.getMainTrackId(), 0);
  return Gaps{missing, next > end ? (next - end) / missing : 0};
}

void VariantManifest::writeGaps(const SegmentRecord& before, const SegmentRecord& after, const std::string& method,
                                const std::string& query, std::ostream& out) const {
  const Gaps gaps = gapsBetween(before, after);
  if (gaps.count == 0) return;
  const uint16_t main = before.getMainTrackId();
  const uint64_t end = before.getTime(main, 0) + before.getDurationTicks(main);
  // Each as long as its share of the hole (the target duration covers it), so that a player
  // that counts the entries' lengths finds the segment after the hole where it starts; the
  // hundredths shown are counted from the hole's start, so that they add up to it too.
  const uint64_t hole = gaps.length * gaps.count;
  auto hundredths = [&](uint64_t i) { return (hole * i / gaps.count + 50) / 100; };
  for (uint32_t i = 0; i < gaps.count; ++i) {
    const uint64_t shown = hundredths(i + 1) - hundredths(i);
    char duration[64];
    std::snprintf(duration, sizeof(duration), "%llu.%02llu", static_cast<unsigned long long>(shown / 100),
                  static_cast<unsigned long long>(shown % 100));
    out << "#EXT-X-GAP\n#EXTINF:" << duration << ",\n"
        << SegmentRecord::segmentNameAt(end + i * gaps.length, fmp4, subtitles, method);
    if (!query.empty()) out << '?' << query;
    out << '\n';
  }
}

std::shared_ptr<const std::string> VariantManifest::plainText() const {
  std::call_once(plainWritten, [this] {
    std::ostringstream out;
    write({}, {}, false, out);
    plain = std::make_shared<const std::string>(std::move(out).str());
  });
  return plain;
}

}  // namespace edgecast::manifest
