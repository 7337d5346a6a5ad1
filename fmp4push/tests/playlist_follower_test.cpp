#include "fmp4push/src/playlist_follower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fmp4push::PlaylistFollower;

std::string playlist(uint64_t mediaSequence, const std::vector<int>& segments, bool withInit = true,
                     bool ended = false) {
  std::string text = "#EXTM3U\r\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n";
  text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(mediaSequence) + "\n";
  if (withInit) text += "#EXT-X-MAP:URI=\"init.mp4\"\n";
  for (int s : segments) text += "#EXTINF:1.000000,\nseg-" + std::to_string(s) + ".m4s\r\n";
  if (ended) text += "#EXT-X-ENDLIST\n";
  return text;
}

std::vector<std::string> names(const PlaylistFollower::Step& step) {
  std::vector<std::string> out;
  for (const auto& s : step.segments) {
    // ffmpeg numbers its segment files by media sequence.
    EXPECT_EQ(s.path.filename().string(), "seg-" + std::to_string(s.sequence) + ".m4s");
    out.push_back(s.path.filename().string());
  }
  return out;
}

TEST(PlaylistFollower, HandsOutEachListedSegmentOnceAcrossAGrowingAndSlidingPlaylist) {
  struct Poll {
    std::string text;
    bool init;                          // the init is handed out on this poll
    std::vector<std::string> segments;  // handed out on this poll
    uint64_t skipped;
    bool ended;
  };
  const std::vector<Poll> polls = {
      {"", false, {}, 0, false},                                   // not written yet
      {playlist(0, {0}, false), false, {}, 0, false},              // no init listed yet: wait
      {playlist(0, {0, 1}), true, {"seg-0.m4s", "seg-1.m4s"}, 0, false},
      {playlist(0, {0, 1}), false, {}, 0, false},                  // nothing new
      {playlist(0, {0, 1, 2}), false, {"seg-2.m4s"}, 0, false},
      {playlist(1, {1, 2, 3}), false, {"seg-3.m4s"}, 0, false},    // the window slides by one
      {playlist(6, {6, 7}), false, {"seg-6.m4s", "seg-7.m4s"}, 2, false},  // 4 and 5 left unseen
      {playlist(6, {6, 7, 8}, true, true), false, {"seg-8.m4s"}, 0, true},
  };
  PlaylistFollower follower("/media/video/index.m3u8");
  for (size_t i = 0; i < polls.size(); ++i) {
    SCOPED_TRACE("poll " + std::to_string(i));
    const PlaylistFollower::Step step = follower.next(polls[i].text);
    EXPECT_EQ(step.init.empty(), !polls[i].init);
    if (polls[i].init) {
      EXPECT_EQ(step.init, "/media/video/init.mp4");
    }
    EXPECT_EQ(names(step), polls[i].segments);
    if (!step.segments.empty()) {
      EXPECT_EQ(step.segments.front().path.parent_path(), "/media/video");
    }
    EXPECT_EQ(step.skipped, polls[i].skipped);
    EXPECT_EQ(step.ended, polls[i].ended);
  }
}

TEST(PlaylistFollower, FollowingStartsAtTheWindowItFirstSees) {
  PlaylistFollower follower("index.m3u8");
  const PlaylistFollower::Step first = follower.next(playlist(40, {40, 41}));
  EXPECT_EQ(names(first), (std::vector<std::string>{"seg-40.m4s", "seg-41.m4s"}));
  EXPECT_EQ(first.skipped, 0u);
}

TEST(ParsePlaylist, ReadsTheMapTheSequenceTheSegmentsAndTheEnd) {
  const auto listing = fmp4push::parsePlaylist(playlist(12, {12, 13}, true, true));
  EXPECT_EQ(listing.init, "init.mp4");
  EXPECT_EQ(listing.mediaSequence, 12u);
  EXPECT_EQ(listing.targetDuration, 1u);
  EXPECT_EQ(listing.segments, (std::vector<std::string>{"seg-12.m4s", "seg-13.m4s"}));
  EXPECT_TRUE(listing.ended);
  const auto broken =
      fmp4push::parsePlaylist("#EXT-X-TARGETDURATION:2.5\n#EXT-X-MEDIA-SEQUENCE:x1\n#EXT-X-MAP:URI=\"cut\n");
  EXPECT_EQ(broken.targetDuration, 0u);
  EXPECT_EQ(broken.mediaSequence, 0u);
  EXPECT_EQ(broken.init, "");
}

}  // namespace
