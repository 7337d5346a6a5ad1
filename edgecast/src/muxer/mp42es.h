#pragma once
// Writes the stored fragmented-MP4 data of one audio track (init segment and fragments) as
// an HLS packed-audio segment (RFC 8216 3.4): a 73-byte ID3v2.4 tag whose PRIV frame
// "com.apple.streaming.transportStreamTimestamp" holds the first sample's 33-bit 90 kHz
// time, then the frames: AAC behind ADTS headers (the real profile and channel
// configuration), AC-3 and E-AC-3 as stored.
//
//   muxer::Mp42Es muxer(std::move(audioBytes));
//   if (muxer.mux()) serve(muxer.output());
//
// The tag's time is the source time itself; the TS segments of Mp42Ts put the same sample at
// that time plus Mp42Ts::kPcrOffset. Pure format code, as Mp42Ts.

#include <array>
#include <cstdint>
#include <vector>

#include "edgecast/src/muxer/mp42ts.h"

namespace edgecast::muxer {

constexpr size_t kId3TimestampTagSize = 73;

// The ID3 tag of a packed-audio segment starting at `ticks90k` (taken modulo 2^33).
std::array<uint8_t, kId3TimestampTagSize> id3TimestampTag(uint64_t ticks90k);

class Mp42Es final : public BaseMuxer {
 public:
  explicit Mp42Es(std::vector<char>&& audio);

  // False, with error(), as Mp42Ts::mux for its audio input: "no movie in file" and "no
  // suitable tracks found" (Debug), "ERROR: unable to parse audio sample description",
  // "ERROR: audio codec not supported", "ERROR: failed to write samples (<code>)" for damaged
  // or empty input (-10) and AAC that ADTS cannot carry (-18).
  bool mux() override;

 private:
  std::vector<char> audio;
};

}  // namespace edgecast::muxer
