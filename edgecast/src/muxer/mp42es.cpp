/*
 * Rewrites the audio track of an MP4 as an elementary stream: one ID3 tag with the start time,
 * then the samples back to back. The first sample is read before anything is written, because the
 * tag needs its decode time. After that, each turn of the loop writes the sample in hand and
 * fetches the next.
 */
#include "edgecast/src/muxer/mp42es.h"

#include <cmath>
#include <cstring>

#include "edgecast/src/muxer/adts.h"
#include "ts/pes.h"

namespace edgecast::muxer {

std::array<uint8_t, kId3TimestampTagSize> id3TimestampTag(uint64_t ticks90k) {
  static constexpr char kOwner[] = "com.apple.streaming.transportStreamTimestamp";  // 44 + NUL
  // 20 header bytes, 45 of owner and 8 of timestamp make 73, which is the 10-byte ID3 header plus
  // its size of 63.
  std::array<uint8_t, kId3TimestampTagSize> tag{};
  const uint8_t header[] = {'I', 'D', '3', 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F,  // v2.4, size 63
                            'P', 'R', 'I', 'V', 0x00, 0x00, 0x00, 0x35, 0x00, 0x00};  // frame size 53
  std::memcpy(tag.data(), header, sizeof header);
  std::memcpy(tag.data() + sizeof header, kOwner, sizeof kOwner);
  const uint64_t value = ticks90k & ts::kTimestampMask;
  // Big-endian, so 90000 ends in 01 5F 90.
  for (int i = 0; i < 8; ++i) tag[65 + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return tag;
}

Mp42Es::Mp42Es(std::vector<char>&& audio) : audio(std::move(audio)) {}

bool Mp42Es::mux() {
  std::unique_ptr<TrackInput> input = openInput(audio, mp4::TrackType::Audio);
  if (!input) return false;
  const auto& entries = input->track().sampleEntries;
  if (entries.empty()) return fail(MuxError::Level::Error, "ERROR: unable to parse audio sample description");
  const uint32_t format = entries[0].format;
  if (format != kFourccMp4a && format != kFourccAc3 && format != kFourccEac3) {
    return fail(MuxError::Level::Error, "ERROR: audio codec not supported");
  }

  mp4::Sample sample;
  std::span<const uint8_t> data;
  int code = input->reader().readSample(sample, data);
  // Running out here is an error, whereas in the loop it is the normal end.
  if (code == kEndOfStream) return failWriting(kInvalidFormat, "audio track has no sample");
  if (code != kSuccess) return failWriting(code, "damaged audio sample");

  out.clear();
  // The extra sixteenth holds the 7-byte ADTS headers when samples average 112 bytes or more.
  out.reserve(audio.size() + audio.size() / 16 + kId3TimestampTagSize);
  const uint32_t timescale = input->timescale();
  // A zero timescale starts at 0 instead of dividing by it. Decode time 96000 at 48000 is 2 s, or
  // 180000 ticks.
  const double start = timescale == 0 ? 0.0 : static_cast<double>(sample.decodeTime) / timescale;
  // Truncated to whole ticks; only the low 33 bits are kept (fmod keeps huge times in range).
  const auto tag = id3TimestampTag(static_cast<uint64_t>(std::fmod(start * 90000, static_cast<double>(ts::kTimestampWrap))));
  out.insert(out.end(), tag.begin(), tag.end());
  for (;;) {
    if (data.empty()) return failWriting(kInvalidFormat, "empty audio sample");
    // Looked up for every sample, so the ADTS fields follow a change of description within the
    // track.
    const mp4::SampleEntry* entry = input->description(sample.descriptionIndex);
    if (entry == nullptr || !entry->audio) return failWriting(kInvalidFormat, "sample without an audio description");
    if (entry->format == kFourccMp4a) {
      const auto config = adtsConfig(*entry);
      const auto header = config ? adtsHeader(*config, data.size()) : std::nullopt;
      if (!header) return failWriting(kNotSupported, "AAC that ADTS cannot carry");
      out.insert(out.end(), header->begin(), header->end());
    }
    out.insert(out.end(), data.begin(), data.end());
    // Overwrites sample and data, so the bytes must already be in out.
    code = input->reader().readSample(sample, data);
    if (code == kEndOfStream) return true;
    if (code != kSuccess) return failWriting(code, "damaged audio sample");
  }
}

}  // namespace edgecast::muxer
