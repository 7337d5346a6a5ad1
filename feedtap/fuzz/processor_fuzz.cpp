// libFuzzer target for feedtap's MPEG-TS path: the input's whole packets go through the
// PSI decoder and the processor into the segmenter, in pieces whose sizes come from the
// input; every segment handed over holds whole packets, and all segments together never
// hold more than was fed. The processor logs to standard output: run with -close_fd_mask=1.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "feedtap/src/hls/hls_segmenter.h"
#include "feedtap/src/mpegts/mpegts_processor.h"
#include "ts/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace feedtap;
  size_t segmentBytes = 0;
  auto segmenter = std::make_shared<hls::HlsSegmenter>([&](long, unsigned long, std::vector<uint8_t>&& segment) {
    if (segment.size() % ts::kPacketSize != 0) __builtin_trap();
    segmentBytes += segment.size();
  });
  segmenter->setTargetDuration(1);
  const size_t whole = size - size % ts::kPacketSize;
  size_t fed = 0;
  try {
    mpegts::MpegTsProcessor processor(segmenter, [] { return int64_t{1700000000000}; });
    const size_t step = ts::kPacketSize * (size > 0 ? 1 + bytes[0] % 7 : 1);
    for (size_t at = 0; at < whole; at += step) {
      const size_t n = std::min(step, whole - at);
      processor.process(bytes + at, n);
      fed += n;
    }
    processor.finish();
  } catch (const std::exception&) {
    return 0;  // the reader ends the source on what the decoder raises
  }
  // Bytes are dropped (a lost sync byte ends its buffer; bytes no program clock times are
  // not handed over), never made up.
  if (segmentBytes > fed) __builtin_trap();
  return 0;
}
