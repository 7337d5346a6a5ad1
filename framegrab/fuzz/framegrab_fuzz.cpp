// libFuzzer entry: any bytes as the MP4 handed to convert. Preview MP4s are rebuilt from
// stored media, so what reaches the decoder comes from outside.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" unsigned char* convert(const unsigned char* mp4, int* size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // An exact-size copy, so the sanitizer sees a read one byte past the end.
  std::vector<unsigned char> input(data, data + size);
  int length = static_cast<int>(size);
  unsigned char* jpeg = convert(input.data(), &length);
  std::free(jpeg);
  return 0;
}
