/*
 * Provides the lookups, the stream classification and the text output for a media description.
 * Programs and streams are tied by PID only: a program lists PIDs, and a stream carries one as its
 * id, so a stream can belong to several programs or to none. The find methods return null for an
 * unknown id, while the get methods build on them and throw. The describe functions nest, from the
 * whole medium down to descriptor tags, and change nothing.
 */
#include "feedtap/src/mpegts/media_description.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "feedtap/src/datastream/vexa_media_exception.h"

namespace feedtap::mpegts {

namespace {

// The value is the index into the table, so a table's order has to match the numbers of its
// constants. N comes from the array itself, which keeps the range check right when a name is
// added. With four names, -1 gives "unknown", while -2 and 4 give the outside text.
template <size_t N>
std::string nameOf(const char* const (&names)[N], int32_t value, const char* outside) {
  if (value == -1) return "unknown";
  if (value < 0 || static_cast<size_t>(value) >= N) return outside;
  return names[value];
}

// Takes exactly four characters plus the closing zero, and being constexpr it can serve as a case
// label. The step through uint8_t keeps a character above 0x7F from spreading its sign over the
// higher bytes. "AC-3" gives 0x41432D33.
constexpr uint32_t fourCc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

}  // namespace

bool StreamDescription::operator==(const StreamDescription& o) const {
  return kind == o.kind && id == o.id && bitrate == o.bitrate && timebaseNum == o.timebaseNum &&
         timebaseDen == o.timebaseDen && language == o.language && descriptors == o.descriptors &&
         videoCodec == o.videoCodec && chromaFormat == o.chromaFormat && width == o.width &&
         height == o.height && scan == o.scan && frameRate == o.frameRate && sarNum == o.sarNum &&
         sarDen == o.sarDen && darNum == o.darNum && darDen == o.darDen &&
         audioCodec == o.audioCodec && sampleRate == o.sampleRate && channels == o.channels;
}

StreamDescription* MediaDescription::findStream(int32_t id) {
  for (auto& s : streams) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The cast only reaches the shared lookup, which reads and changes nothing; the result is const
// again.
const StreamDescription* MediaDescription::findStream(int32_t id) const {
  return const_cast<MediaDescription*>(this)->findStream(id);
}

StreamDescription& MediaDescription::getStream(int32_t id) {
  if (auto* s = findStream(id)) return *s;
  throw datastream::VexaMediaUnexistingStreamException("Unexisting stream: %d", id);
}

const StreamDescription& MediaDescription::getStream(int32_t id) const {
  return const_cast<MediaDescription*>(this)->getStream(id);
}

// Compares by value and not by address, so a copy of a stream finds its original. Among equal
// streams the first index is returned. A copy whose compared fields have changed since is not
// found and raises the exception.
size_t MediaDescription::getStreamIndex(const StreamDescription& stream) const {
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i] == stream) return i;
  }
  throw datastream::VexaMediaUnexistingStreamException("Unexisting stream: %s", describeStream(stream).c_str());
}

ProgramDescription* MediaDescription::findProgram(int32_t id) {
  for (auto& p : programs) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

ProgramDescription& MediaDescription::getProgram(int32_t id) {
  if (auto* p = findProgram(id)) return *p;
  throw datastream::VexaMediaUnexistingProgramException("Unexisting program: %d", id);
}

const ProgramDescription& MediaDescription::getProgram(int32_t id) const {
  return const_cast<MediaDescription*>(this)->getProgram(id);
}

// Keeps the order of the program's list and skips PIDs that have no stream, so the result can be
// shorter than the list. The pointers lead into the description and hold only while those entries
// stay in place.
std::vector<const StreamDescription*> MediaDescription::getProgramStreams(
    const ProgramDescription& program) const {
  std::vector<const StreamDescription*> result;
  for (uint32_t pid : program.streams) {
    if (const auto* s = findStream(static_cast<int32_t>(pid))) result.push_back(s);
  }
  return result;
}

// The program to leave out is recognised by its address, so a copy of it would still count. With
// null, no program is left out.
bool MediaDescription::isStreamListed(uint32_t pid, const ProgramDescription* except) const {
  for (const auto& p : programs) {
    if (&p == except) continue;
    if (std::find(p.streams.begin(), p.streams.end(), pid) != p.streams.end()) return true;
  }
  return false;
}

// Each PID is erased only if no program other than the owner lists it. If programs 1 and 2 both
// list 256, erasing for owner 1 keeps that stream. The programs' own lists are not touched; the
// caller has to update them. The result is true when at least one stream went, and unknown PIDs
// are passed over.
bool MediaDescription::eraseStreams(const std::vector<uint32_t>& pids,
                                    const ProgramDescription* owner) {
  bool erased = false;
  for (uint32_t pid : pids) {
    if (isStreamListed(pid, owner)) continue;
    auto it = std::find_if(streams.begin(), streams.end(),
                           [pid](const StreamDescription& s) { return s.id == static_cast<int32_t>(pid); });
    if (it != streams.end()) {
      streams.erase(it);
      erased = true;
    }
  }
  return erased;
}

// The stream type decides alone, except for 0x06, where the hint decides. A type or hint without a
// case leaves the stream as it was, so an earlier classification of the same stream survives.
// Codec fields of another kind are not reset either; readers have to look at the kind first, as
// describeStream does.
void classifyStream(StreamDescription& s, uint8_t streamType, uint32_t hint) {
  switch (streamType) {
    case 0x01:
    case 0x02:
      s.kind = KindVideo;
      s.videoCodec = VideoMPEG2;
      return;
    case 0x03:
    case 0x04:
      s.kind = KindAudio;
      s.audioCodec = AudioMP3;
      return;
    case 0x0F:
      s.kind = KindAudio;
      s.audioCodec = AudioAAC;
      return;
    case 0x10:
      s.kind = KindVideo;
      s.videoCodec = VideoMPEG4;
      return;
    case 0x1B:
      s.kind = KindVideo;
      s.videoCodec = VideoH264;
      return;
    case 0x24:
      s.kind = KindVideo;
      s.videoCodec = VideoH265;
      return;
    case 0x81:
      s.kind = KindAudio;
      s.audioCodec = AudioAC3;
      return;
    case 0x82:
      s.kind = KindSubtitle;
      s.subtitleCodec = SubtitleDvbTeletext;
      return;
    case 0x83:
      // Only the kind is known from this type; the codec keeps its former value.
      s.kind = KindAudio;
      return;
    case 0x84:
    case 0x87:
      s.kind = KindAudio;
      s.audioCodec = AudioEAC3;
      return;
    // Type 0x06 stands for private data and names no codec, so the descriptors have to tell.
    case 0x06:
      break;
    default:
      return;
  }
  // Two ranges share this value: descriptor tags, which fit in one byte, and four-letter
  // registration codes, which are far larger. AC-3, for example, is reached through tag 0x6A or
  // through the code "AC-3".
  switch (hint) {
    case 0x56:
      s.kind = KindSubtitle;
      s.subtitleCodec = SubtitleDvbTeletext;
      return;
    case 0x59:
      s.kind = KindSubtitle;
      s.subtitleCodec = SubtitleDvbSubtitle;
      return;
    case 0x6A:
    case fourCc("AC-3"):
      s.kind = KindAudio;
      s.audioCodec = AudioAC3;
      return;
    case 0x7A:
      s.kind = KindAudio;
      s.audioCodec = AudioEAC3;
      return;
    case 0x7B:
    case fourCc("DTS1"):
    case fourCc("DTS2"):
    case fourCc("DTS3"):
      s.kind = KindAudio;
      s.audioCodec = AudioDTS;
      return;
    case fourCc("HEVC"):
      s.kind = KindVideo;
      s.videoCodec = VideoH265;
      return;
    case fourCc("VC-1"):
      s.kind = KindVideo;
      s.videoCodec = VideoVC1;
      return;
    case fourCc("drac"):
      s.kind = KindVideo;
      s.videoCodec = VideoDIRAC;
      return;
    default:
      return;
  }
}

std::string streamKindName(int32_t kind) {
  static const char* const names[] = {"video", "audio", "subtitle", "data"};
  return nameOf(names, kind, "NODESC");
}

std::string videoCodecName(int32_t codec) {
  static const char* const names[] = {"MPEG1", "MPEG2", "MPEG4", "H264", "H265", "DIRAC",
                                      "VC1",   "Motion JPEG", "VP8", "VP9", "AV1"};
  return nameOf(names, codec, "NODESC");
}

std::string chromaFormatName(int32_t format) {
  static const char* const names[] = {"yuv420", "yuv422", "yuv444"};
  return nameOf(names, format, "NODESC");
}

std::string audioCodecName(int32_t codec) {
  static const char* const names[] = {"MP2", "MP3", "AAC", "AC3", "EAC3", "DTS"};
  return nameOf(names, codec, "NODESC");
}

std::string audioLayoutName(int32_t layout) {
  static const char* const names[] = {"mono",      "stereo",    "dual mono", "3ch",
                                      "3ch",       "4ch var 1", "4ch var 2", "5ch var 1",
                                      "5ch var 2", "5.1",       "7"};
  return nameOf(names, layout, "NOLAYOUT");
}

std::string subtitleCodecName(int32_t codec) {
  static const char* const names[] = {"DVB Teletext", "DVB Subtitle", "WebVTT"};
  return nameOf(names, codec, "NODESC");
}

// Two digits are enough for a tag below 256, larger ones get eight: 10 is written 0x0a and 0x1234
// is written 0x00001234. The longest text takes 10 characters plus the closing zero, which fits
// the buffer. An empty list gives an empty string.
std::string describeDescriptorTags(const std::vector<DescriptorRecord>& descriptors) {
  std::string out;
  char text[16];
  for (size_t i = 0; i < descriptors.size(); ++i) {
    const auto tag = static_cast<unsigned>(descriptors[i].tag);
    std::snprintf(text, sizeof(text), tag < 256 ? "0x%02x" : "0x%08x", tag);
    if (i > 0) out += ",";
    out += text;
  }
  return out;
}

std::string describeProgram(const ProgramDescription& p) {
  std::ostringstream out;
  out << "ID: " << p.id;
  if (!p.name.empty()) out << ", name: " << p.name;
  if (!p.provider.empty()) out << ", provider: " << p.provider;
  out << ", PCR pid: " << p.pcrPid << ", PMT pid: " << p.pmtPid;
  if (!p.descriptors.empty()) out << ", descs: [" << describeDescriptorTags(p.descriptors) << "]";
  return out.str();
}

std::string describeStream(const StreamDescription& s) {
  std::ostringstream out;
  out << "[" << streamKindName(s.kind) << "] id: " << s.id << ", bitrate: " << s.bitrate;
  if (!s.language.empty()) out << ", language: " << s.language;
  // Only the fields of the stream's own kind are printed, since the others may hold leftovers or
  // defaults. A kind without a case still gets the common parts before and after.
  switch (s.kind) {
    case KindSubtitle:
      out << ", codec: " << subtitleCodecName(s.subtitleCodec);
      break;
    case KindAudio:
      out << ", codec: " << audioCodecName(s.audioCodec) << ", channels: " << s.channels << "["
          << audioLayoutName(s.layout) << "]" << ", sample rate: " << s.sampleRate;
      break;
    case KindVideo:
      out << ", codec: " << videoCodecName(s.videoCodec) << ", SAR: " << s.sarNum << ":"
          << s.sarDen << ", DAR: " << s.darNum << ":" << s.darDen << ", " << s.width << "x"
          << s.height << ", " << s.frameRate << "fps";
      // A scan value other than -1, 0 or 1 adds no text.
      if (s.scan == -1) out << ", unknown(p/i)";
      else if (s.scan == 1) out << ", progressive";
      else if (s.scan == 0) out << ", interlaced";
      out << ", " << chromaFormatName(s.chromaFormat);
      break;
    default:
      break;
  }
  out << ", timebase: " << s.timebaseNum << "/" << s.timebaseDen;
  if (!s.descriptors.empty()) out << ", descs: [" << describeDescriptorTags(s.descriptors) << "]";
  return out.str();
}

std::string describeMedia(const MediaDescription& m) {
  std::ostringstream out;
  out << "url: " << m.url << "\nformat: " << m.format << "\nseekable: " << (m.seekable ? 1 : 0)
      << "\n";
  // Marks by index the streams printed under some program, so that the last loop can add the rest
  // without indentation.
  std::vector<bool> listed(m.streams.size(), false);
  for (const auto& p : m.programs) {
    out << "program " << describeProgram(p) << "\n";
    // A stream shared by two programs is printed under both. A listed PID without a stream prints
    // nothing.
    for (uint32_t pid : p.streams) {
      for (size_t i = 0; i < m.streams.size(); ++i) {
        if (m.streams[i].id == static_cast<int32_t>(pid)) {
          out << "  stream " << describeStream(m.streams[i]) << "\n";
          listed[i] = true;
        }
      }
    }
  }
  for (size_t i = 0; i < m.streams.size(); ++i) {
    if (!listed[i]) out << "stream " << describeStream(m.streams[i]) << "\n";
  }
  return out.str();
}

}  // namespace feedtap::mpegts
