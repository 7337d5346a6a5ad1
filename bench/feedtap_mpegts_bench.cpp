// Throughput of the ingest chain for one source: the input reader over a file, PSI
// decoding, PCR conversion and segmenting, on one thread.
//
//   feedtap_mpegts_bench make <input.ts> <output.ts> <megabytes>
//     repeats the input to the given size, shifting the PCRs of every repetition and
//     renumbering continuity counters so that the result is one continuous stream;
//   feedtap_mpegts_bench run <file.ts> [target seconds]
//     reads the file through the reader and the processor and prints MB/s.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "feedtap/src/datastream/data_stream.h"
#include "feedtap/src/hls/hls_segmenter.h"
#include "feedtap/src/mpegts/mpegts_processor.h"

namespace feedtap {

namespace {

int make(const char* input, const char* output, long megabytes) {
  std::ifstream in(input, std::ios::binary);
  std::vector<uint8_t> src{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  src.resize(src.size() / 188 * 188);
  if (src.empty()) return 1;
  // The span of the PCR clock of one repetition, plus one average PCR interval.
  int64_t first = -1, last = -1, count = 0;
  for (size_t at = 0; at < src.size(); at += 188) {
    int64_t pcr = mpegts::MpegTsProcessor::pcrBaseOf(&src[at]);
    if (pcr < 0) continue;
    if (first < 0) first = pcr;
    last = pcr;
    ++count;
  }
  const int64_t span = count > 1 ? (last - first) + (last - first) / (count - 1) : 90000;
  std::ofstream out(output, std::ios::binary);
  const uint64_t target = static_cast<uint64_t>(megabytes) * 1000000;
  std::map<int, uint8_t> counters;
  std::vector<uint8_t> copy(src.size());
  uint64_t written = 0;
  for (int64_t rep = 0; written < target; ++rep) {
    std::memcpy(copy.data(), src.data(), src.size());
    for (size_t at = 0; at < copy.size(); at += 188) {
      uint8_t* p = &copy[at];
      const int pid = ((p[1] & 0x1F) << 8) | p[2];
      if (p[3] & 0x10) {  // a payload: the counter moves on
        uint8_t& cc = counters[pid];
        p[3] = static_cast<uint8_t>((p[3] & 0xF0) | cc);
        cc = (cc + 1) & 0x0F;
      }
      int64_t pcr = mpegts::MpegTsProcessor::pcrBaseOf(p);
      if (pcr >= 0) {
        pcr = (pcr + rep * span) & ((int64_t{1} << 33) - 1);
        p[6] = static_cast<uint8_t>(pcr >> 25);
        p[7] = static_cast<uint8_t>(pcr >> 17);
        p[8] = static_cast<uint8_t>(pcr >> 9);
        p[9] = static_cast<uint8_t>(pcr >> 1);
        p[10] = static_cast<uint8_t>((p[10] & 0x7F) | ((pcr & 1) << 7));
      }
    }
    out.write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
    written += copy.size();
  }
  return out ? 0 : 1;
}

int run(const char* path, int targetSeconds) {
  struct stat st {};
  if (::stat(path, &st) != 0) return 1;
  const uint64_t size = static_cast<uint64_t>(st.st_size) / 188 * 188;

  uint64_t segments = 0, segmentBytes = 0;
  std::vector<uint8_t> kept;
  auto segmenter = std::make_shared<hls::HlsSegmenter>(
      [&](long, unsigned long, std::vector<uint8_t>&& bytes) {
        ++segments;
        segmentBytes += bytes.size();
        kept.assign(bytes.begin(), bytes.end());  // a consumer keeps a copy
      });
  segmenter->setTargetDuration(targetSeconds);
  mpegts::MpegTsProcessor processor(segmenter);

  std::mutex mutex;
  std::condition_variable done;
  uint64_t handed = 0;
  std::chrono::steady_clock::time_point start, end;
  {
    std::unique_lock<std::mutex> lock(mutex);
    start = std::chrono::steady_clock::now();
    datastream::DataStream reader(path, [&](const uint8_t* data, size_t n) {
      processor.process(data, n);
      std::lock_guard<std::mutex> guard(mutex);
      handed += n;
      if (handed >= size) {
        end = std::chrono::steady_clock::now();
        done.notify_all();
      }
    });
    done.wait(lock, [&] { return handed >= size; });
    lock.unlock();
  }
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double mbps = static_cast<double>(size) / seconds / 1e6;
  std::fprintf(stderr, "segments: %llu (%llu bytes), streams: %zu\n",
               static_cast<unsigned long long>(segments), static_cast<unsigned long long>(segmentBytes),
               processor.getDescription().streams.size());
  std::printf("%.1f\n", mbps);
  return segments > 0 ? 0 : 1;
}

}  // namespace
}  // namespace feedtap

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "make") == 0) return feedtap::make(argv[2], argv[3], std::atol(argv[4]));
  if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return feedtap::run(argv[2], argc >= 4 ? std::atoi(argv[3]) : 10);
  std::fprintf(stderr, "usage: %s make <in.ts> <out.ts> <MB> | run <file.ts> [target seconds]\n", argv[0]);
  return 2;
}

