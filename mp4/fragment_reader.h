#pragma once
// Reads the samples of movie fragments ("moof" + "mdat") out of a byte span.
//
//   mp4::InitSegment init = mp4::parseInitSegment(bytes);
//   auto fragments = mp4::readFragments(bytes, init.movie->trackExtends);
//   if (!fragments) return fragments.error();       // e.g. "trun: sample 3 runs past the end of the data"
//   for (const mp4::Fragment& f : *fragments)
//     for (const mp4::TrackFragment& t : f.tracks)
//       for (const mp4::Sample& s : t.samples) use(bytes.subspan(s.offset, s.size));
//
// The span may hold an init segment and other top-level boxes ("styp", "sidx", "free",
// ...) before and between the fragments; they are skipped. Defaults come from "tfhd",
// then from the movie's "trex" boxes. Base offsets follow ISO/IEC 14496-12: an explicit
// base data offset, else the start of the "moof" (always so with default-base-is-moof),
// else for later track fragments the end of the previous one's data. Every sample's
// byte range is checked against the span: a sample that runs past its end is
// ErrorCode::Truncated (the rest of the fragment may still arrive), an offset or a
// count that contradicts its box is ErrorCode::Corrupt.

#include <cstdint>
#include <span>
#include <vector>

#include "mp4/error.h"
#include "mp4/init_segment.h"

namespace mp4 {

constexpr uint32_t kSampleIsNonSync = 0x10000;

struct Sample {
  uint64_t decodeTime = 0;         // in the track's media time scale
  uint32_t duration = 0;
  uint32_t size = 0;
  int64_t compositionOffset = 0;   // presentation time = decodeTime + compositionOffset
  uint32_t flags = 0;              // ISO sample flags
  bool sync = false;               // no "non-sync sample" flag
  uint32_t descriptionIndex = 0;   // 1-based, as stored
  uint64_t offset = 0;             // of the first sample byte, from the start of the span

  uint64_t presentationTime() const { return decodeTime + static_cast<uint64_t>(compositionOffset); }
};

// Where one "trun" sits and which samples it gave, for code that rewrites fragments.
struct TrackRun {
  uint64_t offset = 0;        // of the "trun" box
  uint8_t version = 0;
  uint32_t flags = 0;
  size_t firstSample = 0;     // index into TrackFragment::samples
  uint32_t sampleCount = 0;
};

struct TrackFragment {
  uint32_t trackId = 0;
  uint64_t offset = 0;         // of the "traf" box
  uint32_t tfhdFlags = 0;
  bool hasDecodeTime = false;  // a "tfdt" gave the first decode time
  uint64_t baseDecodeTime = 0;
  std::vector<TrackRun> runs;
  std::vector<Sample> samples;
};

struct Fragment {
  uint64_t moofOffset = 0;
  uint64_t moofSize = 0;
  uint32_t sequenceNumber = 0;
  uint64_t mdatOffset = 0;  // payload of the "mdat" that follows the "moof"; 0/0 without one
  uint64_t mdatSize = 0;
  std::vector<TrackFragment> tracks;
};

// Sample counts are checked before anything is allocated: a "trun" with per-sample
// fields must hold them; one without must fit its samples into the data, or stay
// under this cap when they are empty. All runs together hold at most the data size
// plus this cap.
constexpr uint32_t kMaxImplicitSamplesPerRun = 1u << 16;

Result<std::vector<Fragment>> readFragments(std::span<const uint8_t> data,
                                            std::span<const TrackExtends> trackExtends);
// The same, with the defaults of the movie at the start of `data` (none without one).
Result<std::vector<Fragment>> readFragments(std::span<const uint8_t> data);

}  // namespace mp4
