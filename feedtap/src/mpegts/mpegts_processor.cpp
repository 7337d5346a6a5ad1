/*
 * Feeds each packet to the PSI decoder, which fills the shared description, and passes the bytes
 * to the segmenter in runs as long as possible. A run ends where the segmenter must first hear of
 * a PCR or of a PES start of the main stream, where holding begins, and at the end of the buffer.
 * While holding, bytes and cut marks gather in held and heldMarks until a PCR, the size limit or
 * finish() lets them out.
 */
#include "feedtap/src/mpegts/mpegts_processor.h"

#include "common/logger.h"
#include "ts/packet.h"
#include "ts/pes.h"

namespace feedtap::mpegts {

MpegTsProcessor::MpegTsProcessor(std::shared_ptr<hls::HlsSegmenter> segmenter,
                                 TimestampConverter::Clock clock,
                                 DvbPsiDecoder::MonotonicClock psiClock)
    : description(std::make_unique<MediaDescription>()),
      segmenter(std::move(segmenter)),
      converter(std::make_unique<TimestampConverter>(std::move(clock))) {
  // Built in the body, because it takes a raw pointer to the description, which has to exist
  // first.
  decoder = std::make_unique<DvbPsiDecoder>(kPsiMessageLevel, description.get(),
                                            std::set<int32_t>{}, this, this,
                                            std::move(psiClock));
}

MpegTsProcessor::~MpegTsProcessor() {
  // The decoder goes before the description, since it was given a raw pointer to it.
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
  // The length byte does not count itself: with an adaptation length of 7 the payload starts at 4
  // + 1 + 7 = 12.
  if (adaptation) at += 1 + p[4];
  if ((p[3] & 0x10) == 0 || at + 9 > ts::kPacketSize) return false;
  // PES header: start code prefix, stream id, length, flags, header data length.
  if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) return false;
  // Skips the 9 fixed bytes and the optional fields: a header at 12 with 5 bytes of PTS puts the
  // elementary stream at 26.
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
    // Together with the loop's own step this passes the start code and the unit byte: after a
    // delimiter at 26 the search resumes at 30.
    i += 3;
  }
  return false;
}

bool MpegTsProcessor::startsFarFromClock(const uint8_t* packet, int pid) const {
  if (lastPcrBase < 0 || !ts::payloadUnitStart(packet) || streamPids.count(pid) == 0) return false;
  const auto header = ts::readPesHeader(ts::packetPayload(ts::PacketSpan(packet, ts::kPacketSize)));
  if (!header || !header->pts) return false;
  // The distance on the 33-bit circle, from -2^32 to 2^32.
  constexpr auto kWrap = static_cast<int64_t>(ts::kTimestampWrap);
  // A PTS of 100 against a PCR base of 2^33 - 100 gives 200 - 2^33, which the next line turns into
  // 200, so a counter wrap between the two still counts as near.
  int64_t distance = (static_cast<int64_t>(*header->pts) - lastPcrBase) % kWrap;
  if (distance < 0) distance += kWrap;
  if (distance >= kWrap / 2) distance -= kWrap;
  return distance > kFarFromClock || distance < -kFarFromClock;
}

void MpegTsProcessor::release() {
  size_t from = 0;
  for (const auto& [offset, info] : heldMarks) {
    // Offsets in heldMarks never decrease, as held only grows while holding. A mark at offset 0
    // has no bytes before it, so nothing is appended for it.
    if (offset > from) segmenter->append(held.data() + from, offset - from);
    from = offset;
    segmenter->beforePacket(info);
  }
  if (held.size() > from) segmenter->append(held.data() + from, held.size() - from);
  held.clear();
  heldMarks.clear();
  holding = false;
}

// Looks at the first program alone. The old choice is cleared up front, so a changed table leaves
// no stale PID behind when the program is gone or has no video or audio.
void MpegTsProcessor::chooseMainStream() {
  mainPid = -1;
  mainCodec = VideoUnknown;
  mainIsAudio = false;
  streamPids.clear();
  if (description->programs.empty()) return;
  const auto streams = description->getProgramStreams(description->programs.front());
  for (const auto* s : streams) streamPids.insert(static_cast<int>(s->id));
  for (const auto* s : streams) {
    if (s->kind == KindVideo) {
      mainPid = s->id;
      mainCodec = s->videoCodec;
      break;
    }
  }
  // Audio serves only when the program has no video at all, even if the audio is listed first.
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
  // Passes on the bytes from mark up to end, into held while holding, and moves mark there. Call
  // it before any beforePacket() or change of holding, or earlier bytes land on the wrong side of
  // the cut.
  auto handOver = [&](size_t end) {
    if (segmenter && end > mark) {
      if (holding) {
        held.insert(held.end(), data + mark, data + end);
        if (held.size() > kMaxHeld) release();  // no PCR came: on as they came
      } else {
        segmenter->append(data + mark, end - mark);
      }
    }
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
      // onDecoderInfo() only sets this flag; the main stream is chosen here, before the next
      // packet is looked at, so a new table takes effect from the packet after the one that
      // completed it.
      if (descriptionChanged) {
        chooseMainStream();
        descriptionChanged = false;
      }
      const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
      hls::HlsSegmenter::Packet info;
      int64_t pcr = -1;
      if (pid == description->programs.front().pcrPid) {
        pcr = pcrBaseOf(packet);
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
      // A packet with its own PCR is not tested, as it brings the clock its PTS belongs to.
      // Earlier bytes are handed over before holding is set, so they go straight to the segmenter.
      if (!holding && pcr < 0 && startsFarFromClock(packet, pid)) {
        handOver(offset);
        holding = true;
      }
      if (pcr >= 0) lastPcrBase = pcr;
      if (holding && info.time >= 0) {
        handOver(offset);
        // Asked while the held packets are still outside the segmenter, since the answer decides
        // on which side of the cut they fall.
        if (segmenter->breaksAt(info)) {
          // The held packets open the segment after the break, before this one.
          hls::HlsSegmenter::Packet clock = info;
          // The boundary belongs to the PCR packet, which comes after the held ones, so the copy
          // reports just the time and the break.
          clock.boundary = clock.randomAccess = false;
          segmenter->beforePacket(clock);
          release();
          if (info.boundary) {
            // The time went out with the copy; this second call tells only of the boundary.
            info.time = -1;
            info.discontinuity = false;
            segmenter->beforePacket(info);
          }
        } else {
          release();
          segmenter->beforePacket(info);
        }
      } else if (info.time >= 0 || info.boundary) {
        // A cut falls before this packet.
        handOver(offset);
        // Checked again because handOver() may have passed the size limit and released everything,
        // in which case the mark goes straight to the segmenter.
        if (holding) {
          heldMarks.emplace_back(held.size(), info);
        } else {
          segmenter->beforePacket(info);
        }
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
  if (!segmenter) return;
  // No further PCR will come to decide, so the held packets join the open segment before it is
  // closed.
  if (holding) release();
  segmenter->finish();
}

void MpegTsProcessor::onDecoderInfo(DvbPsiDecoder*) {
  LOG_INFO << "Decoder Info. Streams: " << description->streams.size();
  ready = true;
  descriptionChanged = true;
}

void MpegTsProcessor::onMessage(int, const char* text) { LOG_INFO << "DvbPSI msg: " << text; }

}  // namespace feedtap::mpegts
