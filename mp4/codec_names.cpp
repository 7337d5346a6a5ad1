/*
 * Turns the numeric codes of sample entries into readable names and builds their codec strings.
 * The name lookups are stateless switches; some answer nothing for an unlisted value, others
 * "UNKNOWN". For MPEG-4 audio the string can depend on the bits of the AudioSpecificConfig, so
 * mpeg4AudioCodecString asks codecStringAudioObjectType, which relies on parseAudioSpecificConfig
 * to detect SBR and PS. The AVC and HEVC strings are formatted straight from configuration records
 * that were parsed before.
 */
#include "mp4/codec_names.h"

#include <cstdio>

#include "mp4/box_reader.h"
#include "mp4/byte_reader.h"

namespace mp4 {

// The families overlap: "mp4a" is also an audio format and "mp4v" a video format, while "mp4s" is
// neither.
bool isMpegFormat(uint32_t format) {
  return format == fourcc("mp4a") || format == fourcc("mp4v") || format == fourcc("mp4s");
}

bool isAudioFormat(uint32_t format) {
  switch (format) {
    case fourcc("mp4a"): case fourcc("ac-3"): case fourcc("ec-3"): case fourcc("ac-4"):
    case fourcc("alac"): case fourcc("dtsc"): case fourcc("dtsh"): case fourcc("dtsl"):
    case fourcc("dtse"): case fourcc("fLaC"): case fourcc("Opus"):
      return true;
    default:
      return false;
  }
}

bool isAvcFormat(uint32_t format) {
  switch (format) {
    case fourcc("avc1"): case fourcc("avc2"): case fourcc("avc3"): case fourcc("avc4"):
    case fourcc("dvav"): case fourcc("dva1"):
      return true;
    default:
      return false;
  }
}

bool isHevcFormat(uint32_t format) {
  switch (format) {
    case fourcc("hev1"): case fourcc("hvc1"): case fourcc("dvhe"): case fourcc("dvh1"):
      return true;
    default:
      return false;
  }
}

// AVC and HEVC formats are delegated, so a new entry in either of those switches counts as video
// as well.
bool isVideoFormat(uint32_t format) {
  switch (format) {
    case fourcc("mp4v"): case fourcc("vp08"): case fourcc("vp09"): case fourcc("vp10"):
      return true;
    default:
      return isAvcFormat(format) || isHevcFormat(format);
  }
}

std::optional<std::string> formatName(uint32_t format) {
  switch (format) {
    case fourcc("mp4a"): return "MPEG-4 Audio";
    case fourcc("mp4v"): return "MPEG-4 Video";
    case fourcc("mp4s"): return "MPEG-4 Systems";
    case fourcc("alac"): return "Apple Lossless Audio";
    case fourcc("avc1"): case fourcc("avc2"): case fourcc("avc3"): case fourcc("avc4"): return "H.264";
    case fourcc("dvav"): case fourcc("dva1"): return "Dolby Vision (H.264)";
    case fourcc("hev1"): case fourcc("hvc1"): return "H.265";
    case fourcc("dvh1"): case fourcc("dvhe"): return "Dolby Vision (H.265)";
    case fourcc("ovc1"): return "VC-1";
    case fourcc("owma"): return "WMA";
    case fourcc("ac-3"): return "Dolby Digital (AC-3)";
    case fourcc("ec-3"): return "Dolby Digital Plus (Enhanced AC-3)";
    case fourcc("ac-4"): return "Dolby AC-4";
    case fourcc("dtsc"): return "DTS";
    case fourcc("dtsh"): return "DTS-HD";
    case fourcc("dtsl"): return "DTS-HD Lossless";
    case fourcc("dtse"): return "DTS Low Bitrate";
    case fourcc("avcp"): return "Advanced Video Coding Parameters";
    case fourcc("drac"): return "Dirac";
    case fourcc("dra1"): return "DRA Audio";
    case fourcc("g726"): return "G726";
    case fourcc("mjp2"): return "Motion JPEG 2000";
    case fourcc("oksd"): return "OMA Keys";
    case fourcc("raw "): return "Uncompressed Audio";
    case fourcc("rtp "): return "RTP Hints";
    case fourcc("s263"): return "H.263";
    case fourcc("samr"): return "Narrowband AMR";
    case fourcc("sawb"): return "Wideband AMR";
    case fourcc("sawp"): return "Extended AMR";
    case fourcc("sevc"): return "EVRC Voice";
    case fourcc("sqcp"): return "13K Voice";
    case fourcc("srtp"): return "SRTP Hints";
    case fourcc("ssmv"): return "SMV Voice";
    case fourcc("tetx"): return "Textual Metadata";
    case fourcc("twos"): return "Uncompressed 16-bit Audio";
    case fourcc("tx3g"): return "Timed Text";
    case fourcc("vc-1"): return "SMPTE VC-1";
    case fourcc("xml "): return "XML Metadata";
    case fourcc("stpp"): return "Timed Text";
    case fourcc("vp08"): return "VP8";
    case fourcc("vp09"): return "VP9";
    case fourcc("vp10"): return "VP10";
    default: return std::nullopt;
  }
}

std::string streamTypeName(uint8_t streamType) {
  switch (streamType) {
    case 0x00: return "INVALID";
    case 0x01: return "Object Descriptor";
    case 0x02: return "CR";
    case 0x03: return "BIFS";
    case 0x04: return "Visual";
    case 0x05: return "Audio";
    case 0x06: return "MPEG-7";
    case 0x07: return "IPMP";
    case 0x08: return "OCI";
    case 0x09: return "MPEG-J";
    default: return "UNKNOWN";
  }
}

std::string objectTypeName(uint8_t objectType) {
  switch (objectType) {
    case 0x01: return "MPEG-4 System";
    case 0x02: return "MPEG-4 System COR";
    case 0x20: return "MPEG-4 Video";
    case 0x40: return "MPEG-4 Audio";
    case 0x60: return "MPEG-2 Video Simple Profile";
    case 0x61: return "MPEG-2 Video Main Profile";
    case 0x62: return "MPEG-2 Video SNR";
    case 0x63: return "MPEG-2 Video Spatial";
    case 0x64: return "MPEG-2 Video High";
    case 0x65: return "MPEG-2 Video 4:2:2";
    case 0x66: return "MPEG-2 Audio AAC Main Profile";
    case 0x67: return "MPEG-2 Audio AAC Low Complexity";
    case 0x68: return "MPEG-2 Audio AAC SSRP";
    case 0x69: return "MPEG-2 Audio Part-3";
    case 0x6A: return "MPEG-1 Video";
    case 0x6B: return "MPEG-1 Audio";
    case 0x6C: return "JPEG";
    case 0x6E: return "JPEG-2000";
    case 0xA0: return "EVRC Voice";
    case 0xA1: return "SMV Voice";
    case 0xA2: return "3GPP2 CMF";
    case 0xA3: return "SMPTE VC1 Video";
    case 0xA4: return "Dirac Video";
    case 0xA5: return "AC3 Audio";
    case 0xA6: return "E-AC3 Audio";
    case 0xA7: return "DRA Audio";
    case 0xA8: return "G.719 Audio";
    case 0xA9: return "DTS Audio";
    case 0xAA: return "DTS High Resolution Audio";
    case 0xAB: return "DTS Master Audio";
    case 0xAC: return "DTS Express/LBR Audio";
    case 0xAD: return "Opus Audio";
    case 0xB1: return "VP9 Video";
    case 0xDD: return "Vorbis Audio";
    case 0xE1: return "13K Voice";
    default: return "UNKNOWN";
  }
}

std::optional<std::string> avcProfileName(uint8_t profile) {
  switch (profile) {
    case 66: return "Baseline";
    case 77: return "Main";
    case 88: return "Extended";
    case 100: return "High";
    case 110: return "High 10";
    case 122: return "High 4:2:2";
    case 144: return "High 4:4:4";
    default: return std::nullopt;
  }
}

// The numbers have these meanings only in profile space 0, so another space gives no name even for
// a listed number.
std::optional<std::string> hevcProfileName(uint8_t profileSpace, uint8_t profile) {
  if (profileSpace != 0) return std::nullopt;
  switch (profile) {
    case 1: return "Main";
    case 2: return "Main 10";
    case 3: return "Main Still Picture";
    case 4: return "Rext";
    default: return std::nullopt;
  }
}

std::optional<std::string> hevcChromaFormatName(uint8_t chromaFormat) {
  switch (chromaFormat) {
    case 0: return "Monochrome";
    case 1: return "4:2:0";
    case 2: return "4:2:2";
    case 3: return "4:4:4";
    default: return std::nullopt;
  }
}

namespace {

// Indexed by the 4-bit sampling frequency index: 3 is 48000 and 4 is 44100.
constexpr uint32_t kSamplingFrequencies[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};

// Five bits hold types up to 30; 31 is an escape that adds six more bits, so 31 followed by 10
// gives 42. The largest result, 32 + 63 = 95, fits the byte.
uint8_t readObjectType(BitReader& bits) {
  uint32_t type = bits.read(5);
  if (type == 31) type = 32 + bits.read(6);
  return static_cast<uint8_t>(type);
}

// Index 15 means that the rate itself follows as a 24-bit number; 13 and 14 have no table entry
// and give 0. The index is handed back as well.
uint32_t readSamplingFrequency(BitReader& bits, uint8_t& index) {
  index = static_cast<uint8_t>(bits.read(4));
  if (index == 15) return bits.read(24);
  return index < 13 ? kSamplingFrequencies[index] : 0;
}

// program_config_element() of ISO/IEC 14496-3 4.4.1.1, skipped over.
void skipProgramConfigElement(BitReader& bits, size_t configStart) {
  bits.skip(4 + 2 + 4);  // element instance tag, object type, sampling frequency index
  const uint32_t front = bits.read(4);
  const uint32_t side = bits.read(4);
  const uint32_t back = bits.read(4);
  const uint32_t lfe = bits.read(2);
  const uint32_t assoc = bits.read(3);
  const uint32_t cc = bits.read(4);
  if (bits.read(1)) bits.skip(4);  // mono mixdown
  if (bits.read(1)) bits.skip(4);  // stereo mixdown
  if (bits.read(1)) bits.skip(3);  // matrix mixdown
  // Front, side, back and coupling entries take 5 bits (a flag and a 4-bit tag), LFE and data
  // entries only the 4-bit tag. Two front, one back and one LFE element skip 5 * 3 + 4 = 19 bits.
  bits.skip(size_t{5} * (front + side + back) + size_t{4} * (lfe + assoc) + size_t{5} * cc);
  // The comment length starts on a byte boundary, counted from the start of the configuration and
  // not from this element.
  bits.alignTo(configStart);
  const uint32_t comment = bits.read(8);
  bits.skip(size_t{8} * comment);
}

}  // namespace

// Reads the fields in bit order and stops where the rest is not needed. The bytes 12 10 give type
// 2, index 4 (44100 Hz) and 2 channels; the three flags after them use up the 16 bits, so no
// extension is looked for.
AudioSpecificConfig parseAudioSpecificConfig(std::span<const uint8_t> data) {
  AudioSpecificConfig c;
  BitReader bits(data);
  c.objectType = readObjectType(bits);
  c.samplingFrequency = readSamplingFrequency(bits, c.samplingFrequencyIndex);
  c.channelConfiguration = static_cast<uint8_t>(bits.read(4));
  if (bits.failed()) return c;
  // The basic fields are known from here on, so every later return leaves `valid` set, even if the
  // optional part is cut short.
  c.valid = true;
  if (c.objectType == 5 || c.objectType == 29) {
    // Hierarchical signalling: the core object type follows.
    c.sbrPresent = true;
    c.psPresent = c.objectType == 29;
    uint8_t index = 0;
    c.extensionSamplingFrequency = readSamplingFrequency(bits, index);
    // The core type replaces 5 or 29, so a caller that needs the signalled type must read it from
    // the bits, as codecStringAudioObjectType does.
    c.objectType = readObjectType(bits);
    return c;
  }
  // GASpecificConfig for the AAC object types, then the backward-compatible extensions.
  const uint8_t t = c.objectType;
  // Other object types continue with a different layout, so reading on would take unrelated bits
  // for these flags.
  if (!(t == 1 || t == 2 || t == 3 || t == 4 || t == 6 || t == 7)) return c;
  bits.skip(1);                     // frame length flag
  if (bits.read(1)) bits.skip(14);  // core coder delay
  const bool extensionFlag = bits.read(1) != 0;
  // Channel configuration 0 means that the layout is spelled out in a program config element,
  // which must be passed exactly or the sync word below is missed.
  if (c.channelConfiguration == 0) skipProgramConfigElement(bits, 0);
  if (t == 6 || t == 7) bits.skip(3);  // layer number
  if (extensionFlag) bits.skip(1);     // extension flag 3
  if (bits.failed()) return c;
  // Sixteen bits are the 11-bit sync word plus a 5-bit object type; the bytes 56 E5 split into
  // 0x2B7 and 5. Testing the bits left first keeps a configuration without an extension from being
  // read past its end.
  if (bits.bitsLeft() >= 16 && bits.read(11) == 0x2B7) {
    const uint8_t extType = readObjectType(bits);
    if (extType == 5) {
      c.sbrPresent = bits.read(1) != 0;
      if (c.sbrPresent) {
        uint8_t index = 0;
        c.extensionSamplingFrequency = readSamplingFrequency(bits, index);
        // PS has its own 11-bit sync word and one flag, hence 12 bits.
        if (bits.bitsLeft() >= 12 && bits.read(11) == 0x548) c.psPresent = bits.read(1) != 0;
      }
    }
  }
  // An extension that breaks off midway is not believed: both flags are cleared and only the core
  // type counts.
  if (bits.failed()) {
    c.sbrPresent = false;
    c.psPresent = false;
  }
  return c;
}

uint8_t codecStringAudioObjectType(std::span<const uint8_t> decoderSpecificInfo) {
  if (decoderSpecificInfo.empty()) return 0;
  BitReader bits(decoderSpecificInfo);
  const uint8_t first = readObjectType(bits);
  // Types other than 2 are returned as read, which covers hierarchical 5 and 29. Type 2 may still
  // carry SBR or PS in the trailing extension, which only the full parse finds.
  if (first != 2) return first;
  const AudioSpecificConfig config = parseAudioSpecificConfig(decoderSpecificInfo);
  if (config.sbrPresent) return config.psPresent ? 29 : 5;
  return first;
}

std::string avcCodecString(uint32_t format, const AvcConfig& config) {
  char text[32];
  std::snprintf(text, sizeof text, "%s.%02X%02X%02X", fourccToString(format).c_str(), config.profile,
                config.profileCompatibility, config.level);
  return text;
}

std::string hevcCodecString(uint32_t format, const HevcConfig& config) {
  // Space 0 adds no letter; the mask at the lookup keeps the index inside these four entries.
  static const char* const kSpace[4] = {"", "A", "B", "C"};
  // Bit i moves to bit 31 - i: the flags 0x60000000 (bits 30 and 29) become bits 1 and 2 and print
  // as 6.
  uint32_t reversed = 0;
  for (int i = 0; i < 32; ++i) {
    if (config.profileCompatibility & (1u << i)) reversed |= 1u << (31 - i);
  }
  // Only the low 48 bits count. Zero bytes are dropped from the low end, so 0x900000000000 prints
  // as 90; the test for 0 lets the loop end when no flag is set.
  uint64_t constraints = config.constraints & 0xFFFFFFFFFFFFull;
  while (constraints != 0 && (constraints & 0xFF) == 0) constraints >>= 8;
  char text[96];
  std::snprintf(text, sizeof text, "%s.%s%d.%X.%c%d.%llx", fourccToString(format).c_str(),
                kSpace[config.profileSpace & 3], config.profile, reversed, config.tier ? 'H' : 'L', config.level,
                static_cast<unsigned long long>(constraints));
  return text;
}

std::optional<std::string> mpeg4AudioCodecString(uint32_t format, const EsDescriptor& es) {
  const std::string base = fourccToString(format);
  char text[48];
  // 0x40 covers many kinds of audio, so the object type from the decoder configuration is
  // appended, or 0 when that is empty. 0x66 and 0x67 already name one AAC profile and need no
  // suffix.
  switch (es.objectType) {
    case 0x40:
      std::snprintf(text, sizeof text, "%s.%02X.%u", base.c_str(), es.objectType,
                    codecStringAudioObjectType(es.decoderSpecificInfo));
      return std::string(text);
    case 0x66:
    case 0x67:
      std::snprintf(text, sizeof text, "%s.%02X", base.c_str(), es.objectType);
      return std::string(text);
    default:
      return std::nullopt;
  }
}

}  // namespace mp4
