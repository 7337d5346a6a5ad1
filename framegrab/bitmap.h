#pragma once
// A decoded picture: width x height pixels of four bytes each (R, G, B, A), rows from the
// top with no padding; A is always 255.

#include <cstdint>
#include <vector>

namespace framegrab {

struct Bitmap {
  std::vector<unsigned char> pixels;
  uint64_t width = 0;
  uint64_t height = 0;
};

}  // namespace framegrab
