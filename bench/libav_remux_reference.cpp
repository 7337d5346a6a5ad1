// The in-process reference of mp42ts_remux.sh: libavformat remuxes the same video and
// audio files (fragmented MP4) into one MPEG-TS held in memory, as `ffmpeg -c copy -f
// mpegts` does without its process start and output file. The inputs are read into memory
// first; only the remux is timed.
//
//   libav_remux_reference <video.mp4> <audio.mp4>
//     prints: output bytes, seconds spent remuxing
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// A file held in memory, read through an AVIOContext.
struct MemoryInput {
  std::vector<unsigned char> bytes;
  size_t at = 0;

  // Copies at most what is left and moves the position on. The end is reported as AVERROR_EOF,
  // because libavformat doesn't take a return of 0 as end of file.
  static int read(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<MemoryInput*>(opaque);
    const size_t left = self->bytes.size() - self->at;
    if (left == 0) return AVERROR_EOF;
    const size_t n = std::min(left, static_cast<size_t>(size));
    std::memcpy(buffer, self->bytes.data() + self->at, n);
    self->at += n;
    return static_cast<int>(n);
  }
  // AVSEEK_SIZE asks for the total length and must leave the position alone. A target past the end
  // lands on the end: with 1000 bytes, SEEK_END and -200 gives 800, SEEK_SET and 5000 gives 1000.
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<MemoryInput*>(opaque);
    if (whence == AVSEEK_SIZE) return static_cast<int64_t>(self->bytes.size());
    size_t base = whence == SEEK_CUR ? self->at : whence == SEEK_END ? self->bytes.size() : 0;
    self->at = std::min(self->bytes.size(), static_cast<size_t>(static_cast<int64_t>(base) + offset));
    return static_cast<int64_t>(self->at);
  }
};

// The I/O context keeps a pointer to the input, so the input must stay in place for as long as the
// returned context is read. Returns null if opening or probing fails.
AVFormatContext* open(MemoryInput& input) {
  // Must come from av_malloc, since libavformat may free or replace this buffer itself.
  auto* buffer = static_cast<unsigned char*>(av_malloc(65536));
  AVIOContext* io = avio_alloc_context(buffer, 65536, 0, &input, &MemoryInput::read, nullptr, &MemoryInput::seek);
  AVFormatContext* format = avformat_alloc_context();
  format->pb = io;
  if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0 || avformat_find_stream_info(format, nullptr) < 0) {
    return nullptr;
  }
  return format;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <video.mp4> <audio.mp4>\n", argv[0]);
    return 2;
  }
  MemoryInput inputs[2];
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(argv[1 + i], std::ios::binary);
    inputs[i].bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The files are already in memory here; opening and probing them counts towards the time.
  const auto t0 = std::chrono::steady_clock::now();
  AVFormatContext* sources[2] = {open(inputs[0]), open(inputs[1])};
  if (!sources[0] || !sources[1]) {
    std::fprintf(stderr, "cannot read the inputs\n");
    return 1;
  }
  AVFormatContext* out = nullptr;
  avformat_alloc_output_context2(&out, nullptr, "mpegts", nullptr);
  if (!out || avio_open_dyn_buf(&out->pb) < 0) return 1;
  // Output stream i belongs to source i, which the packet loop relies on. Only stream 0 of a
  // source is described, so each input should hold a single track.
  for (auto* source : sources) {
    AVStream* stream = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(stream->codecpar, source->streams[0]->codecpar);
    // The tag copied from MP4 need not suit MPEG-TS; zero lets the muxer choose.
    stream->codecpar->codec_tag = 0;
  }
  if (avformat_write_header(out, nullptr) < 0) return 1;
  // The two inputs interleaved by time, as ffmpeg does.
  AVPacket* packets[2] = {av_packet_alloc(), av_packet_alloc()};
  bool have[2] = {false, false};
  bool ended[2] = {false, false};
  for (;;) {
    // Keeps one waiting packet per input, so that the choice below sees the next one of both.
    for (int i = 0; i < 2; ++i) {
      if (!have[i] && !ended[i]) {
        if (av_read_frame(sources[i], packets[i]) < 0) {
          ended[i] = true;
        } else {
          have[i] = true;
        }
      }
    }
    int next = -1;
    for (int i = 0; i < 2; ++i) {
      if (!have[i]) continue;
      // Each dts is compared in its own time base: 1024 at 1/48000 (21 ms) goes before 3000 at
      // 1/90000 (33 ms). On a tie the first input wins.
      if (next < 0 || av_compare_ts(packets[i]->dts, sources[i]->streams[0]->time_base, packets[next]->dts,
                                    sources[next]->streams[0]->time_base) < 0) {
        next = i;
      }
    }
    if (next < 0) break;
    AVPacket* packet = packets[next];
    // Writing the header settled the output time base; at 1/90000, 1024 ticks of 1/48000 become
    // 1920.
    av_packet_rescale_ts(packet, sources[next]->streams[0]->time_base, out->streams[next]->time_base);
    packet->stream_index = next;
    packet->pos = -1;
    // Takes over the packet's data and leaves it blank, so the same AVPacket can be filled again
    // without an unref.
    if (av_interleaved_write_frame(out, packet) < 0) return 1;
    have[next] = false;
  }
  // Flushes packets still queued for interleaving, so it has to precede taking the buffer.
  av_write_trailer(out);
  uint8_t* bytes = nullptr;
  const int size = avio_close_dyn_buf(out->pb, &bytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  av_free(bytes);
  std::printf("%d %.6f\n", size, seconds);
  return 0;
}
