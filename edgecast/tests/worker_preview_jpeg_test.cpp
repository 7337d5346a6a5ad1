// JPEG previews through the worker with the preview decoder library on the loader's path:
// the picture checked against ffmpeg's own decode of the same frame, live and archive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edgecast/tests/preview_data.h"
#include "edgecast/tests/test_support.h"
#include "edgecast/tests/worker_rig.h"
#include "tests/support/picture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace edgecast {
namespace {

using server::Cached;
using server::Processed;
using testsupport::WorkerRig;

void expectPictureOf(const std::string& jpeg, const std::string& source) {
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  testsupport::TempDir dir;
  const std::string jpegPath = dir.write("preview.jpg", jpeg);
  const ::testsupport::ToolResult probe = ::testsupport::runTool(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", jpegPath});
  ASSERT_TRUE(probe.ok()) << probe.out;
  EXPECT_EQ(probe.out, "mjpeg,320,180\n");
  EXPECT_GE(::testsupport::psnr(::testsupport::firstPictureRgb(jpegPath),
                                ::testsupport::firstPictureRgb(dir.write("source.mp4", source))),
            35.0);
}

TEST(WorkerPreviewJpeg, LiveThenCachedAndArchive) {
  WorkerRig rig({WorkerRig::record("cam1", 1)});
  const std::string data = testsupport::initAndFirstFragment("h264_baseline");
  rig.storage.setResponder([data](const std::string&, const std::string&) { return std::make_pair(200, data); });

  const testsupport::WorkerReply live = rig.get("/cam1/preview.jpg");
  ASSERT_EQ(live.code, Processed) << live.body;
  // Asked again at once, before the slow picture check, so that the kept preview is still fresh
  // on a busy machine.
  const testsupport::WorkerReply again = rig.get("/cam1/preview.jpg");
  EXPECT_EQ(again.code, Cached);
  EXPECT_EQ(again.body, live.body);
  expectPictureOf(live.body, data);

  const testsupport::WorkerReply archive = rig.get("/cam1/2023/11/14/22/13/20preview.jpg");
  ASSERT_EQ(archive.code, Processed) << archive.body;
  EXPECT_EQ(archive.body, live.body);
  const std::vector<testsupport::FakeStorage::Post> posts = rig.storage.takePosts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(testsupport::dataAsked(posts[1].body).time, 17000000000000u);
}

}  // namespace
}  // namespace edgecast
