#pragma once
// Pictures compared with ffmpeg as the decoder: the first picture of a file as packed RGB
// or as the MD5 of its YUV planes, and the PSNR of two pictures of the same size.

#include <cmath>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace testsupport {

// The first picture of `path` as packed RGB (written next to it as path + ".rgb"); empty
// when ffmpeg cannot decode it.
inline std::string firstPictureRgb(const std::string& path) {
  const std::string out = path + ".rgb";
  const ToolResult r =
      runTool({"ffmpeg", "-v", "error", "-y", "-i", path, "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", out});
  return r.ok() ? readFile(out) : std::string();
}

// ffmpeg's "MD5=..." line of the first picture of `path` in 4:2:0; empty when it cannot
// decode it.
inline std::string firstPictureMd5(const std::string& path) {
  const ToolResult r =
      runTool({"ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "md5", "-"});
  return r.ok() ? r.out : std::string();
}

// PSNR in dB of two 8-bit pictures of the same layout; 0 when they differ in size or are
// empty, 99 when they are equal.
inline double psnr(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace testsupport
