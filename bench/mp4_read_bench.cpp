// Speed of the MP4 reading layer on one thread: the init-segment model plus the
// fragment sample reader over a whole fragmented MP4 file held in memory, and the
// media-information tree of its init part.
//
//   mp4_read_bench <file.mp4> [passes]
//     prints one line per measure and, last, the best time of one full read in seconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "mp4/fragment_reader.h"
#include "mp4/init_segment.h"
#include "transport/resource/mediainfo.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.mp4> [passes]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const int passes = argc > 2 ? std::atoi(argv[2]) : 20;
  using Clock = std::chrono::steady_clock;

  double best = 1e9;
  size_t samples = 0;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = Clock::now();
    const mp4::InitSegment init = mp4::parseInitSegment(data);
    if (!init.movie) return 1;
    auto fragments = mp4::readFragments(data, init.movie->trackExtends);
    if (!fragments) {
      std::fprintf(stderr, "read failed: %s\n", fragments.error().message.c_str());
      return 1;
    }
    size_t count = 0;
    uint64_t checksum = 0;
    for (const mp4::Fragment& f : *fragments)
      for (const mp4::TrackFragment& t : f.tracks)
        for (const mp4::Sample& s : t.samples) {
          checksum += s.size + s.decodeTime;
          ++count;
        }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, seconds);
    samples = count + (checksum == 1 ? 1 : 0);
  }

  // The media-information tree of the init part alone.
  const mp4::InitSegment init = mp4::parseInitSegment(data);
  const std::vector<uint8_t> initBytes(data.begin(), data.begin() + static_cast<long>(init.movie->offset + init.movie->size));
  const int rounds = 2000;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) resource::MediaInfo mi{std::vector<uint8_t>(initBytes)};
  const double perInit = std::chrono::duration<double>(Clock::now() - t0).count() / rounds;

  std::printf("bytes: %zu, samples: %zu\n", data.size(), samples);
  // The reader indexes samples without touching their bytes, so MB/s is the rate at
  // which fragmented data is made addressable, not a copy rate.
  std::printf("fragment read: %.0f samples/ms, %.1f MB of fragments indexed per ms\n", samples / best / 1e3,
              data.size() / best / 1e9);
  std::printf("media information from init: %.1f us per init segment (%zu bytes)\n", perInit * 1e6, initBytes.size());
  std::printf("%.6f\n", best);
  return 0;
}
