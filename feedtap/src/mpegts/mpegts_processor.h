#pragma once
// Drives the segmenter of one source from its packet stream.
//
// process() takes whole 188-byte packets in stream order. Every packet goes to the
// segmenter and to the PSI decoder; once the PSI tables have described the stream, each
// PCR of the first program is converted to wall-clock ms and reported to the segmenter
// right after the packet that carried it, which is where segments are cut.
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
  static constexpr size_t kPacketSize = 188;
  static constexpr uint8_t kSyncByte = 0x47;
  // libdvbpsi message level: errors and warnings.
  static constexpr int kPsiMessageLevel = 1;

  explicit MpegTsProcessor(std::shared_ptr<hls::HlsSegmenter> segmenter,
                           TimestampConverter::Clock clock = &TimestampConverter::realtimeNow);
  ~MpegTsProcessor() override;

  // Whole packets (size a multiple of 188). Raises what the PSI decoder raises.
  void process(const uint8_t* data, size_t size);

  void onDecoderInfo(DvbPsiDecoder* decoder) override;
  void onMessage(int level, const char* text) override;

  // Whether the PSI tables have described the stream at least once (PCRs are used then).
  bool isReady() const { return ready; }
  const MediaDescription& getDescription() const { return *description; }

  // The 33-bit PCR base of a packet whose adaptation field carries a PCR, or -1.
  static int64_t pcrBaseOf(const uint8_t* packet);

 private:
  bool ready = false;
  std::unique_ptr<MediaDescription> description;
  std::unique_ptr<DvbPsiDecoder> decoder;
  std::shared_ptr<hls::HlsSegmenter> segmenter;
  std::unique_ptr<TimestampConverter> converter;
};

}  // namespace feedtap::mpegts
