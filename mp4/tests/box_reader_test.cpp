/*
 * Checks how BoxReader walks hand-built boxes: next() steps along one level, children() opens the
 * level below, and find() searches a level by type. An empty result from next() means either the
 * end or damage, so the tests look at error() to tell the two apart. Offsets are expected to be
 * absolute in the input, even for nested boxes.
 */
#include "mp4/box_reader.h"

#include <gtest/gtest.h>

#include "mp4/tests/box_builder.h"

namespace mp4 {
namespace {

using namespace mp4::test;

// Collects boxes until next() gives none. That also happens on damage, so the callers check
// reader.error() afterwards.
std::vector<Box> readAll(BoxReader& reader) {
  std::vector<Box> boxes;
  while (auto b = reader.next()) boxes.push_back(*b);
  return boxes;
}

TEST(BoxReader, ReadsSizesOf32And64BitsAndToTheEnd) {
  // The boxes start at 0, at 8 + 3 = 11 and at 11 + 16 + 4 = 31. The last has size 0, which means
  // it runs to the end of the data.
  const Bytes data = cat(box("free", text("abc")), largeBox("skip", text("0123")),
                         cat(u32(0), text("mdat"), text("tail bytes")));
  BoxReader reader(data);
  auto boxes = readAll(reader);
  ASSERT_FALSE(reader.error()) << reader.error().message;
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].type, fourcc("free"));
  EXPECT_EQ(boxes[0].size(), 11u);
  EXPECT_EQ(boxes[0].payload.size(), 3u);
  EXPECT_EQ(boxes[1].type, fourcc("skip"));
  EXPECT_TRUE(boxes[1].largeSize);
  EXPECT_EQ(boxes[1].headerSize, 16u);
  EXPECT_EQ(boxes[1].offset, 11u);
  EXPECT_EQ(std::string(boxes[1].payload.begin(), boxes[1].payload.end()), "0123");
  EXPECT_TRUE(boxes[2].toEnd);
  EXPECT_EQ(boxes[2].offset, 31u);
  EXPECT_EQ(std::string(boxes[2].payload.begin(), boxes[2].payload.end()), "tail bytes");
}

TEST(BoxReader, ChildrenCarryAbsoluteOffsetsAndStayInsideTheirParent) {
  // The inner box claims more than its parent holds, although the outer span would have room.
  const Bytes inner = cat(u32(40), text("tkhd"), zeros(4));
  // After the empty edts, 12 bytes are left in trak, but tkhd claims 40. The 64 zeros behind trak
  // would satisfy a reader that checked against the whole input.
  const Bytes data = cat(box("trak", {box("edts", Bytes{}), inner}), zeros(64));
  BoxReader top(data);
  auto trak = top.next();
  ASSERT_TRUE(trak);
  BoxReader kids = top.children(*trak);
  auto edts = kids.next();
  ASSERT_TRUE(edts);
  EXPECT_EQ(edts->offset, 8u);
  EXPECT_EQ(edts->depth, 1u);
  EXPECT_FALSE(kids.next());
  EXPECT_EQ(kids.error().code, ErrorCode::Truncated);
  EXPECT_NE(kids.error().message.find("tkhd"), std::string::npos);
}

struct DamageCase {
  const char* name;
  Bytes data;
  ErrorCode code;
  size_t goodBoxes;
};

TEST(BoxReader, DamageStopsTheLevelAndKeepsWhatCameBefore) {
  const Bytes good = box("free", Bytes{});
  // Where a good box comes first it must still be returned. The second case also has a good box
  // after the damage, which must not be picked up; the size of all ones would wrap if it were
  // added to an offset.
  const DamageCase cases[] = {
      {"header cut short", cat(good, u32(8), text("fr")), ErrorCode::Truncated, 1},
      {"size below the header", cat(good, u32(7), text("free"), good), ErrorCode::Corrupt, 1},
      {"size past the end", cat(good, u32(100), text("free")), ErrorCode::Truncated, 1},
      {"64-bit size cut short", cat(good, u32(1), text("free"), u32(0)), ErrorCode::Truncated, 1},
      {"64-bit size below its header", cat(good, u32(1), text("free"), u64(12)), ErrorCode::Corrupt, 1},
      {"64-bit size beyond any span", cat(u32(1), text("free"), u64(~0ull)), ErrorCode::Truncated, 0},
      {"uuid without its user type", cat(u32(16), text("uuid"), zeros(8)), ErrorCode::Truncated, 0},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoxReader reader(c.data);
    auto boxes = readAll(reader);
    EXPECT_EQ(boxes.size(), c.goodBoxes);
    EXPECT_EQ(reader.error().code, c.code);
    EXPECT_FALSE(reader.next());  // stays stopped
  }
}

TEST(BoxReader, NestingDepthIsCapped) {
  Bytes data = box("free", Bytes{});
  // Two levels more than the cap, so children() has to refuse at depth kMaxDepth before the walk
  // reaches the innermost box.
  for (unsigned i = 0; i < BoxReader::kMaxDepth + 2; ++i) data = box("moov", data);
  BoxReader reader(data);
  unsigned depth = 0;
  Error error;
  std::optional<Box> current = reader.next();
  BoxReader level = reader;
  while (current) {
    depth = current->depth;
    BoxReader kids = level.children(*current);
    if (kids.error()) {
      error = kids.error();
      break;
    }
    current = kids.next();
    // The level moves down together with current, so children() is asked of the reader that
    // returned the box.
    level = kids;
  }
  EXPECT_EQ(error.code, ErrorCode::TooDeep);
  EXPECT_EQ(depth, BoxReader::kMaxDepth);
}

TEST(BoxReader, ChildrenAfterFixedFieldsAndFind) {
  const Bytes data = box("stsd", cat(fullBox(0, 0), u32(2), box("avc1", Bytes{}), box("mp4a", Bytes{})));
  BoxReader top(data);
  auto stsd = top.next();
  ASSERT_TRUE(stsd);
  // Skips the version, flags and entry count. The entries then start at 8 + 8 = 16, and mp4a
  // follows the 8 bytes of avc1 at 24. A skip of 100 is beyond the 24-byte payload.
  BoxReader entries = top.children(*stsd, 8);
  auto mp4a = entries.find(fourcc("mp4a"));
  ASSERT_TRUE(mp4a);
  EXPECT_EQ(mp4a->offset, 24u);
  EXPECT_EQ(top.children(*stsd, 100).error().code, ErrorCode::Truncated);
}

TEST(BoxReader, FourccText) {
  EXPECT_EQ(fourccToString(fourcc("ac-3")), "ac-3");
  EXPECT_EQ(fourccToString(0x61620063), "ab");  // a zero byte ends the text
  EXPECT_EQ(fourccPrintable(0x61620063), "ab.c");
}

}  // namespace
}  // namespace mp4
