// The run-time loader of the preview decoder library: missing library, library without the
// entry, then the real one, all in one process as the server meets them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/logger.h"
#include "edgecast/src/transcode/framegrab.h"

namespace edgecast {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PreviewConverter, RetriesUntilTheLibraryLoadsThenStaysQuiet) {
  char dir[] = "/tmp/preview_converter_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/main.log";
  Logger::setMainLogFile(log, Logger::kDefaultRotationSize);

  const std::string mp4Path = std::string(dir) + "/one.mp4";
  const std::string fixture = std::string(VEXA_FIXTURES_DIR) + "/preview/idr_320x240.h264";
  ASSERT_EQ(std::system(("ffmpeg -v error -f h264 -i '" + fixture + "' -c copy -movflags +faststart '" + mp4Path + "'")
                            .c_str()),
            0);
  std::ifstream in(mp4Path, std::ios::binary);
  const std::vector<char> mp4((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  transcode::PreviewConverter missing("libframegrab-not-installed.so");
  EXPECT_FALSE(missing.loaded());
  EXPECT_TRUE(missing.convert(mp4).empty());
  EXPECT_NE(readText(log).find("Cannot open libframegrab: libframegrab-not-installed.so"), std::string::npos)
      << readText(log);

  transcode::PreviewConverter noEntry(VEXA_NO_ENTRY_LIBRARY);
  EXPECT_FALSE(noEntry.loaded());
  EXPECT_TRUE(noEntry.convert(mp4).empty());
  EXPECT_NE(readText(log).find("Cannot load convert function from libframegrab: "), std::string::npos);

  transcode::PreviewConverter real(VEXA_FRAMEGRAB_LIBRARY);
  ASSERT_TRUE(real.loaded());
  std::vector<char> jpeg = real.convert(mp4);
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  EXPECT_TRUE(real.convert({'n', 'o'}).empty());

  // Loaded once: later converters use it whatever name they are given, and log nothing.
  const std::string before = readText(log);
  transcode::PreviewConverter later;
  EXPECT_TRUE(later.loaded());
  EXPECT_EQ(later.convert(mp4), jpeg);
  EXPECT_EQ(readText(log), before);

  Logger::setMainLogFile("", Logger::kDefaultRotationSize);
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
}  // namespace edgecast
