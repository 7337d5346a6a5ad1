#include "fmp4push/src/playlist_follower.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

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

// An encoder that starts over (ffmpeg's hls muxer without append_list) writes its playlist
// from media sequence 0 again: its init and what it lists are handed out at once, as a
// restart, whatever numbers the run before reached. A playlist that only grows or slides is
// never taken for one.
TEST(PlaylistFollower, AnEncoderThatStartsOverIsFollowedAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // the polls of the first run
    std::string after;                // the first poll of the second
    std::vector<std::string> segments;
    bool restarted;
  } cases[] = {
      {"a sliding playlist back to 0", {playlist(0, {0, 1}), playlist(4, {4, 5, 6})}, playlist(0, {0}),
       {"seg-0.m4s"}, true},
      {"a growing playlist back to fewer segments", {playlist(0, {0, 1, 2, 3})}, playlist(0, {0, 1}),
       {"seg-0.m4s", "seg-1.m4s"}, true},
      {"a run of one segment, then one again", {playlist(0, {0})}, playlist(0, {}), {}, true},
      {"the window slides on", {playlist(0, {0, 1}), playlist(4, {4, 5, 6})}, playlist(5, {5, 6, 7}),
       {"seg-7.m4s"}, false},
      {"nothing new", {playlist(3, {3, 4})}, playlist(3, {3, 4}), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaylistFollower follower("/media/video/index.m3u8");
    for (const auto& text : c.before) follower.next(text);
    const PlaylistFollower::Step step = follower.next(c.after);
    EXPECT_EQ(step.restarted, c.restarted);
    EXPECT_EQ(step.init.empty(), !c.restarted);
    EXPECT_EQ(names(step), c.segments);
    EXPECT_EQ(step.skipped, 0u);
    // The new run goes on as any playlist does.
    if (c.restarted) {
      const PlaylistFollower::Step next = follower.next(playlist(0, {0, 1, 2}));
      EXPECT_FALSE(next.restarted);
      EXPECT_TRUE(next.init.empty());
      std::vector<std::string> expected;
      for (int i = static_cast<int>(c.segments.size()); i < 3; ++i) expected.push_back("seg-" + std::to_string(i) + ".m4s");
      EXPECT_EQ(names(next), expected);
    }
  }
}

// Only regular files under the playlist's directory are read, bounded in size; every other
// name is refused with what is wrong, and nothing blocks (a FIFO without a writer, a device
// that never ends).
TEST(ReadListedFile, ReadsOnlyBoundedRegularFilesUnderThePlaylistsDirectory) {
  testsupport::TempDir root;
  const std::filesystem::path dir = root.path() / "hls";
  std::filesystem::create_directories(dir / "sub");
  auto write = [](const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; };
  write(dir / "seg-1.m4s", "media");
  write(dir / "sub" / "seg-2.m4s", "more");
  write(root.path() / "secret", "outside");
  write(dir / "big.m4s", std::string(101, 'x'));
  std::filesystem::create_symlink(dir / "seg-1.m4s", dir / "link.m4s");
  std::filesystem::create_symlink(root.path() / "secret", dir / "out.m4s");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.m4s");
  ASSERT_EQ(::mkfifo((dir / "fifo.m4s").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string content;  // read; empty: refused
    std::string why;      // part of the reason
  } cases[] = {
      {"seg-1.m4s", "media", ""},
      {"sub/seg-2.m4s", "more", ""},
      {"link.m4s", "media", ""},
      {"sub/../seg-1.m4s", "", "\"..\""},
      {"../secret", "", "\"..\""},
      {(root.path() / "secret").string(), "", "absolute"},
      {"/dev/zero", "", "absolute"},
      {"out.m4s", "", "leads out"},
      {"zero.m4s", "", "leads out"},
      {"sub", "", "directory"},
      {"fifo.m4s", "", "FIFO"},
      {"big.m4s", "", "larger than 100 bytes"},
      {"missing.m4s", "", "cannot open"},
      {"", "", "empty"},
      {"http://host/seg-1.m4s", "", "URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out{1, 2, 3};
    const std::string error = fmp4push::readListedFile(dir, c.name, out, 100);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.content);
    if (c.why.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
  }
  // A file named directly (a playlist, the subtitles' init) is held to the same.
  for (const char* path : {"/dev/zero", "/dev/null"}) {
    std::vector<uint8_t> out;
    EXPECT_NE(fmp4push::readRegularFile(path, out), "") << path;
  }
  std::vector<uint8_t> out;
  EXPECT_NE(fmp4push::readRegularFile(dir / "fifo.m4s", out), "");
  EXPECT_EQ(fmp4push::readRegularFile(dir / "seg-1.m4s", out), "");
}

}  // namespace
