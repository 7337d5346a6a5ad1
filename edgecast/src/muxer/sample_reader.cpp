/*
 * Parses a stored input into a movie and its fragments, then walks the samples of one track
 * through them. TrackInput::open does all the parsing up front and owns the results;
 * FragmentedSampleReader only holds views of them and a position made of fragment, track and
 * sample indexes. That position rests either on a readable sample or at the end, which
 * skipToSample restores after construction and after each read.
 */
#include "edgecast/src/muxer/sample_reader.h"

#include <algorithm>

namespace edgecast::muxer {

FragmentedSampleReader::FragmentedSampleReader(std::span<const uint8_t> bytes,
                                               std::span<const mp4::Fragment> fragments, uint32_t trackId)
    : bytes(bytes), fragments(fragments), trackId(trackId) {
  skipToSample();
}

// Moves (fragment, track, sample) to the next sample of the track id, or to the end.
void FragmentedSampleReader::skipToSample() {
  while (fragment < fragments.size()) {
    const auto& tracks = fragments[fragment].tracks;
    while (track < tracks.size()) {
      // Stays put when the position is already valid. Several track fragments with the same id in
      // one fragment are read one after another.
      if (tracks[track].trackId == trackId && sample < tracks[track].samples.size()) return;
      ++track;
      sample = 0;
    }
    ++fragment;
    track = 0;
    sample = 0;
  }
}

int FragmentedSampleReader::readSample(mp4::Sample& out, std::span<const uint8_t>& data) {
  if (atEnd()) return kEndOfStream;
  out = fragments[fragment].tracks[track].samples[sample];
  // The fragment reader checked every range against the span; check again rather than trust it.
  if (out.offset > bytes.size() || out.size > bytes.size() - out.offset) return kInvalidFormat;
  data = bytes.subspan(out.offset, out.size);
  ++sample;
  skipToSample();
  return kSuccess;
}

mp4::Result<std::unique_ptr<TrackInput>> TrackInput::open(std::span<const uint8_t> bytes, mp4::TrackType type) {
  std::unique_ptr<TrackInput> input(new TrackInput());
  input->init = mp4::parseInitSegment(bytes);
  if (!input->init.movie) return mp4::makeError(mp4::ErrorCode::Corrupt, kNoMovie);
  const mp4::Movie& movie = *input->init.movie;
  input->trackPtr = movie.firstTrackOfType(type);
  if (input->trackPtr == nullptr) return mp4::makeError(mp4::ErrorCode::Corrupt, kNoTrack);
  auto fragments = mp4::readFragments(bytes, movie.trackExtends);
  if (!fragments) return fragments.error();
  // Moved into the record before the reader is built, because the reader keeps a span over this
  // member; replacing the vector later would leave it dangling. In the same way trackPtr points
  // into `init`.
  input->fragments = std::move(*fragments);
  input->sampleReader =
      std::make_unique<FragmentedSampleReader>(bytes, input->fragments, input->trackPtr->id());
  return input;
}

std::optional<std::pair<uint64_t, uint64_t>> TrackInput::decodeSpan() const {
  std::optional<std::pair<uint64_t, uint64_t>> span;
  // Looks at the parsed fragments rather than the reader, so it can be called at any time without
  // consuming samples.
  for (const mp4::Fragment& fragment : fragments) {
    for (const mp4::TrackFragment& track : fragment.tracks) {
      if (track.trackId != trackPtr->id()) continue;
      for (const mp4::Sample& sample : track.samples) {
        const uint64_t end = sample.decodeTime + sample.duration;
        if (!span) {
          span.emplace(sample.decodeTime, end);
        } else {
          // Takes the extremes, so the result does not depend on the samples being stored in time
          // order.
          span->first = std::min(span->first, sample.decodeTime);
          span->second = std::max(span->second, end);
        }
      }
    }
  }
  return span;
}

const mp4::SampleEntry* TrackInput::description(uint32_t index) const {
  const auto& entries = trackPtr->sampleEntries;
  // Index 1 is the first entry; 0 would wrap to a huge index below.
  if (index == 0 || index > entries.size()) return nullptr;
  return &entries[index - 1];
}

}  // namespace edgecast::muxer
