/*
 * Turns an AudioSpecificConfig into the header fields one AAC stream shares, then packs them with
 * each frame's length into seven bytes. The sample entry overload only checks that the entry
 * carries MPEG-4 audio and passes its decoder bytes on to the parsing overload. An empty optional
 * is the refusal at each step.
 */
#include "edgecast/src/muxer/adts.h"

#include "edgecast/src/muxer/sample_reader.h"
#include "mp4/codec_names.h"

namespace edgecast::muxer {

namespace {

constexpr uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};

// Matches exactly, since the position in the table is the index the header stores: 44100 gives 4.
std::optional<uint8_t> rateIndex(uint32_t rate) {
  for (uint8_t i = 0; i < std::size(kRates); ++i) {
    if (kRates[i] == rate) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AdtsConfig> adtsConfig(std::span<const uint8_t> audioSpecificConfig) {
  const mp4::AudioSpecificConfig asc = mp4::parseAudioSpecificConfig(audioSpecificConfig);
  if (!asc.valid) return std::nullopt;
  AdtsConfig c;
  c.audioObjectType = mp4::codecStringAudioObjectType(audioSpecificConfig);
  // Tests the signalled type, while the test below is on the core's. HE-AAC signalled as 5 over an
  // LC core of 2 passes both and gets profile 1.
  if (c.audioObjectType != 1 && c.audioObjectType != 2 && c.audioObjectType != 5 && c.audioObjectType != 29) {
    return std::nullopt;
  }
  // With SBR or PS signalled hierarchically the parsed object type is the core's.
  if (asc.objectType < 1 || asc.objectType > 4) return std::nullopt;
  c.profile = static_cast<uint8_t>(asc.objectType - 1);
  const auto index = rateIndex(asc.samplingFrequency);
  if (!index) return std::nullopt;
  c.samplingFrequencyIndex = *index;
  c.sampleRate = asc.samplingFrequency;
  if (asc.channelConfiguration == 0 || asc.channelConfiguration > 7) return std::nullopt;
  c.channelConfiguration = asc.channelConfiguration;
  return c;
}

std::optional<AdtsConfig> adtsConfig(const mp4::SampleEntry& entry) {
  constexpr uint8_t kMpeg4Audio = 0x40;
  if (entry.format != kFourccMp4a || !entry.es || !entry.es->hasDecoderConfig || entry.es->objectType != kMpeg4Audio) {
    return std::nullopt;
  }
  return adtsConfig(entry.es->decoderSpecificInfo);
}

std::optional<std::array<uint8_t, kAdtsHeaderSize>> adtsHeader(const AdtsConfig& c, size_t frameSize) {
  const size_t length = frameSize + kAdtsHeaderSize;
  if (length > kMaxAdtsFrameSize) return std::nullopt;
  // LC (profile 1) at 44100 Hz in stereo with a 200-byte frame has length 207, so the bytes after
  // 0xF1 are 0x50, 0x80, 0x19, 0xFF.
  return std::array<uint8_t, kAdtsHeaderSize>{
      0xFF,
      0xF1,  // MPEG-4, layer 0, no CRC
      static_cast<uint8_t>((c.profile << 6) | (c.samplingFrequencyIndex << 2) | (c.channelConfiguration >> 2)),
      static_cast<uint8_t>(((c.channelConfiguration & 0x3) << 6) | (length >> 11)),
      static_cast<uint8_t>((length >> 3) & 0xFF),
      static_cast<uint8_t>(((length & 0x7) << 5) | 0x1F),
      0xFC,  // buffer fullness 0x7FF (variable rate), one raw data block
  };
}

}  // namespace edgecast::muxer
