/*
 * Exercises two small storage pieces: a model that accepts no data, and the check on names used in
 * the store. The model's refusals are tried call by call, together with the promise that a failing
 * call leaves the caller's output arguments alone. The name check runs through one table of
 * accepted and refused strings.
 */
#include "chunkvault/src/storage/fake_data_model.h"

#include <gtest/gtest.h>

#include "chunkvault/src/storage/safe_name.h"

namespace chunkvault {

TEST(FakeDataModelTest, StoresNothingAndEveryAppendFails) {
  storage::FakeDataModel m;
  EXPECT_EQ(m.name(), "fake");
  EXPECT_EQ(m.type(), "fake");
  EXPECT_EQ(m.path(), "");
  EXPECT_FALSE(m.isGood());
  EXPECT_FALSE(m.isOverCapacity());
  // Distinct non-zero values, so that a failed call that reset either one would show.
  uint64_t total = 11, used = 22;
  EXPECT_FALSE(m.getSpace(total, used));
  EXPECT_EQ(total, 11u);
  EXPECT_EQ(used, 22u);
  storage::Bytes data = {1, 2, 3};
  // A failed append keeps the fragment from being filed and announced.
  EXPECT_LT(m.appendFragment("r", 1, 1, data), 0);
  EXPECT_LT(m.appendIndex("r", 1, 1, data), 0);
  storage::Bytes out = {9};
  EXPECT_FALSE(m.readFragment("r", 1, 1, 0, 3, out));
  EXPECT_EQ(out, storage::Bytes{9});
  EXPECT_FALSE(m.writeInit("r", 1, 1, data));
  EXPECT_FALSE(m.removeInits("r", 1));
  EXPECT_FALSE(m.removeFragments("r", 1));
  EXPECT_TRUE(m.selectResourceNames().empty());
  auto sets = m.selectResourceEntries("r");
  EXPECT_TRUE(sets.first.empty() && sets.second.empty());
  EXPECT_TRUE(m.loadInitFragmentsForSyncTime("r", 1).empty());
  EXPECT_TRUE(m.loadStreamsIndexesForSyncTime("r", 1).empty());
}

TEST(SafeNameTest, Table) {
  struct Case {
    std::string name;
    bool safe;
  };
  // Dots are fine inside a name but not in front. The name with an embedded null needs its
  // explicit length, or it would shrink to plain "a".
  const Case cases[] = {
      {"channel1", true},     {"Ch-1_a.b", true},   {"a..b", true},     {"9", true},
      {"", false},            {".", false},         {"..", false},      {".hidden", false},
      {"a/b", false},         {"/abc", false},      {"abc/", false},    {"../x", false},
      {std::string("a\0b", 3), false},              {"a b", false},     {"a\\b", false},
      {"caf\xc3\xa9", false}, {"a\nb", false},      {"~", false},       {"a:b", false},
  };
  for (auto& c : cases) EXPECT_EQ(storage::isSafeName(c.name), c.safe) << c.name;
}

}  // namespace chunkvault
