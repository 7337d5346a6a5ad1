#pragma once
// Drives the segmenter of one source from its packet stream.
//
// process() takes whole 188-byte packets in stream order. Every packet goes to the
// segmenter and to the PSI decoder. Once the PSI tables have described the stream, the
// segmenter hears, before the packet itself, of each packet that carries a PCR of the
// first program (converted to wall-clock ms) and of each packet that starts a PES packet
// of the program's main stream (its first video stream, else its first audio stream),
// with whether that is a random access point; segments are cut before such packets.
//
// process() runs on the reader thread of the source and must not be entered by two
// threads at once; the description may be read on that thread (for instance from the
// segment callback) through getDescription().

#include <cstddef>
#include <cstdint>
#include <memory>

#include "feedtap/src/hls/hls_segmenter.h"
#include "feedtap/src/mpegts/dvbpsi_decoder.h"
#include "feedtap/src/mpegts/media_description.h"
#include "feedtap/src/mpegts/timestamp_converter.h"

namespace feedtap::mpegts {

class MpegTsProcessor : public DvbPsiDecoder::Listener, public DvbPsiMessageListener {
 public:
  // libdvbpsi message level: errors and warnings.
  static constexpr int kPsiMessageLevel = 1;

  // `clock` anchors the program clock to the wall clock; `psiClock` is the PSI decoder's
  // (it times only a wait for the SDT, which is not set). What the segments hold depends on
  // the bytes and the wall clock alone, not on how fast the bytes arrive.
  explicit MpegTsProcessor(std::shared_ptr<hls::HlsSegmenter> segmenter,
                           TimestampConverter::Clock clock = &TimestampConverter::realtimeNow,
                           DvbPsiDecoder::MonotonicClock psiClock = &DvbPsiDecoder::monotonicMicros);
  ~MpegTsProcessor() override;

  // Whole packets (size a multiple of 188). Raises what the PSI decoder raises.
  void process(const uint8_t* data, size_t size);
  // The source stops: the open segment is handed over as the last one.
  void finish();

  void onDecoderInfo(DvbPsiDecoder* decoder) override;
  void onMessage(int level, const char* text) override;

  // Whether the PSI tables have described the stream at least once (PCRs are used then).
  bool isReady() const { return ready; }
  const MediaDescription& getDescription() const { return *description; }

  // The 33-bit PCR base of a packet whose adaptation field carries a PCR, or -1.
  static int64_t pcrBaseOf(const uint8_t* packet);
  // Whether a packet that starts a PES packet starts a random access point: its
  // random_access_indicator, or a keyframe at the start of its payload (H.264, HEVC,
  // MPEG-1/2 video; `codec` is a VideoCodec).
  static bool startsRandomAccess(const uint8_t* packet, int codec);

 private:
  void chooseMainStream();

  bool ready = false;
  bool descriptionChanged = false;
  // The stream whose PES starts are the cut points; -1 for none.
  int mainPid = -1;
  int mainCodec = -1;
  bool mainIsAudio = false;
  std::unique_ptr<MediaDescription> description;
  std::unique_ptr<DvbPsiDecoder> decoder;
  std::shared_ptr<hls::HlsSegmenter> segmenter;
  std::unique_ptr<TimestampConverter> converter;
};

}  // namespace feedtap::mpegts
