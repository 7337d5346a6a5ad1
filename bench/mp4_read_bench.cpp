// Reading a fragmented MP4 held in memory into packets, on one thread: every sample of
// every fragment handed out with its timing and a copy of its bytes.
//
//   mp4_read_bench <file.mp4> project [reads]
//     the project's reader: init segment model, fragment sample tables, then each sample's
//     bytes copied into a packet buffer. Also times the sample tables alone (no bytes).
//   mp4_read_bench <file.mp4> reference [reads]
//     libavformat's MP4 demuxer over the same bytes through a memory I/O context:
//     avformat_open_input, then av_read_frame until the end (each packet holds a copy of
//     the sample's bytes), the same work in the same process.
//
// Prints "seconds=<median time of one full read> samples=<count> bytes=<sum of sample sizes>"
// and for the project also "index_seconds=<median time of the sample tables alone>". The
// counts must agree between the two sides, or they did not read the same samples.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "mp4/fragment_reader.h"
#include "mp4/init_segment.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Totals {
  size_t samples = 0;
  uint64_t bytes = 0;
  uint64_t checksum = 0;  // keeps the copies and times observable
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool projectRead(const std::vector<uint8_t>& data, bool withBytes, Totals& totals) {
  const mp4::InitSegment init = mp4::parseInitSegment(data);
  if (!init.movie) return false;
  auto fragments = mp4::readFragments(data, init.movie->trackExtends);
  if (!fragments) {
    std::fprintf(stderr, "read failed: %s\n", fragments.error().message.c_str());
    return false;
  }
  std::vector<uint8_t> packet;
  totals = {};
  for (const mp4::Fragment& f : *fragments)
    for (const mp4::TrackFragment& t : f.tracks)
      for (const mp4::Sample& s : t.samples) {
        if (withBytes) {
          packet.assign(data.begin() + static_cast<long>(s.offset), data.begin() + static_cast<long>(s.offset + s.size));
          totals.checksum += packet[packet.size() / 2];
        }
        totals.checksum += s.decodeTime;
        totals.bytes += s.size;
        ++totals.samples;
      }
  return true;
}

struct MemoryInput {
  const std::vector<uint8_t>* data;
  size_t at = 0;
};

int readPacketBytes(void* opaque, uint8_t* buffer, int size) {
  auto* in = static_cast<MemoryInput*>(opaque);
  const size_t n = std::min(static_cast<size_t>(size), in->data->size() - in->at);
  if (n == 0) return AVERROR_EOF;
  std::memcpy(buffer, in->data->data() + in->at, n);
  in->at += n;
  return static_cast<int>(n);
}

int64_t seekBytes(void* opaque, int64_t offset, int whence) {
  auto* in = static_cast<MemoryInput*>(opaque);
  const auto size = static_cast<int64_t>(in->data->size());
  if (whence == AVSEEK_SIZE) return size;
  int64_t to = offset;
  if ((whence & ~AVSEEK_FORCE) == SEEK_CUR) to += static_cast<int64_t>(in->at);
  if ((whence & ~AVSEEK_FORCE) == SEEK_END) to += size;
  if (to < 0 || to > size) return -1;
  in->at = static_cast<size_t>(to);
  return to;
}

bool referenceRead(const std::vector<uint8_t>& data, Totals& totals) {
  MemoryInput input{&data};
  constexpr int kBuffer = 64 * 1024;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
  AVIOContext* io = avio_alloc_context(buffer, kBuffer, 0, &input, readPacketBytes, nullptr, seekBytes);
  AVFormatContext* format = avformat_alloc_context();
  format->pb = io;
  bool ok = avformat_open_input(&format, nullptr, av_find_input_format("mp4"), nullptr) == 0;
  totals = {};
  if (ok) {
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) == 0) {
      totals.checksum += static_cast<uint64_t>(packet->dts) + packet->data[packet->size / 2];
      totals.bytes += static_cast<uint64_t>(packet->size);
      ++totals.samples;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
  } else {
    avformat_free_context(format);
  }
  av_freep(&io->buffer);
  avio_context_free(&io);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[2], "project") != 0 && std::strcmp(argv[2], "reference") != 0)) {
    std::fprintf(stderr, "usage: %s <file.mp4> project|reference [reads]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const bool project = std::strcmp(argv[2], "project") == 0;
  const int reads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;

  Totals totals;
  std::vector<double> times, indexTimes;
  for (int i = 0; i < reads; ++i) {
    auto t0 = Clock::now();
    if (!(project ? projectRead(data, true, totals) : referenceRead(data, totals))) return 1;
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (project) {
      Totals indexOnly;
      t0 = Clock::now();
      if (!projectRead(data, false, indexOnly)) return 1;
      indexTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  std::printf("seconds=%.9f samples=%zu bytes=%llu", median(times), totals.samples,
              static_cast<unsigned long long>(totals.bytes));
  if (project) std::printf(" index_seconds=%.9f", median(indexTimes));
  std::printf(" checksum=%llu\n", static_cast<unsigned long long>(totals.checksum));
  return 0;
}
