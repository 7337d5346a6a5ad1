// The run-time loader of the preview decoder library: missing library, library without the
// entry, then the real one, all in one process as the server meets them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edgecast/src/transcode/framegrab.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace edgecast {
namespace {

TEST(PreviewConverter, RetriesUntilTheLibraryLoadsThenStaysQuiet) {
  ::testsupport::TempDir dir;
  ::testsupport::LogCapture log;

  const std::string mp4Path = dir.file("one.mp4");
  const std::string fixture = std::string(VEXA_FIXTURES_DIR) + "/preview/idr_320x240.h264";
  const auto muxed = ::testsupport::runTool(
      {"ffmpeg", "-v", "error", "-f", "h264", "-i", fixture, "-c", "copy", "-movflags", "+faststart", mp4Path},
      {.withStderr = true});
  ASSERT_TRUE(muxed.ok()) << muxed.out;
  const std::string bytes = ::testsupport::readFile(mp4Path);
  const std::vector<char> mp4(bytes.begin(), bytes.end());

  transcode::PreviewConverter missing("libframegrab-not-installed.so");
  EXPECT_FALSE(missing.loaded());
  EXPECT_TRUE(missing.convert(mp4).empty());
  EXPECT_NE(log.text().find("Cannot open libframegrab: libframegrab-not-installed.so"), std::string::npos)
      << log.text();

  transcode::PreviewConverter noEntry(VEXA_NO_ENTRY_LIBRARY);
  EXPECT_FALSE(noEntry.loaded());
  EXPECT_TRUE(noEntry.convert(mp4).empty());
  EXPECT_NE(log.text().find("Cannot load convert function from libframegrab: "), std::string::npos);

  transcode::PreviewConverter real(VEXA_FRAMEGRAB_LIBRARY);
  ASSERT_TRUE(real.loaded());
  std::vector<char> jpeg = real.convert(mp4);
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  EXPECT_TRUE(real.convert({'n', 'o'}).empty());

  // Loaded once: later converters use it whatever name they are given, and log nothing.
  const std::string before = log.text();
  transcode::PreviewConverter later;
  EXPECT_TRUE(later.loaded());
  EXPECT_EQ(later.convert(mp4), jpeg);
  EXPECT_EQ(log.text(), before);
}

}  // namespace
}  // namespace edgecast
