#include "common/json_depth.h"

#include <gtest/gtest.h>

#include <string>

TEST(JsonDepth, CountsNestingOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"", 1, true},
      {"5", 0, true},
      {"{}", 1, true},
      {"{}", 0, false},
      {R"({"a":[1,{"b":2}]})", 3, true},
      {R"({"a":[1,{"b":2}]})", 2, false},
      {"[][][][]", 1, true},  // siblings do not add up
      {R"({"a":"[[[[[[", "b":"{{{{"})", 1, true},
      {R"({"a":"\"[[[["})", 1, true},   // an escaped quote does not end the string
      {R"({"a":"\\"}[[[)", 2, false},   // an escaped backslash does
      {"]]]]{", 1, true},               // stray closers never go below zero
      {"]]]]{{", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::jsonDepthWithin(c.text, c.limit), c.within) << c.text << " limit " << c.limit;
  }
}

TEST(JsonDepth, HugeNestingIsRefusedWithoutRecursion) {
  const std::string deep(10'000'000, '[');
  EXPECT_FALSE(common::jsonDepthWithin(deep));
  std::string ok(common::kMaxJsonDepth, '[');
  ok += std::string(common::kMaxJsonDepth, ']');
  EXPECT_TRUE(common::jsonDepthWithin(ok));
  EXPECT_FALSE(common::jsonDepthWithin("[" + ok + "]"));
}
