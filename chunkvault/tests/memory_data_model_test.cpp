/*
 * Drives the in-memory data model through append, read, removal and space reporting, and checks
 * the answers together with the log lines they cause. Each test builds its own model, so chunk
 * numbers and stored bytes start from zero. Within a test the order of calls matters, because a
 * stored fragment moves both the next chunk number and the used total.
 */
#include "chunkvault/src/storage/memory_data_model.h"

#include <gtest/gtest.h>

#include "chunkvault/tests/test_support.h"

namespace chunkvault {

using storage::Bytes;
using storage::MemoryDataModel;

TEST(MemoryDataModelTest, ChunkNumbersAreOffsetsPerItemAndTrack) {
  MemoryDataModel m("mem", 0);
  EXPECT_EQ(m.appendFragment("r", 10, 1, {1}), 0);
  EXPECT_EQ(m.appendFragment("r", 10, 1, {2, 2}), 1);
  EXPECT_EQ(m.appendFragment("r", 10, 1, {3, 3, 3}), 2);
  EXPECT_EQ(m.appendFragment("r", 10, 2, {4}), 0);
  EXPECT_EQ(m.appendFragment("other", 10, 1, {5}), 0);
  EXPECT_EQ(m.appendIndex("r", 10, 1, {9, 9}), 3);  // keeps nothing, answers a count
  Bytes out;
  ASSERT_TRUE(m.readFragment("r", 10, 1, 1, 2, out));
  EXPECT_EQ(out, (Bytes{2, 2}));
  // A sentinel value goes in first, so that the refused reads below can be shown to leave the
  // caller's buffer untouched.
  out = {7};
  EXPECT_FALSE(m.readFragment("r", 10, 1, 1, 3, out));  // wrong size
  EXPECT_FALSE(m.readFragment("r", 10, 1, 3, 1, out));  // no such chunk
  EXPECT_FALSE(m.readFragment("r", 11, 1, 0, 1, out));  // no such item
  EXPECT_FALSE(m.readFragment("nobody", 10, 1, 0, 1, out));
  EXPECT_EQ(out, Bytes{7});
  EXPECT_TRUE(m.loadStreamsIndexesForSyncTime("r", 10).empty());
  EXPECT_TRUE(m.selectResourceNames().empty());
  EXPECT_TRUE(m.writeInit("r", 10, 1, {1}));
  EXPECT_TRUE(m.loadInitFragmentsForSyncTime("r", 10).empty());

  EXPECT_TRUE(m.removeFragments("r", 10));
  // Removing an item that was not stored still answers true, so a removal can be repeated without
  // harm.
  EXPECT_TRUE(m.removeFragments("r", 99));
  EXPECT_FALSE(m.readFragment("r", 10, 1, 0, 1, out));
  // Numbering starts again at 0, so a chunk number taken before the removal must not be used on
  // the refilled item.
  EXPECT_EQ(m.appendFragment("r", 10, 1, {1}), 0);
}

TEST(MemoryDataModelTest, LimitIsReportedNotEnforced) {
  {
    testsupport::LogCapture log;
    MemoryDataModel m("mem", 1000);
    // 999 of 1000 bytes leaves 1 free and is not over. One more byte makes exactly 1000, and that
    // already counts as over capacity.
    EXPECT_EQ(m.appendFragment("r", 1, 1, Bytes(999, 0)), 0);
    EXPECT_FALSE(m.isOverCapacity());
    EXPECT_TRUE(log.contains("Free on mem: 1 of:1000"));
    EXPECT_EQ(m.appendFragment("r", 1, 1, Bytes(1, 0)), 1);
    EXPECT_TRUE(m.isOverCapacity());
    EXPECT_TRUE(log.contains("Free on mem: 0 of:1000"));
    EXPECT_EQ(m.appendFragment("r", 2, 1, Bytes(500, 0)), 0);  // past the limit still stored
    uint64_t total = 0, used = 0;
    EXPECT_TRUE(m.getSpace(total, used));
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(used, 1500u);
    // Removal gives back 999 + 1 bytes, so the total falls from 1500 to the 500 of item 2.
    m.removeFragments("r", 1);
    EXPECT_EQ(m.storedBytes(), 500u);
  }
  {
    testsupport::LogCapture log;
    MemoryDataModel m("neg", -5);
    EXPECT_TRUE(log.contains("Creating memory data model neg with limit: -5"));
    // The log shows the limit as it was passed, but the model then works with 0. That switches off
    // the capacity check and the free-space line, while used bytes are still counted.
    EXPECT_EQ(m.limit(), 0);
    m.appendFragment("r", 1, 1, Bytes(10, 0));
    EXPECT_FALSE(m.isOverCapacity());
    EXPECT_FALSE(log.contains("Free on"));
    uint64_t total = 9, used = 9;
    EXPECT_TRUE(m.getSpace(total, used));
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(used, 10u);
  }
}

TEST(MemoryDataModelTest, ReaderKeepsItsCopyAcrossRemoval) {
  MemoryDataModel m("mem", 0);
  m.appendFragment("r", 1, 1, {1, 2, 3});
  Bytes out;
  ASSERT_TRUE(m.readFragment("r", 1, 1, 0, 3, out));
  m.removeFragments("r", 1);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  EXPECT_EQ(m.type(), "memory");
  EXPECT_EQ(m.path(), "");
  EXPECT_TRUE(m.isGood());
}

}  // namespace chunkvault
