#include "feedtap/src/mpegts/mpegts_processor.h"

#include "common/logger.h"
#include "ts/packet.h"

namespace feedtap::mpegts {

MpegTsProcessor::MpegTsProcessor(std::shared_ptr<hls::HlsSegmenter> segmenter,
                                 TimestampConverter::Clock clock,
                                 DvbPsiDecoder::MonotonicClock psiClock)
    : description(std::make_unique<MediaDescription>()),
      segmenter(std::move(segmenter)),
      converter(std::make_unique<TimestampConverter>(std::move(clock))) {
  decoder = std::make_unique<DvbPsiDecoder>(kPsiMessageLevel, description.get(),
                                            std::set<int32_t>{}, this, this,
                                            std::move(psiClock));
}

MpegTsProcessor::~MpegTsProcessor() {
  converter.reset();
  segmenter.reset();
  decoder.reset();
  description.reset();
}

int64_t MpegTsProcessor::pcrBaseOf(const uint8_t* p) {
  const auto pcr = ts::readPcr(ts::PacketSpan(p, ts::kPacketSize));
  return pcr ? static_cast<int64_t>(pcr->base) : -1;
}

bool MpegTsProcessor::startsRandomAccess(const uint8_t* p, int codec) {
  const bool adaptation = (p[3] & 0x20) != 0;
  if (adaptation && p[4] > 0 && (p[5] & 0x40) != 0) return true;  // random_access_indicator
  size_t at = 4;
  if (adaptation) at += 1 + p[4];
  if ((p[3] & 0x10) == 0 || at + 9 > ts::kPacketSize) return false;
  // PES header: start code prefix, stream id, length, flags, header data length.
  if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) return false;
  at += 9 + p[at + 8];
  // The first units of the elementary stream in this packet: parameter sets or an intra
  // picture before any other picture make a keyframe.
  for (size_t i = at; i + 3 < ts::kPacketSize; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t unit = p[i + 3];
    switch (codec) {
      case VideoH264: {
        const int type = unit & 0x1F;
        if (type == 5 || type == 7) return true;
        if (type == 9 || type == 6 || type == 8) break;  // delimiter, SEI, PPS: look on
        return false;
      }
      case VideoH265: {
        const int type = (unit >> 1) & 0x3F;
        if ((type >= 16 && type <= 21) || (type >= 32 && type <= 33)) return true;
        if (type == 34 || type == 35 || type == 39 || type == 40) break;
        return false;
      }
      case VideoMPEG1:
      case VideoMPEG2:
        if (unit == 0xB3 || unit == 0xB8) return true;  // sequence or GOP header
        if (unit == 0xB5 || unit == 0xB2) break;        // extension, user data
        return false;
      default:
        return false;
    }
    i += 3;
  }
  return false;
}

void MpegTsProcessor::chooseMainStream() {
  mainPid = -1;
  mainCodec = VideoUnknown;
  mainIsAudio = false;
  if (description->programs.empty()) return;
  const auto streams = description->getProgramStreams(description->programs.front());
  for (const auto* s : streams) {
    if (s->kind == KindVideo) {
      mainPid = s->id;
      mainCodec = s->videoCodec;
      break;
    }
  }
  if (mainPid < 0) {
    for (const auto* s : streams) {
      if (s->kind == KindAudio) {
        mainPid = s->id;
        mainIsAudio = true;
        break;
      }
    }
  }
  if (segmenter) segmenter->setCutAtBoundaries(mainPid >= 0);
}

void MpegTsProcessor::process(const uint8_t* data, size_t size) {
  if (size % ts::kPacketSize != 0) {
    LOG_ERROR << "Buffer size " << size << " not aligned to MPEGTS";
    return;
  }
  // The bytes from the mark on are not handed to the segmenter yet.
  size_t mark = 0;
  auto handOver = [&](size_t end) {
    if (segmenter && end > mark) segmenter->append(data + mark, end - mark);
    mark = end;
  };
  for (size_t offset = 0; offset < size; offset += ts::kPacketSize) {
    const uint8_t* packet = data + offset;
    if (packet[0] != ts::kSyncByte) {
      // The good packets before this one still belong to the segment.
      handOver(offset);
      LOG_ERROR << "Sync lost";
      return;
    }
    // The tables may have changed with the last packet.
    if (ready && !description->programs.empty() && segmenter) {
      if (descriptionChanged) {
        chooseMainStream();
        descriptionChanged = false;
      }
      const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
      hls::HlsSegmenter::Packet info;
      if (pid == description->programs.front().pcrPid) {
        const int64_t pcr = pcrBaseOf(packet);
        if (pcr >= 0) {
          bool jump = false;
          info.time = static_cast<long>(converter->convert(static_cast<uint64_t>(pcr), true, &jump));
          info.discontinuity = jump;
        }
      }
      if (pid == mainPid && (packet[1] & 0x40) != 0) {
        info.boundary = true;
        info.randomAccess = mainIsAudio || startsRandomAccess(packet, mainCodec);
      }
      if (info.time >= 0 || info.boundary) {
        // A cut falls before this packet.
        handOver(offset);
        segmenter->beforePacket(info);
      }
    }
    try {
      decoder->pushPacket(packet);
    } catch (...) {
      // The stream itself is intact up to here: hand it on before the error leaves.
      handOver(offset + ts::kPacketSize);
      throw;
    }
  }
  handOver(size);
}

void MpegTsProcessor::finish() {
  if (segmenter) segmenter->finish();
}

void MpegTsProcessor::onDecoderInfo(DvbPsiDecoder*) {
  LOG_INFO << "Decoder Info. Streams: " << description->streams.size();
  ready = true;
  descriptionChanged = true;
}

void MpegTsProcessor::onMessage(int, const char* text) { LOG_INFO << "DvbPSI msg: " << text; }

}  // namespace feedtap::mpegts
