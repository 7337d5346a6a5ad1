#include "feedtap/src/mpegts/mpegts_processor.h"

#include "common/logger.h"

namespace feedtap::mpegts {

MpegTsProcessor::MpegTsProcessor(std::shared_ptr<hls::HlsSegmenter> segmenter,
                                 TimestampConverter::Clock clock)
    : description(std::make_unique<MediaDescription>()),
      segmenter(std::move(segmenter)),
      converter(std::make_unique<TimestampConverter>(std::move(clock))) {
  decoder = std::make_unique<DvbPsiDecoder>(kPsiMessageLevel, description.get(),
                                            std::set<int32_t>{}, this, this);
}

MpegTsProcessor::~MpegTsProcessor() {
  converter.reset();
  segmenter.reset();
  decoder.reset();
  description.reset();
}

int64_t MpegTsProcessor::pcrBaseOf(const uint8_t* p) {
  // adaptation field present, at least 7 bytes long, PCR flag set
  if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) return -1;
  return (static_cast<int64_t>(p[6]) << 25) | (static_cast<int64_t>(p[7]) << 17) |
         (static_cast<int64_t>(p[8]) << 9) | (static_cast<int64_t>(p[9]) << 1) |
         (static_cast<int64_t>(p[10]) >> 7);
}

void MpegTsProcessor::process(const uint8_t* data, size_t size) {
  if (size % kPacketSize != 0) {
    LOG_ERROR << "Buffer size " << size << " not aligned to MPEGTS";
    return;
  }
  // The PCR PID is read again after every decoded packet, as the tables may change it.
  size_t mark = 0;
  for (size_t offset = 0; offset < size; offset += kPacketSize) {
    const uint8_t* packet = data + offset;
    if (packet[0] != kSyncByte) {
      // The good packets before this one still belong to the segment.
      if (segmenter && offset > mark) segmenter->append(data + mark, offset - mark);
      LOG_ERROR << "Sync lost";
      return;
    }
    if (ready && !description->programs.empty()) {
      const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
      if (pid == description->programs.front().pcrPid) {
        const int64_t pcr = pcrBaseOf(packet);
        if (pcr >= 0) {
          const size_t end = offset + kPacketSize;
          if (segmenter) segmenter->append(data + mark, end - mark);
          const int64_t ms = converter->convert(static_cast<uint64_t>(pcr), true);
          if (segmenter) segmenter->onTime(static_cast<long>(ms));
          mark = end;
        }
      }
    }
    try {
      decoder->pushPacket(packet);
    } catch (...) {
      // The stream itself is intact up to here: hand it on before the error leaves.
      const size_t end = offset + kPacketSize;
      if (segmenter) segmenter->append(data + mark, end - mark);
      throw;
    }
  }
  if (segmenter) segmenter->append(data + mark, size - mark);
}

void MpegTsProcessor::onDecoderInfo(DvbPsiDecoder*) {
  LOG_INFO << "Decoder Info. Streams: " << description->streams.size();
  ready = true;
}

void MpegTsProcessor::onMessage(int, const char* text) { LOG_INFO << "DvbPSI msg: " << text; }

}  // namespace feedtap::mpegts
