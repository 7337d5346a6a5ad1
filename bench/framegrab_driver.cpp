// Loads libframegrab.so as the streaming server does and turns one preview MP4 into a JPEG
// `count` times; prints the seconds per preview.
//   framegrab_driver <library> <file.mp4> <count>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <library> <file.mp4> <count>\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  using Convert = unsigned char* (*)(const unsigned char*, int*);
  auto convert = reinterpret_cast<Convert>(dlsym(library, "convert"));
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<unsigned char> mp4((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int count = std::atoi(argv[3]);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    int size = static_cast<int>(mp4.size());
    unsigned char* jpeg = convert(mp4.data(), &size);
    if (jpeg == nullptr) {
      std::fprintf(stderr, "convert failed\n");
      return 1;
    }
    std::free(jpeg);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f\n", seconds / count);
  return 0;
}
