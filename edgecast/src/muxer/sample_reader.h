#pragma once
// The input side of the muxers: one track of stored fragmented-MP4 data (an init segment
// followed by "moof"/"mdat" fragments) and a reader that hands out its samples in decode
// order, each with its bytes as a view into the input.
//
//   auto input = muxer::TrackInput::open(bytes, mp4::TrackType::Video);
//   if (!input) return input.error().message;          // "no suitable tracks found"
//   mp4::Sample sample;
//   std::span<const uint8_t> data;
//   while ((*input)->reader().readSample(sample, data) == muxer::kSuccess) use(sample, data);
//
// Pure format code: no logging, errors as values. The input bytes must outlive the record.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mp4/error.h"
#include "mp4/fragment_reader.h"
#include "mp4/init_segment.h"

namespace edgecast::muxer {

// Result codes of reading and writing samples.
constexpr int kSuccess = 0;
constexpr int kEndOfStream = -7;
constexpr int kInvalidFormat = -10;
constexpr int kNotSupported = -18;

// Sample entry formats the muxers write.
constexpr uint32_t kFourccMp4a = 0x6D703461;  // "mp4a"
constexpr uint32_t kFourccAc3 = 0x61632D33;   // "ac-3"
constexpr uint32_t kFourccEac3 = 0x65632D33;  // "ec-3"

class SampleReader {
 public:
  virtual ~SampleReader() = default;
  // The next sample and its bytes: kSuccess, kEndOfStream when there is none left, or
  // another negative code for damaged input.
  virtual int readSample(mp4::Sample& sample, std::span<const uint8_t>& data) = 0;
};

// The samples of one track id over the fragments of a span, fragment by fragment.
class FragmentedSampleReader final : public SampleReader {
 public:
  FragmentedSampleReader(std::span<const uint8_t> bytes, std::span<const mp4::Fragment> fragments,
                         uint32_t trackId);

  int readSample(mp4::Sample& sample, std::span<const uint8_t>& data) override;
  // True when the sample read last was the track's last one.
  bool atEnd() const { return fragment == fragments.size(); }

 private:
  void skipToSample();

  std::span<const uint8_t> bytes;
  std::span<const mp4::Fragment> fragments;
  uint32_t trackId;
  size_t fragment = 0;
  size_t track = 0;
  size_t sample = 0;
};

// The messages of an input that holds no track to mux.
inline constexpr const char* kNoMovie = "no movie in file";
inline constexpr const char* kNoTrack = "no suitable tracks found";

// The first track of one type in the input, with its fragments read and checked.
class TrackInput {
 public:
  // Errors (as the message): kNoMovie, kNoTrack, or the fragment
  // reader's account of damaged fragments ("trun: sample 3 runs past the end of the data").
  // The fragments are read in full here, so a damaged input fails before any output.
  static mp4::Result<std::unique_ptr<TrackInput>> open(std::span<const uint8_t> bytes, mp4::TrackType type);

  const mp4::Track& track() const { return *trackPtr; }
  uint32_t timescale() const { return trackPtr->timescale(); }
  // The sample description of a 1-based description index; null when there is none.
  const mp4::SampleEntry* description(uint32_t index) const;
  FragmentedSampleReader& reader() { return *sampleReader; }
  // The decode times the track's samples cover, in its time scale: the first sample's
  // decode time and the end (decode time plus duration) of the one that ends last; none
  // without samples.
  std::optional<std::pair<uint64_t, uint64_t>> decodeSpan() const;

 private:
  TrackInput() = default;

  mp4::InitSegment init;
  const mp4::Track* trackPtr = nullptr;
  std::vector<mp4::Fragment> fragments;
  std::unique_ptr<FragmentedSampleReader> sampleReader;
};

}  // namespace edgecast::muxer
