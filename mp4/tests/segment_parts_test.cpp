/*
 * Checks that splitInitAndMedia finds where the media begins behind the first two boxes, on a
 * fixture and on hand-built boxes whose size fields are valid, too small, too large or zero.
 */
#include "mp4/segment_parts.h"

#include <gtest/gtest.h>

#include "mp4/tests/box_builder.h"
#include "mp4/tests/media_tools.h"

namespace mp4 {
namespace {

using namespace mp4::test;

TEST(SegmentParts, FixtureSplitsBehindFtypAndMoov) {
  const Bytes init = readFile(fs::path(VEXA_FIXTURES_DIR) / "h264_high" / "init.mp4");
  const Bytes data = fixtureSegment("h264_high", 0);
  auto parts = splitInitAndMedia(data);
  ASSERT_TRUE(parts) << parts.error().message;
  EXPECT_EQ(parts->mediaOffset, init.size());
  EXPECT_EQ(parts->mediaSize, data.size() - init.size());
}

TEST(SegmentParts, SizesAreCheckedAndAnEmptyMediaPartIsAFailure) {
  const Bytes moof = box("moof", zeros(8));
  struct Case {
    const char* name;
    Bytes data;
    ErrorCode code;  // None: succeeds with `offset`
    uint64_t offset;
  };
  // A 64-bit size makes a box header 16 bytes instead of 8, so the first row's media begins at (16
  // + 8) + (16 + 4) = 44. A size of 400 with 16 bytes present counts as Truncated, but a size of
  // 4, less than its own header, as Corrupt.
  const Case cases[] = {
      {"64-bit sizes", cat(largeBox("ftyp", zeros(8)), largeBox("moov", zeros(4)), moof), ErrorCode::None, 24 + 20},
      {"shorter than a header", Bytes{0, 0, 0}, ErrorCode::Truncated, 0},
      {"size below the header", cat(u32(4), text("ftyp"), moof), ErrorCode::Corrupt, 0},
      {"first box past the data", cat(u32(400), text("ftyp"), zeros(8)), ErrorCode::Truncated, 0},
      {"one box only", box("ftyp", zeros(8)), ErrorCode::Truncated, 0},
      {"nothing behind the two boxes", cat(box("ftyp", zeros(8)), box("moov", zeros(8))), ErrorCode::Truncated, 0},
      {"second box to the end", cat(box("ftyp", zeros(8)), u32(0), text("moov"), zeros(30)), ErrorCode::Corrupt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = splitInitAndMedia(c.data);
    if (c.code == ErrorCode::None) {
      ASSERT_TRUE(parts) << parts.error().message;
      EXPECT_EQ(parts->mediaOffset, c.offset);
      // The media part must reach the last byte: 44 + 16 for the moof = 60.
      EXPECT_EQ(parts->mediaOffset + parts->mediaSize, c.data.size());
    } else {
      // A failed ASSERT leaves the test, so parts.error() is not read from a success, and later
      // rows do not run.
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().code, c.code) << parts.error().message;
    }
  }
}

}  // namespace
}  // namespace mp4
