/*
 * Works out codec strings and picture size from the bytes of one transport stream segment.
 * describeTransportStream takes the stream list from the program tables; for video it gathers
 * elementary stream bytes and reads the first usable sequence parameter set, for audio it goes by
 * the stream type, a descriptor or the first frame header. The answer is all or nothing: when the
 * video or a recognised MPEG audio stream cannot be read, the result is left empty instead of
 * naming only some of the codecs.
 */
#include "edgecast/src/muxer/ts_stream_info.h"

#include <algorithm>
#include <optional>

#include "mp4/box_reader.h"
#include "mp4/codec_names.h"
#include "mp4/h264_bitstream.h"
#include "mp4/init_segment.h"
#include "ts/packet.h"
#include "ts/pes.h"
#include "ts/program_tables.h"

namespace edgecast::muxer {

namespace {

constexpr uint8_t kStreamTypeMpeg1Audio = 0x03;
constexpr uint8_t kStreamTypeMpeg2Audio = 0x04;
constexpr uint8_t kStreamTypeAacAdts = 0x0F;
constexpr uint8_t kStreamTypeH264 = 0x1B;
constexpr uint8_t kStreamTypeHevc = 0x24;
constexpr uint8_t kStreamTypePrivate = 0x06;
constexpr uint8_t kStreamTypeAc3 = 0x81;
constexpr uint8_t kStreamTypeEac3 = 0x87;
constexpr uint8_t kAc3DescriptorTag = 0x6A;   // DVB
constexpr uint8_t kEac3DescriptorTag = 0x7A;  // DVB
// Enough of a video stream to meet the parameter sets at a random access point.
constexpr size_t kVideoBytesLooked = 1 << 20;
// Enough for a frame header, which is all that audioCodec reads.
constexpr size_t kAudioBytesLooked = 4096;

// Every NAL unit of an Annex B byte stream, in order, header first.
template <typename Visit>
void forEachNal(std::span<const uint8_t> es, Visit&& visit) {
  size_t i = 0;
  auto nextStart = [&](size_t from) {
    for (size_t k = from; k + 3 <= es.size(); ++k) {
      if (es[k] == 0 && es[k + 1] == 0 && es[k + 2] == 1) return k;
    }
    // The size serves as "no further start code", which makes the last unit run to the end of the
    // data.
    return es.size();
  };
  i = nextStart(0);
  while (i < es.size()) {
    const size_t begin = i + 3;
    size_t end = nextStart(begin);
    // Kept before the zeros are trimmed, so the search resumes at the start code. In 00 00 01 67
    // 42 00 00 00 01 68 the second code is found at index 6, and trimming ends the first unit at
    // 5, leaving 67 42.
    const size_t next = end;
    while (end > begin && es[end - 1] == 0) --end;  // the zero byte of a 4-byte start code
    // Empty units are not passed on, so a visitor may read the first byte; it returns true to stop
    // the walk.
    if (end > begin && visit(es.subspan(begin, end - begin))) return;
    i = next;
  }
}

// The elementary stream bytes of the PES packets on `pid`, from the first PES start on,
// up to about `limit` bytes.
std::vector<uint8_t> elementaryStream(std::span<const uint8_t> segment, uint16_t pid, size_t limit) {
  std::vector<uint8_t> es;
  bool started = false;
  // Expects the segment to begin on a packet boundary. The limit is tested per packet, so the
  // result can exceed it by up to one payload.
  for (size_t at = 0; at + ts::kPacketSize <= segment.size() && es.size() < limit; at += ts::kPacketSize) {
    const uint8_t* p = segment.data() + at;
    if (ts::packetPid(p) != pid) continue;
    std::span<const uint8_t> payload = ts::packetPayload(ts::PacketSpan(p, ts::kPacketSize));
    if (ts::payloadUnitStart(p)) {
      const auto header = ts::readPesHeader(payload);
      if (!header) {
        // Drops the payloads that follow an unreadable header until the next readable PES start,
        // so that no bytes of unknown position are mixed in.
        started = false;
        continue;
      }
      started = true;
      payload = payload.subspan(header->headerSize);
    }
    if (started) es.insert(es.end(), payload.begin(), payload.end());
  }
  return es;
}

std::optional<std::string> audioCodec(const ts::ProgramStream& stream, std::span<const uint8_t> segment) {
  auto has = [&](uint8_t tag) {
    return std::find(stream.descriptorTags.begin(), stream.descriptorTags.end(), tag) != stream.descriptorTags.end();
  };
  // AC-3 and E-AC-3 are named from the tables alone; private streams carry no codec in their type,
  // so the descriptor decides.
  if (stream.streamType == kStreamTypeAc3 || (stream.streamType == kStreamTypePrivate && has(kAc3DescriptorTag)))
    return "ac-3";
  if (stream.streamType == kStreamTypeEac3 || (stream.streamType == kStreamTypePrivate && has(kEac3DescriptorTag)))
    return "ec-3";
  if (stream.streamType != kStreamTypeAacAdts && stream.streamType != kStreamTypeMpeg1Audio &&
      stream.streamType != kStreamTypeMpeg2Audio)
    return std::nullopt;
  const std::vector<uint8_t> es = elementaryStream(segment, stream.pid, kAudioBytesLooked);
  for (size_t i = 0; i + 4 <= es.size(); ++i) {
    // Both ADTS and MPEG audio headers begin with at least 11 set bits; other positions are passed
    // over, as the data may begin in the middle of a frame.
    if (es[i] != 0xFF || (es[i + 1] & 0xE0) != 0xE0) continue;
    if (stream.streamType == kStreamTypeAacAdts) {
      // The mask leaves out the MPEG version and CRC bits: 0xF1 gives 0xF0 and passes, while 0xFB,
      // a Layer III header, gives 0xF2 and does not.
      if ((es[i + 1] & 0xF6) != 0xF0) continue;  // ADTS: 12-bit sync, layer 0
      // ADTS stores the object type minus one in the top two bits: 0x50 gives 1, hence "mp4a.40.2"
      // for AAC-LC.
      return "mp4a.40." + std::to_string((es[i + 2] >> 6) + 1);
    }
    switch ((es[i + 1] >> 1) & 0x03) {  // MPEG audio layer
      case 1: return "mp4a.40.34";        // Layer III
      case 2: return "mp4a.40.33";        // Layer II
      case 3: return "mp4a.40.32";        // Layer I
      // Layer value 0 is reserved, so this was no header; `continue` goes on with the enclosing
      // for loop.
      default: continue;
    }
  }
  return std::nullopt;
}

std::optional<VideoParameters> videoParameters(const ts::ProgramStream& stream, std::span<const uint8_t> segment) {
  const bool hevc = stream.streamType == kStreamTypeHevc;
  const std::vector<uint8_t> es = elementaryStream(segment, stream.pid, kVideoBytesLooked);
  std::optional<VideoParameters> found;
  forEachNal(std::span<const uint8_t>(es), [&](std::span<const uint8_t> nal) {
    VideoParameters parameters;
    // Type 33 is the HEVC sequence parameter set, 7 the H.264 one. A set that cannot be parsed
    // does not end the search, so a later copy can still answer.
    const bool read = hevc ? ((nal[0] >> 1) & 0x3F) == 33 && readHevcSps(nal, parameters)
                           : (nal[0] & 0x1F) == 7 && readAvcSps(nal, parameters);
    if (read) found = parameters;
    return read;
  });
  return found;
}

}  // namespace

bool readAvcSps(std::span<const uint8_t> nal, VideoParameters& out) {
  const mp4::Result<mp4::AvcSps> sps = mp4::parseAvcSps(nal);
  if (!sps) return false;
  // Only the three fields that go into the codec string are filled in; the rest of the
  // configuration keeps its defaults.
  mp4::AvcConfig config;
  config.profile = sps->profile;
  config.profileCompatibility = sps->constraintFlags;
  config.level = sps->level;
  out.codec = mp4::avcCodecString(mp4::fourcc("avc1"), config);
  out.width = sps->width;
  out.height = sps->height;
  return true;
}

// Reads the fields strictly in bitstream order, so even those without use have to be consumed for
// the later ones to line up. `out` is written only after all checks have passed.
bool readHevcSps(std::span<const uint8_t> nal, VideoParameters& out) {
  if (nal.size() < 4 || ((nal[0] >> 1) & 0x3F) != 33) return false;
  // Skips the two-byte NAL header and removes the 03 bytes inserted after two zeros, which would
  // otherwise shift the bits that follow.
  const mp4::Rbsp rbsp = mp4::removeEmulationPrevention(nal.subspan(2));
  mp4::ExpGolombReader r(rbsp.bytes);
  r.u(4);  // sps_video_parameter_set_id
  const uint32_t maxSubLayersMinus1 = r.u(3);
  r.u(1);  // sps_temporal_id_nesting_flag
  mp4::HevcConfig config;
  config.profileSpace = static_cast<uint8_t>(r.u(2));
  config.tier = static_cast<uint8_t>(r.u(1));
  config.profile = static_cast<uint8_t>(r.u(5));
  config.profileCompatibility = r.u(32);
  config.constraints = (uint64_t{r.u(32)} << 16) | r.u(16);
  config.level = static_cast<uint8_t>(r.u(8));
  std::vector<std::pair<bool, bool>> subLayers;
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    const bool profilePresent = r.u(1) != 0;
    const bool levelPresent = r.u(1) != 0;
    // The flags of all sub-layers come before the data of any of them, so they are remembered for
    // the second loop.
    subLayers.emplace_back(profilePresent, levelPresent);
  }
  if (maxSubLayersMinus1 > 0) {
    // The flags are padded to eight pairs: with two sub-layers, two pairs are read above and six
    // skipped here, 16 bits in all.
    for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) r.u(2);
  }
  for (const auto& [profilePresent, levelPresent] : subLayers) {
    // A sub-layer profile takes 2 + 1 + 5 + 32 + 48 = 88 bits, and its level another 8.
    if (profilePresent) r.skip(88);
    if (levelPresent) r.skip(8);
  }
  r.ue();  // sps_seq_parameter_set_id
  const uint32_t chromaFormat = r.ue();
  if (chromaFormat > 3) return false;
  if (chromaFormat == 3) r.u(1);  // separate_colour_plane_flag
  // Held in 64 bits, like the crop offsets, so that the sums and products below cannot overflow.
  const uint64_t width = r.ue();
  const uint64_t height = r.ue();
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.u(1) != 0) {
    left = r.ue();
    right = r.ue();
    top = r.ue();
    bottom = r.ue();
  }
  if (r.failed()) return false;
  // Crop offsets count in chroma samples: in 4:2:0, a coded height of 1088 with a bottom offset of
  // 4 gives 1088 - 2 * 4 = 1080.
  const uint64_t subWidth = (chromaFormat == 1 || chromaFormat == 2) ? 2 : 1;
  const uint64_t subHeight = chromaFormat == 1 ? 2 : 1;
  // Refuses a crop that leaves no picture, which would make the subtractions below wrap.
  if (subWidth * (left + right) >= width || subHeight * (top + bottom) >= height) return false;
  out.codec = mp4::hevcCodecString(mp4::fourcc("hvc1"), config);
  out.width = static_cast<uint32_t>(width - subWidth * (left + right));
  out.height = static_cast<uint32_t>(height - subHeight * (top + bottom));
  return true;
}

TsStreamInfo describeTransportStream(std::span<const uint8_t> segment) {
  TsStreamInfo info;
  const auto streams = ts::readProgramStreams(segment);
  if (!streams) return info;
  std::vector<std::string> codecs;
  std::vector<std::string> audio;
  bool video = false;
  for (const ts::ProgramStream& stream : *streams) {
    if (stream.streamType == kStreamTypeH264 || stream.streamType == kStreamTypeHevc) {
      if (video) continue;  // the first video stream is the picture
      video = true;
      const auto parameters = videoParameters(stream, segment);
      // `info` is still untouched here, since codecs collected so far are held in local lists.
      if (!parameters) return info;
      codecs.insert(codecs.begin(), parameters->codec);
      info.width = parameters->width;
      info.height = parameters->height;
    } else if (auto codec = audioCodec(stream, segment)) {
      // Several streams of one codec, such as two languages in AAC, are listed once.
      if (std::find(audio.begin(), audio.end(), *codec) == audio.end()) audio.push_back(*codec);
    } else if (stream.streamType == kStreamTypeAacAdts || stream.streamType == kStreamTypeMpeg1Audio ||
               stream.streamType == kStreamTypeMpeg2Audio) {
      // Audio whose frames could not be read: the list would be incomplete.
      info.width = info.height = 0;
      return TsStreamInfo{};
    }
  }
  if (!video && audio.empty()) return info;
  // Puts the video codec first whatever order the tables list the streams in.
  codecs.insert(codecs.end(), audio.begin(), audio.end());
  info.codecs = std::move(codecs);
  return info;
}

}  // namespace edgecast::muxer
