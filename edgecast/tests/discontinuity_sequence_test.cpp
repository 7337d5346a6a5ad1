// The discontinuity sequence a resource hands to its playlist windows as they slide.
#include <gtest/gtest.h>

#include "edgecast/src/resource/resource.h"

namespace edgecast::resource {
namespace {


TEST(DiscontinuitySequence, GrowsByOneWhenATagLeavesTheWindow) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  // Windows of five segments sliding over discontinuities at 22 and 25.
  EXPECT_EQ(r.noteDiscontinuities({}, 18), 0u);
  EXPECT_EQ(r.noteDiscontinuities({22}, 20), 0u);
  EXPECT_EQ(r.noteDiscontinuities({22}, 22), 0u);  // the tag stands before the first segment
  EXPECT_EQ(r.noteDiscontinuities({}, 23), 1u);
  EXPECT_EQ(r.noteDiscontinuities({25}, 24), 1u);
  EXPECT_EQ(r.noteDiscontinuities({}, 26), 2u);
  // Another playlist of the resource (the audio one, a late time-shift window) agrees.
  EXPECT_EQ(r.noteDiscontinuities({22, 25}, 21), 0u);
  EXPECT_EQ(r.noteDiscontinuities({}, 24), 1u);
}

TEST(DiscontinuitySequence, ForgottenOldOnesStillCount) {
  config::ResourceConfig record;
  record.id = "cam1";
  MediaResource r(record);
  std::set<uint32_t> many;
  for (uint32_t s = 1; s <= 5000; ++s) many.insert(s * 2);
  r.noteDiscontinuities(many, 0);
  EXPECT_EQ(r.noteDiscontinuities({}, 10001), 5000u);
  EXPECT_EQ(r.noteDiscontinuities({10002}, 10003), 5001u);
}

}  // namespace
}  // namespace edgecast::resource
