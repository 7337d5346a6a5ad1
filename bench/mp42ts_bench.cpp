// Remuxing fragmented MP4 to MPEG-TS as a program: reads a video and an audio track (each an
// init segment followed by fragments), muxes them into one transport stream and writes it,
// the same job as `ffmpeg -i video -i audio -c copy -f mpegts out.ts`.
//
//   mp42ts_bench <video.mp4> <audio.mp4> <out.ts>
//     prints: input bytes, output bytes, seconds spent in mux()

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "edgecast/src/muxer/mp42ts.h"

static std::vector<char> load(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<char> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <video.mp4> <audio.mp4> <out.ts>\n", argv[0]);
    return 2;
  }
  std::vector<char> video = load(argv[1]), audio = load(argv[2]);
  const size_t in = video.size() + audio.size();
  const auto t0 = std::chrono::steady_clock::now();
  edgecast::muxer::Mp42Ts muxer(std::move(video), std::move(audio));
  if (!muxer.mux()) {
    std::fprintf(stderr, "%s: %s\n", muxer.error().message.c_str(), muxer.error().detail.c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(muxer.output().data()), static_cast<std::streamsize>(muxer.output().size()));
  std::printf("%zu %zu %.6f\n", in, muxer.output().size(), seconds);
  return 0;
}
