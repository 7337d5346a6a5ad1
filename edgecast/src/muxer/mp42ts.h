#pragma once
// Remuxes the stored fragmented-MP4 data of one segment (a video track and an audio track,
// each an init segment followed by its fragments) into one MPEG-2 transport stream
// segment in memory.
//
//   muxer::Mp42Ts muxer(std::move(videoBytes), std::move(audioBytes));  // either may be empty
//   if (!muxer.mux()) log(muxer.error().level, muxer.error().message);  // "Segment mux failed"
//   else serve(muxer.output());
//
// The stream: PAT (program 1 -> PMT PID 0x100) and PMT once at the start; audio on PID
// 0x101 (AAC in ADTS: stream type 0x0F, stream id 0xC0; AC-3 and E-AC-3: 0x81, 0xBD), video
// on PID 0x102 (H.264 0x1B, H.265 0x24, stream id 0xE0, Annex-B with an access unit
// delimiter and the parameter sets before the first and every sync sample). The PCR
// travels on the video PID, or on the audio PID without video, in the first packet of
// every PES packet, and equals the sample's 90 kHz decode time; PES timestamps run
// kPcrOffset above it, modulo 2^33. Samples are interleaved by decode time in seconds,
// video first on a tie; when one track ends the other is written to its end. Continuity
// counters start at 0 in every segment; the last PES packet of each stream is stuffed so
// that its counter ends on 15, and the PAT and PMT carry the discontinuity indicator, so
// that consecutive segments of one stream read as one stream without a counter break.
//
// Cut against the video's span (decode time of its first sample to the end of its last
// one), the audio input gives only the samples whose decode times fall within it, so that
// audio fragments that do not line up with the video's are shared out sample by sample
// between consecutive segments: each audio sample goes into exactly one of them.
//
// AAC-LC at 48 kHz is kept on the 1920-tick grid of its first frame: a decode time up to 49
// ticks off a grid point is moved onto it; other audio is never moved.
//
// Pure format code: no logging, no threads. Sample bytes are read in place from the input
// vectors and copied once, into the output packets. A failed mux leaves the output empty:
// damaged input never yields a partial segment.

#include <cstdint>
#include <string>
#include <vector>

#include "edgecast/src/muxer/sample_reader.h"

namespace edgecast::muxer {

// Why a mux failed, as the line the service logs.
struct MuxError {
  enum class Level { Debug, Error };
  Level level = Level::Error;
  int code = 0;         // a result code when samples were being written, else 0
  std::string message;  // "no suitable tracks found", "ERROR: failed to write samples (-10)", ...
  std::string detail;   // where the input went wrong, when known
};

class BaseMuxer {
 public:
  virtual ~BaseMuxer() = default;
  // Runs once per object; true when output() holds the result.
  virtual bool mux() = 0;

  const std::vector<uint8_t>& output() const { return out; }
  std::vector<uint8_t> takeOutput() { return std::move(out); }
  const MuxError& error() const { return err; }

 protected:
  bool fail(MuxError::Level level, std::string message, int code = 0, std::string detail = {});
  // "ERROR: failed to write samples (<code>)"
  bool failWriting(int code, std::string detail);
  // The first track of `type` in `bytes`; null, with the error set as mux() reports it
  // (Debug for no movie or no track, a write failure for damaged fragments), otherwise.
  std::unique_ptr<TrackInput> openInput(const std::vector<char>& bytes, mp4::TrackType type);

  std::vector<uint8_t> out;
  MuxError err;
};

// Which samples of the audio input go with the video input.
enum class AudioCut {
  All,           // every sample, as stored
  VideoSpan,     // those whose decode times fall within the video's span
  UpToVideoEnd,  // those before the end of the video's span (the first segment of a stream,
                 // which also takes the sound that came before its first picture)
};

class Mp42Ts final : public BaseMuxer {
 public:
  static constexpr uint16_t kPmtPid = 0x100;
  static constexpr uint16_t kAudioPid = 0x101;
  static constexpr uint16_t kVideoPid = 0x102;
  static constexpr uint32_t kPcrOffset = 10000;  // 90 kHz ticks
  static constexpr uint64_t kAacFrameTicks48k = 1920;

  // Takes both inputs over (the caller's vectors are left empty). The cut applies when
  // both inputs are given; a cut audio input may have no sample inside the span.
  Mp42Ts(std::vector<char>&& video, std::vector<char>&& audio, AudioCut cut = AudioCut::All);

  // False, with error(), when an input holds no movie or no track of its kind ("no movie in
  // file", "no suitable tracks found": Debug), a codec the stream cannot carry ("ERROR: video
  // codec not supported", "ERROR: audio codec not supported": Error), or damaged or empty
  // fragments, a sample the writer refuses (-18), or no sample at all ("ERROR: failed to
  // write samples (<code>)": Error).
  bool mux() override;

  // After a mux with a cut: whether the audio input reached the end of the video's span
  // (false without audio). A segment whose audio falls short may get the rest of its sound
  // later, when the storage has it. Always true without a cut.
  bool audioCoversVideo() const { return coversVideo; }

 private:
  std::vector<char> video;
  std::vector<char> audio;
  AudioCut cut;
  bool coversVideo = false;
};

// The decode-time snap of AAC-LC at 48 kHz: `dts` relative to the first frame's `first`,
// both 90 kHz ticks. A remainder r of up to 49 ticks past a grid point is taken off, one of
// more than 1860 is rounded up to the next point; anything else, or a time before `first`,
// stays.
uint64_t snapToAacGrid(uint64_t dts, uint64_t first);

// t in `timescale` units to 90 kHz ticks, rounded; 0 for a time scale of 0.
int64_t to90kHz(int64_t t, uint32_t timescale);

}  // namespace edgecast::muxer
