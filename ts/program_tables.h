#pragma once
// The program tables a piece of a transport stream should open with. A segment cut from a
// live stream begins wherever the cut fell, usually with a video packet, and a player
// that starts with it (every HLS player at every segment it joins at) can decode nothing
// until the next PAT and PMT come by: RFC 8216 asks for both at the start of each segment.
//
//   if (auto ahead = ts::programTablesAhead(segment)) segment.insert(segment.begin(), ahead->begin(), ahead->end());
//
// Pure format code: the segment itself is not changed.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ts {

// The packets to put in front of `segment` so that it opens with the PAT and then the PMT
// of its first program: copies of the packets that carry the first complete, intact
// (CRC-checked) PAT and PMT sections found in the segment, their continuity counters set to
// count up to the first packet of the same PID in the segment, so that the stream stays
// continuous. Empty when the segment opens with them already. Nothing when the segment is
// not whole 188-byte packets or holds no such PAT or PMT.
std::optional<std::vector<uint8_t>> programTablesAhead(std::span<const uint8_t> segment);

// One elementary stream of a program, as its PMT lists it.
struct ProgramStream {
  uint8_t streamType = 0;
  uint16_t pid = 0;
  std::vector<uint8_t> descriptorTags;  // the tags of its ES_info descriptors, in order
};

// The streams of the first program, from the first intact PAT and PMT in `segment`;
// nothing when they cannot be found (as for programTablesAhead).
std::optional<std::vector<ProgramStream>> readProgramStreams(std::span<const uint8_t> segment);

}  // namespace ts
