#pragma once
// ADTS framing of raw AAC frames (ISO/IEC 13818-7 6.2 / 14496-3 1.A.2), built from the
// stream's AudioSpecificConfig.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "mp4/init_segment.h"

namespace edgecast::muxer {

constexpr size_t kAdtsHeaderSize = 7;
constexpr size_t kMaxAdtsFrameSize = 0x1FFF;  // the 13-bit frame length, header included

// What the header of every frame of one stream holds.
struct AdtsConfig {
  uint8_t profile = 1;                 // audio object type - 1: 0 Main, 1 LC, 2 SSR, 3 LTP
  uint8_t samplingFrequencyIndex = 0;  // of the AAC core
  uint8_t channelConfiguration = 0;    // 1..7
  uint32_t sampleRate = 0;             // of the AAC core, Hz
  uint8_t audioObjectType = 0;         // as signalled: 1, 2, 5 (SBR) or 29 (PS)
};

// The ADTS configuration of an MPEG-4 audio decoder configuration. Nothing for object types
// other than 1 (Main), 2 (LC), 5 (SBR) and 29 (PS) over a Main/LC/SSR/LTP core, for a channel
// configuration of 0 (a program config element, which ADTS cannot carry in its header) and
// for sampling rates without an index.
std::optional<AdtsConfig> adtsConfig(std::span<const uint8_t> audioSpecificConfig);

// The same for an "mp4a" sample description carrying MPEG-4 audio (object type indication
// 0x40); nothing for any other description.
std::optional<AdtsConfig> adtsConfig(const mp4::SampleEntry& entry);

// The 7-byte header of a frame of `frameSize` bytes (without the header); nothing when the
// frame does not fit the 13-bit length.
std::optional<std::array<uint8_t, kAdtsHeaderSize>> adtsHeader(const AdtsConfig& config, size_t frameSize);

}  // namespace edgecast::muxer
