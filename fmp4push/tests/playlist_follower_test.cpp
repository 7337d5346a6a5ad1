#include "fmp4push/src/playlist_follower.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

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

// The file names of the segments a step hands on.
std::vector<std::string> filenames(const PlaylistFollower::Step& step) {
  std::vector<std::string> out;
  for (const auto& s : step.segments) out.push_back(s.path.filename().string());
  return out;
}

// The same, each checked to be named by its media sequence, as ffmpeg numbers its segment files.
std::vector<std::string> names(const PlaylistFollower::Step& step) {
  for (const auto& s : step.segments)
    EXPECT_EQ(s.path.filename().string(), "seg-" + std::to_string(s.sequence) + ".m4s");
  return filenames(step);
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

// A playlist of segments named "<prefix><sequence>.m4s", with "#EXT-X-DISCONTINUITY" before
// the segment numbered `discontinuityAt` (none when negative).
std::string namedPlaylist(uint64_t mediaSequence, int count, const std::string& prefix, bool ended,
                          long long discontinuityAt = -1, const std::string& init = "init.mp4") {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n";
  text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(mediaSequence) + "\n#EXT-X-MAP:URI=\"" + init + "\"\n";
  for (int i = 0; i < count; ++i) {
    const uint64_t n = mediaSequence + static_cast<uint64_t>(i);
    if (static_cast<long long>(n) == discontinuityAt) text += "#EXT-X-DISCONTINUITY\n";
    text += "#EXTINF:1.000000,\n" + prefix + std::to_string(n) + ".m4s\n";
  }
  if (ended) text += "#EXT-X-ENDLIST\n";
  return text;
}

// An encoder stopped (its playlist ends with #EXT-X-ENDLIST) and started again, or one that
// starts over, is told by what its playlist lists, whatever the counts: the step that sees
// the new run hands out its init again and the segments of the new run, and the following
// goes on. The same ended playlist read again is nothing new.
TEST(PlaylistFollower, AnEncoderStoppedAndStartedAgainIsANewRunToldByWhatItLists) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // the polls of the first run (the last one hands out all it lists)
    std::string after;                // the first poll that sees the second
    std::vector<std::string> segments;
    bool restarted;
    std::string why;  // part of the reason
  } cases[] = {
      {"after its end, at the same sequence with as many entries, other names",
       {namedPlaylist(0, 4, "a-", true)}, namedPlaylist(0, 4, "b-", false),
       {"b-0.m4s", "b-1.m4s", "b-2.m4s", "b-3.m4s"}, true, "number 0 is \"b-0.m4s\""},
      {"after its end, ended again at the same sequence with as many entries, other names",
       {namedPlaylist(0, 4, "a-", true)}, namedPlaylist(0, 4, "b-", true),
       {"b-0.m4s", "b-1.m4s", "b-2.m4s", "b-3.m4s"}, true, "number 0"},
      {"a sliding window at the same sequence, other names (no end seen)",
       {namedPlaylist(10, 3, "a-", false), namedPlaylist(12, 3, "a-", false)}, namedPlaylist(12, 3, "b-", false),
       {"b-12.m4s", "b-13.m4s", "b-14.m4s"}, true, "number 12"},
      {"after its end, at a lower sequence", {namedPlaylist(4, 6, "seg-", true)}, namedPlaylist(1, 2, "seg-", false),
       {"seg-1.m4s", "seg-2.m4s"}, true, "went back from 4 to 1"},
      {"after its end, going on after what was listed (append_list)", {namedPlaylist(0, 3, "seg-", true)},
       namedPlaylist(0, 5, "seg-", false, 3), {"seg-3.m4s", "seg-4.m4s"}, true, "after its #EXT-X-ENDLIST"},
      {"without an end, going on after a discontinuity (append_list after a crash)",
       {namedPlaylist(0, 3, "seg-", false)}, namedPlaylist(0, 5, "seg-", false, 3), {"seg-3.m4s", "seg-4.m4s"}, true,
       "discontinuity begins at number 3"},
      {"another init", {namedPlaylist(0, 3, "seg-", false)}, namedPlaylist(0, 4, "seg-", false, -1, "init-2.mp4"),
       {"seg-0.m4s", "seg-1.m4s", "seg-2.m4s", "seg-3.m4s"}, true, "\"init-2.mp4\""},
      {"the ended playlist read again", {namedPlaylist(0, 4, "a-", true)}, namedPlaylist(0, 4, "a-", true), {},
       false, ""},
      {"a sliding playlist goes on", {namedPlaylist(0, 3, "seg-", false)}, namedPlaylist(2, 3, "seg-", false),
       {"seg-3.m4s", "seg-4.m4s"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaylistFollower follower("/media/video/index.m3u8");
    for (const auto& text : c.before) follower.next(text);
    const PlaylistFollower::Step step = follower.next(c.after);
    EXPECT_EQ(step.restarted, c.restarted);
    EXPECT_NE(step.why.find(c.why), std::string::npos) << step.why;
    EXPECT_EQ(step.init.empty(), !c.restarted);
    EXPECT_EQ(filenames(step), c.segments);
    EXPECT_EQ(step.skipped, 0u);
    // The run goes on as any playlist does: the same text again is nothing new.
    const PlaylistFollower::Step again = follower.next(c.after);
    EXPECT_FALSE(again.restarted) << again.why;
    EXPECT_TRUE(again.segments.empty());
  }
}

// A discontinuity after the first new segment of a step begins a new run there: the segments
// before it are handed out in the run they belong to, the rest on the next read, as a restart.
TEST(PlaylistFollower, ADiscontinuityPastTheFirstNewSegmentIsANewRunOnTheNextRead) {
  PlaylistFollower follower("/media/video/index.m3u8");
  EXPECT_EQ(follower.next(namedPlaylist(0, 2, "seg-", false)).segments.size(), 2u);
  const std::string text = namedPlaylist(0, 5, "seg-", false, 3);
  const PlaylistFollower::Step first = follower.next(text);
  EXPECT_FALSE(first.restarted);
  EXPECT_EQ(filenames(first), (std::vector<std::string>{"seg-2.m4s"}));
  const PlaylistFollower::Step second = follower.next(text);
  EXPECT_TRUE(second.restarted);
  EXPECT_FALSE(second.init.empty());
  EXPECT_EQ(filenames(second), (std::vector<std::string>{"seg-3.m4s", "seg-4.m4s"}));
}

// A new run that writes the same names over the old files at the same numbers: told by the
// newest segment handed out being written again since, read through the playlist file as the
// program reads it (a rewritten playlist file is read again, an unwritten one is not).
TEST(PlaylistFollower, ANewRunThatWritesTheSameNamesIsToldByTheFileWrittenAgain) {
  testsupport::TempDir root;
  const std::filesystem::path dir = root.path();
  const auto write = [&](const std::string& name, const std::string& content, int secondsAgo) {
    {
      std::ofstream out(dir / (name + ".tmp"), std::ios::binary);
      out << content;
    }
    std::filesystem::rename(dir / (name + ".tmp"), dir / name);  // as ffmpeg replaces its playlist
    const auto at = std::chrono::system_clock::now() - std::chrono::seconds(secondsAgo);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  };
  // The first run, stopped a while ago.
  write("init.mp4", "init 1", 60);
  for (int i = 0; i < 4; ++i) write("seg-" + std::to_string(i) + ".m4s", "run 1 segment " + std::to_string(i), 60);
  write("index.m3u8", namedPlaylist(0, 4, "seg-", true), 60);
  PlaylistFollower follower(dir / "index.m3u8");
  const PlaylistFollower::Step first = follower.poll();
  EXPECT_EQ(filenames(first).size(), 4u);
  EXPECT_TRUE(first.ended);
  EXPECT_TRUE(follower.poll().segments.empty());
  // The same playlist text written again, its segments untouched: nothing new.
  write("index.m3u8", namedPlaylist(0, 4, "seg-", true), 50);
  const PlaylistFollower::Step same = follower.poll();
  EXPECT_FALSE(same.restarted) << same.why;
  EXPECT_TRUE(same.segments.empty());
  // The second run, as long, over the same names; its playlist reads the same as the first's.
  write("init.mp4", "init 2", 30);
  for (int i = 0; i < 4; ++i) write("seg-" + std::to_string(i) + ".m4s", "run 2 segment " + std::to_string(i), 30);
  write("index.m3u8", namedPlaylist(0, 4, "seg-", true), 30);
  const PlaylistFollower::Step second = follower.poll();
  EXPECT_TRUE(second.restarted);
  EXPECT_NE(second.why.find("\"seg-3.m4s\" was written again"), std::string::npos) << second.why;
  EXPECT_EQ(second.init, dir / "init.mp4");
  EXPECT_EQ(filenames(second), (std::vector<std::string>{"seg-0.m4s", "seg-1.m4s", "seg-2.m4s", "seg-3.m4s"}));
  EXPECT_TRUE(follower.poll().segments.empty());
}

// A playlist that keeps every segment of a long run (200,000 lines) is read from its newest
// segments: only those are kept and handed out, the older ones counted, and the following
// goes on from there a segment at a time.
TEST(PlaylistFollower, ALongPlaylistIsFollowedFromItsNewestSegments) {
  constexpr int kListed = 100000;
  const std::string text = namedPlaylist(0, kListed, "seg-", false);
  testsupport::finishWithin(std::chrono::seconds(30), "following a 200,000-line playlist", [&] {
    const fmp4push::PlaylistListing listing = fmp4push::parsePlaylist(text);
    EXPECT_EQ(listing.listed, static_cast<uint64_t>(kListed));
    ASSERT_EQ(listing.segments.size(), fmp4push::kNewestSegments);
    EXPECT_EQ(listing.firstSequence(), kListed - fmp4push::kNewestSegments);
    EXPECT_EQ(listing.segments.front(), "seg-" + std::to_string(kListed - fmp4push::kNewestSegments) + ".m4s");
    EXPECT_EQ(listing.segments.back(), "seg-" + std::to_string(kListed - 1) + ".m4s");

    PlaylistFollower follower("/media/video/index.m3u8");
    const PlaylistFollower::Step first = follower.next(text);
    EXPECT_EQ(first.segments.size(), fmp4push::kNewestSegments);
    EXPECT_EQ(first.older, kListed - fmp4push::kNewestSegments);
    EXPECT_EQ(first.skipped, 0u);
    for (int more = 1; more <= 3; ++more) {
      const PlaylistFollower::Step step = follower.next(namedPlaylist(0, kListed + more, "seg-", false));
      EXPECT_FALSE(step.restarted) << step.why;
      EXPECT_EQ(names(step), (std::vector<std::string>{"seg-" + std::to_string(kListed + more - 1) + ".m4s"}));
      EXPECT_EQ(step.older, 0u);
    }
  });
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
