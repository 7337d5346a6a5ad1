// libframegrab.so as the streaming server uses it: loaded with dlopen, "convert" found with
// dlsym, JPEG bytes judged by ffprobe and ffmpeg.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>

#include "framegrab/tests/preview_mp4.h"

namespace framegrab {
namespace {

using namespace test;
using ConvertFn = unsigned char* (*)(const unsigned char*, int*);

// Loads the shared library once, before the suite's first test, and keeps the handle and the
// function pointer in statics that the tests share. Each test therefore calls the same loaded copy
// through the C signature alone, and nothing unloads it afterwards.
class Library : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves the library's undefined functions at load, so a missing dependency fails
    // here with a dlerror text rather than at a later call.
    handle_ = dlopen(VEXA_FRAMEGRAB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    convert_ = reinterpret_cast<ConvertFn>(dlsym(handle_, "convert"));
    ASSERT_NE(convert_, nullptr);
  }

  // The JPEG of the file, or empty; size must come back unchanged on failure.
  static Bytes jpegOf(const Bytes& file) {
    // The size argument works both ways: it carries the MP4 length in and the JPEG length out.
    int size = static_cast<int>(file.size());
    unsigned char* out = convert_(file.data(), &size);
    if (out == nullptr) {
      EXPECT_EQ(size, static_cast<int>(file.size())) << "size changed on failure";
      return {};
    }
    // The bytes are copied before the free, because the returned buffer comes from malloc and
    // belongs to the caller.
    Bytes jpeg(out, out + size);
    std::free(out);
    return jpeg;
  }

  static void* handle_;
  static ConvertFn convert_;
};
void* Library::handle_ = nullptr;
ConvertFn Library::convert_ = nullptr;

TEST_F(Library, ExportsOnlyConvert) {
  const auto nm = tool({"nm", "-D", "--defined-only", VEXA_FRAMEGRAB_LIBRARY});
  ASSERT_TRUE(nm.ok()) << nm.out;
  std::istringstream lines(nm.out);
  std::string line;
  std::vector<std::string> symbols;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, kind, name;
    fields >> address >> kind >> name;
    // Defined symbols print as address, kind and name. A line with fewer than three fields leaves
    // name empty and is skipped.
    if (!name.empty()) symbols.push_back(name);
  }
  EXPECT_EQ(symbols, std::vector<std::string>{"convert"}) << nm.out;
}

TEST_F(Library, MuxedFileBecomesAJpegCloseToFfmpegsDecode) {
  TempDir dir;
  // A one-sample MP4 written by ffmpeg's own muxer, moov first.
  const auto muxed = tool({"ffmpeg", "-v", "error", "-f", "h264", "-i", kFixture, "-c", "copy", "-movflags", "+faststart",
                           dir.file("one.mp4")});
  // With "-c copy" the muxer keeps the coded picture as it is, so the fixture can serve as the
  // reference below.
  ASSERT_TRUE(muxed.ok()) << muxed.out;
  Bytes jpeg = jpegOf(readBytes(dir.file("one.mp4")));
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  writeBytes(dir.file("out.jpg"), jpeg);

  const auto probe = tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,width,height", "-of", "csv=p=0", dir.file("out.jpg")});
  ASSERT_TRUE(probe.ok()) << probe.out;
  EXPECT_EQ(probe.out, "mjpeg,320,240\n");

  const auto decoded = tool({"ffmpeg", "-v", "error", "-i", dir.file("out.jpg"), "-pix_fmt", "rgb24", "-f", "rawvideo",
                             dir.file("jpg.rgb")});
  ASSERT_TRUE(decoded.ok()) << decoded.out;
  const auto reference = tool({"ffmpeg", "-v", "error", "-f", "h264", "-i", kFixture, "-frames:v", "1", "-pix_fmt",
                               "rgb24", "-f", "rawvideo", dir.file("ref.rgb")});
  ASSERT_TRUE(reference.ok()) << reference.out;
  // 35 dB allows a mean squared error of about 20.6 (65025 / 10^3.5), which leaves room for JPEG
  // loss. psnr gives 0 for images of unequal size, so wrong dimensions fail here too.
  EXPECT_GE(psnr(readBytes(dir.file("jpg.rgb")), readBytes(dir.file("ref.rgb"))), 35.0);
}

TEST_F(Library, SameInputSameBytesAlsoFromSeveralThreads) {
  const Bytes file = PreviewMp4::fromFixture().build();
  const Bytes first = jpegOf(file);
  ASSERT_FALSE(first.empty());
  std::vector<Bytes> results(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector is not resized while they run. r
  // refers to the element itself, so the captured reference stays good after the loop step ends.
  for (auto& r : results) threads.emplace_back([&] { r = jpegOf(file); });
  for (auto& t : threads) t.join();
  for (const Bytes& r : results) EXPECT_EQ(r, first);
}

TEST_F(Library, FailuresReturnNullAndKeepTheSize) {
  PreviewMp4 noRecord = PreviewMp4::fromFixture();
  noRecord.record.reset();
  EXPECT_TRUE(jpegOf(noRecord.build()).empty());
  EXPECT_TRUE(jpegOf(Bytes(7, 0)).empty());

  const Bytes file = PreviewMp4::fromFixture().build();
  // convert refuses these sizes before it looks at the bytes, even though the file behind them is
  // a good one.
  for (int size : {0, -5}) {
    int inOut = size;
    EXPECT_EQ(convert_(file.data(), &inOut), nullptr);
    EXPECT_EQ(inOut, size);
  }
  int size = 10;
  EXPECT_EQ(convert_(nullptr, &size), nullptr);
  EXPECT_EQ(size, 10);
}

}  // namespace
}  // namespace framegrab
