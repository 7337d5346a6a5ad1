#include "fmp4push/src/origin_keeper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fmp4push/src/playlist_follower.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using fmp4push::kTicksPerSecond;
using fmp4push::OriginKeeper;
using fmp4push::PlaylistFollower;
using fmp4push::SegmentSpan;

constexpr uint64_t kSecond = kTicksPerSecond;
constexpr uint64_t kClockStart = uint64_t{1'700'000'000} * kSecond;

// An encoder writing 1 s fMP4 segments into a directory in real time, as ffmpeg's hls muxer
// does (a sliding playlist of six, rewritten by renaming a new file over it), on a clock of
// its own: each segment is written at the clock its end reaches. The files hold text; what
// each holds on the encoder's time line is kept beside them.
class Encoder {
 public:
  explicit Encoder(const fs::path& dir, uint64_t decodeStart) : dir_(dir), decode_(decodeStart) {
    writeFile("init.mp4", "init");
  }

  // Writes the next segment and the playlist that lists it.
  void writeSegment() {
    const std::string name = "seg-" + std::to_string(next_) + ".m4s";
    writeFile(name, "run " + std::to_string(run_) + " at " + std::to_string(decode_));
    spans[name] = {decode_, kSecond};
    window_.push_back({name, discontinuity_});
    discontinuity_ = false;
    ++next_;
    if (window_.size() > 6) {
      window_.erase(window_.begin());
      ++mediaSequence_;
    }
    decode_ += kSecond;
    clock += kSecond;
    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(mediaSequence_) + "\n#EXT-X-MAP:URI=\"" + init + "\"\n";
    for (const auto& [listed, before] : window_)
      text += std::string(before ? "#EXT-X-DISCONTINUITY\n" : "") + "#EXTINF:1.000000,\n" + listed + "\n";
    writeFile("index.m3u8.tmp", text);
    fs::rename(dir_ / "index.m3u8.tmp", dir_ / "index.m3u8");
  }

  // Events between two segments.
  void discontinuity() { discontinuity_ = true; }
  void decodeFrom(uint64_t ticks) { decode_ = ticks; }
  // Stopped and started again: a playlist from media sequence 0 over the same names, with
  // decode times from `ticks`.
  void restart(uint64_t ticks) {
    ++run_;
    window_.clear();
    mediaSequence_ = next_ = 0;
    decode_ = ticks;
    writeFile("init.mp4", "init");
  }
  void initNamed(const std::string& name) {
    init = name;
    writeFile(name, "init");
  }
  // The newest segment's file, its times set again (a sync tool's touch).
  void touchNewest() {
    const fs::path path = dir_ / window_.back().first;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const timespec times[2] = {{st.st_mtim.tv_sec - 10, 0}, {st.st_mtim.tv_sec - 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // A hard link to the newest segment (a backup snapshot): its change time moves on, once the
  // file system's clock has since the file was written.
  void linkNewest() {
    const fs::path path = dir_ / window_.back().first;
    const fmp4push::FileIdentity before = fmp4push::fileIdentity(path);
    int links = 0;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          fs::create_hard_link(path, dir_ / ("backup-" + std::to_string(links++) + "-" + window_.back().first));
          return !(fmp4push::fileIdentity(path) == before);
        },
        std::chrono::seconds(10)));
  }

  std::map<std::string, SegmentSpan> spans;  // what each segment file holds now
  uint64_t clock = kClockStart;              // the wall clock as the encoder writes
  std::string init = "init.mp4";

 private:
  void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }

  fs::path dir_;
  uint64_t decode_;
  int run_ = 0;
  uint64_t next_ = 0, mediaSequence_ = 0;
  std::vector<std::pair<std::string, bool>> window_;
  bool discontinuity_ = false;
};

// What fmp4push stores while following an encoder an hour in (decode times from 3,600 s)
// through events of its playlist and files: the playlist followed, each handed-out segment
// placed by its decode times and stamped. A run whose decode times go on keeps its origin, so
// every segment stays at the clock; only decode times that start over or go back begin a new
// session, at the clock and after what was stored; every segment of every run is stored once.
TEST(OriginKeeper, ARunWhoseDecodeTimesGoOnStaysAtTheClockThroughItsPlaylistsEvents) {
  struct Case {
    const char* name;
    std::function<void(Encoder&, int)> before;  // before segment n (from 1) of the events' part
    uint64_t sessions;                          // new ones
  } cases[] = {
      {"a discontinuity", [](Encoder& e, int n) { if (n == 3) e.discontinuity(); }, 0},
      {"a touch of the newest segment", [](Encoder& e, int n) { if (n == 3) e.touchNewest(); }, 0},
      {"a hard link to the newest segment", [](Encoder& e, int n) { if (n == 3) e.linkNewest(); }, 0},
      {"another init name", [](Encoder& e, int n) { if (n == 3) e.initNamed("init-2.mp4"); }, 0},
      {"a touch of the newest segment, which began a discontinuity",
       [](Encoder& e, int n) {
         if (n == 3) e.discontinuity();
         if (n == 4) e.touchNewest();
       },
       0},
      {"a discontinuity every 5 segments", [](Encoder& e, int n) { if (n % 5 == 0) e.discontinuity(); }, 0},
      {"the init name flipping each segment",
       [](Encoder& e, int n) { e.initNamed(n % 2 == 0 ? "init-a.mp4" : "init-b.mp4"); }, 0},
      {"a restart from decode time 0", [](Encoder& e, int n) { if (n == 3) e.restart(0); }, 1},
      {"decode times going back after a discontinuity",
       [](Encoder& e, int n) {
         if (n != 3) return;
         e.discontinuity();
         e.decodeFrom(1800 * kSecond);
       },
       1},
      {"a restart, then a touch and a discontinuity",
       [](Encoder& e, int n) {
         if (n == 3) e.restart(0);
         if (n == 6) e.touchNewest();
         if (n == 8) e.discontinuity();
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Encoder encoder(dir.path(), 3600 * kSecond);
    // The encoder has run for a while when fmp4push starts: the newest segment ends at the clock.
    for (int i = 0; i < 4; ++i) encoder.writeSegment();
    PlaylistFollower follower(dir.path() / "index.m3u8");
    std::optional<OriginKeeper> keeper;
    std::vector<uint64_t> stored;  // the storage times of what was stored, in order
    size_t written = 4;
    auto follow = [&] {
      for (int read = 0; read < 2; ++read) {
        const PlaylistFollower::Step step = follower.poll();
        std::vector<OriginKeeper::Listed> listed;
        for (const auto& s : step.segments) {
          std::ifstream in(s.path, std::ios::binary);
          const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
          listed.push_back(OriginKeeper::listed(s.sequence, s.name, encoder.spans.at(s.name), bytes));
        }
        if (listed.empty()) continue;
        if (!keeper) keeper.emplace((encoder.clock - listed.back().span.end()) / kSecond * kSecond, kSecond);
        const auto placed = keeper->place(1, listed, step.listedAgainBelow, encoder.clock);
        ASSERT_EQ(placed.size(), listed.size());
        for (size_t i = 0; i < placed.size(); ++i) {
          if (placed[i].again) continue;
          const uint64_t time = placed[i].origin + listed[i].span.start;
          SCOPED_TRACE(listed[i].name + " after " + std::to_string(stored.size()) + " stored");
          // At the clock: nothing more than a segment past it, the newest read ending at it.
          EXPECT_LE(time, encoder.clock + kSecond) << time - encoder.clock;
          EXPECT_FALSE(keeper->ahead(time, encoder.clock));
          if (i + 1 == placed.size()) {
            EXPECT_GE(time + 2 * kSecond, encoder.clock) << encoder.clock - time;
          }
          if (!stored.empty()) {
            EXPECT_GE(time, stored.back()) << "stored times went back";
          }
          stored.push_back(time);
        }
      }
    };
    follow();
    for (int n = 1; n <= 12; ++n) {
      c.before(encoder, n);
      encoder.writeSegment();
      ++written;
      follow();
    }
    EXPECT_EQ(stored.size(), written);
    ASSERT_TRUE(keeper);
    EXPECT_EQ(keeper->sessions(), c.sessions);
  }
}

// The first track that starts over begins the session, the other joins it with the same
// origin; segments a track still had of the run before keep the origin they had.
TEST(OriginKeeper, TracksThatStartOverJoinTheSessionTheFirstBegan) {
  OriginKeeper keeper(1'000 * kSecond, kSecond);
  const uint64_t now = (1'000 + 3'610) * kSecond;
  auto one = [](uint64_t sequence, uint64_t start) {
    return OriginKeeper::Listed{sequence, "seg-" + std::to_string(sequence) + ".m4s", {start * kSecond, kSecond}, 0, 0,
                                {}};
  };
  auto place = [&](uint16_t track, std::vector<OriginKeeper::Listed> listed, uint64_t at) {
    return keeper.place(track, listed, 0, at);
  };
  EXPECT_EQ(place(1, {one(8, 3608), one(9, 3609)}, now)[1].origin, 1'000 * kSecond);
  EXPECT_EQ(place(2, {one(8, 3608)}, now)[0].origin, 1'000 * kSecond);
  // Track 1 starts over (decode times from 0), 3 s on; track 2 still lists its old run's last.
  const auto video = place(1, {one(0, 0), one(1, 1)}, now + 3 * kSecond);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_TRUE(video[0].newSession);
  EXPECT_NE(video[0].why.find("go back"), std::string::npos) << video[0].why;
  // Its newest segment ends at the clock, after what was stored (3,610 s on the first origin).
  const uint64_t origin = video[0].origin;
  EXPECT_EQ(origin, now + 3 * kSecond - 2 * kSecond);
  EXPECT_EQ(video[1].origin, origin);
  EXPECT_EQ(place(2, {one(9, 3609)}, now + 3 * kSecond)[0].origin, 1'000 * kSecond);
  const auto audio = place(2, {one(0, 0)}, now + 3 * kSecond);
  EXPECT_TRUE(audio[0].joined);
  EXPECT_FALSE(audio[0].newSession);
  EXPECT_EQ(audio[0].origin, origin);
  EXPECT_EQ(keeper.sessions(), 1u);
  EXPECT_EQ(keeper.sessionTrack(), 1);

  // An encoder started again at once: the new session begins after the end of what was stored,
  // above the origin before, even where its newest segment would end before the clock.
  OriginKeeper quick(2'000 * kSecond, kSecond);
  quick.place(1, {one(0, 100)}, 0, (2'000 + 101) * kSecond);
  const auto again = quick.place(1, {one(0, 0)}, 0, (2'000 + 101) * kSecond);
  EXPECT_TRUE(again[0].newSession);
  EXPECT_GE(again[0].origin, (2'000 + 101) * kSecond);
  EXPECT_NE(again[0].origin, 2'000 * kSecond);

  // Decode times that jump forward past the clock begin a session at it; a gap that stays
  // behind the clock keeps the origin (its segments were lost, not moved).
  const uint64_t clock = 1'700'000'000;
  OriginKeeper jumps(clock * kSecond, kSecond);
  jumps.place(1, {one(0, 10)}, 0, (clock + 11) * kSecond);
  EXPECT_EQ(jumps.place(1, {one(1, 12)}, 0, (clock + 14) * kSecond)[0].origin, clock * kSecond);
  const auto ahead = jumps.place(1, {one(2, 5'000)}, 0, (clock + 15) * kSecond);
  EXPECT_TRUE(ahead[0].newSession);
  EXPECT_NE(ahead[0].why.find("past the wall clock"), std::string::npos) << ahead[0].why;
  const uint64_t time = ahead[0].origin + 5'000 * kSecond;
  EXPECT_FALSE(jumps.ahead(time, (clock + 15) * kSecond));
  EXPECT_GE(time, (clock + 13) * kSecond);
}

}  // namespace
