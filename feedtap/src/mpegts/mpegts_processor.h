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
// A restarted source, or one whose input came back after a hole, may send PES packets
// before its first PCR (audio ahead of the video that carries the clock, the head of a
// keyframe). From a PES start whose PTS lies far from the program clock (further than a
// compliant multiplex ever puts one) the packets are held back until the next PCR: when that
// PCR breaks the time line, the cut falls before them, so the new session's media never
// ends the segment of the old one; otherwise they go on in the open segment as they came.
//
// process() runs on the reader thread of the source and must not be entered by two
// threads at once; the description may be read on that thread (for instance from the
// segment callback) through getDescription().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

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

  // A PES timestamp further than this from the last PCR (90 kHz) does not belong to the
  // program clock's time line: decoding follows arrival by at most a second in a compliant
  // multiplex, and presentation the decoding by a few frames.
  static constexpr int64_t kFarFromClock = 2 * 90000;
  // At most this many bytes are held back waiting for a PCR.
  static constexpr size_t kMaxHeld = 4 << 20;

 private:
  void chooseMainStream();
  // Whether the packet starts a PES packet of the program whose PTS lies far from the
  // last PCR.
  bool startsFarFromClock(const uint8_t* packet, int pid) const;
  // Hands the held packets to the segmenter, with the cut points noted among them.
  void release();

  bool ready = false;
  bool descriptionChanged = false;
  // The stream whose PES starts are the cut points; -1 for none.
  int mainPid = -1;
  int mainCodec = -1;
  bool mainIsAudio = false;
  // The elementary streams of the program.
  std::set<int> streamPids;
  // The last PCR base of the program (33 bits), -1 before the first.
  int64_t lastPcrBase = -1;
  // Packets held back since a PES start far from the clock, and what the segmenter is to
  // hear before the packet at each offset of them.
  bool holding = false;
  std::vector<uint8_t> held;
  std::vector<std::pair<size_t, hls::HlsSegmenter::Packet>> heldMarks;
  std::unique_ptr<MediaDescription> description;
  std::unique_ptr<DvbPsiDecoder> decoder;
  std::shared_ptr<hls::HlsSegmenter> segmenter;
  std::unique_ptr<TimestampConverter> converter;
};

}  // namespace feedtap::mpegts
