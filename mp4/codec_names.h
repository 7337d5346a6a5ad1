#pragma once
// Names and codec strings of sample entries: format names, MPEG-4 stream and object
// type names, AVC and HEVC profile names, and RFC 6381 style codec strings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mp4/init_segment.h"

namespace mp4 {

// Families of sample-entry formats.
bool isMpegFormat(uint32_t format);   // "mp4a", "mp4v", "mp4s": described by an ES descriptor
bool isAudioFormat(uint32_t format);  // audio sample descriptions
bool isVideoFormat(uint32_t format);  // video sample descriptions
bool isAvcFormat(uint32_t format);    // "avc1".."avc4", "dvav", "dva1"
bool isHevcFormat(uint32_t format);   // "hev1", "hvc1", "dvhe", "dvh1"

// "H.264", "MPEG-4 Audio", ... or nothing for a format without a name.
std::optional<std::string> formatName(uint32_t format);
// "Audio", "Visual", ...; "UNKNOWN" for an unnamed value.
std::string streamTypeName(uint8_t streamType);
// "MPEG-4 Audio", "MPEG-1 Audio", ...; "UNKNOWN" for an unnamed value.
std::string objectTypeName(uint8_t objectType);
std::optional<std::string> avcProfileName(uint8_t profile);
std::optional<std::string> hevcProfileName(uint8_t profileSpace, uint8_t profile);
std::optional<std::string> hevcChromaFormatName(uint8_t chromaFormat);

// What an MPEG-4 AudioSpecificConfig says (ISO/IEC 14496-3 1.6.2.1).
struct AudioSpecificConfig {
  bool valid = false;
  uint8_t objectType = 0;  // with the escape for values from 32
  uint8_t samplingFrequencyIndex = 0;
  uint32_t samplingFrequency = 0;
  uint8_t channelConfiguration = 0;
  bool sbrPresent = false;  // explicit backward-compatible SBR signalling
  bool psPresent = false;   // explicit PS signalling
  uint32_t extensionSamplingFrequency = 0;
};
AudioSpecificConfig parseAudioSpecificConfig(std::span<const uint8_t> data);

// The audio object type a codec string names: 5 for explicit SBR, 29 for SBR with PS,
// otherwise the first object type; 0 without a configuration.
uint8_t codecStringAudioObjectType(std::span<const uint8_t> decoderSpecificInfo);

// "avc1.64001F": format, then profile, compatibility and level in upper-case hex.
std::string avcCodecString(uint32_t format, const AvcConfig& config);
// "hvc1.1.6.L93.90": format, profile space letter and profile, reversed compatibility
// flags, tier letter and level, constraint flags without trailing zero bytes.
std::string hevcCodecString(uint32_t format, const HevcConfig& config);
// "mp4a.40.2", "mp4a.66", "mp4a.67" for the AAC object types 0x40, 0x66, 0x67; nothing otherwise.
std::optional<std::string> mpeg4AudioCodecString(uint32_t format, const EsDescriptor& es);

}  // namespace mp4
