// Common Encryption throughput: encrypts one fragmented MP4 (init + fragment) `count`
// times with mp4::encryptCenc and prints the seconds per build. Driven by cenc.sh next
// to openssl enc over the same number of bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "mp4/cenc.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <file.mp4> cenc|cbcs <count>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const mp4::Bytes data((std::istreambuf_iterator<char>(in)), {});
  mp4::CencParams params;
  params.scheme = std::string(argv[2]) == "cbcs" ? mp4::CencScheme::Cbcs : mp4::CencScheme::Cenc;
  params.key = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
  params.iv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  const int count = std::atoi(argv[3]);
  size_t written = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    auto out = mp4::encryptCenc(params, 1, data);
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().message.c_str());
      return 1;
    }
    written += out->size();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.9f %zu\n", took.count() / count, written / static_cast<size_t>(count));
  return 0;
}
