// A pusher whose audio fragments begin 30 ms before the video's whole seconds, pushed video
// first, so that each data file chunkvault begins (at the resource's first push, at a
// "file_limit" roll, at the first push after a restart) also takes an audio fragment that
// begins before the second the file is named by. Every stored fragment of every track
// answers its own time through POST /time, and edgecast serves every segment it lists.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/road.h"

namespace {

using namespace e2e;

class LeadingTrack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Road::programsBuilt()) << "the programs are not built";
    ASSERT_EQ(missingTools({"curl"}), "");
  }

  // The sync times and sequences of what POST /time answers for one track: groups (one
  // sequence group) or a duration of half a second from the time.
  std::vector<std::pair<uint64_t, uint32_t>> lookup(uint16_t track, uint64_t time, bool groups) {
    const std::string body = R"({"resource_id":"lead","track_ids":[")" + std::to_string(track) + R"("],"time":")" +
                             std::to_string(time) + "\"," +
                             (groups ? R"("round_count":"1","round_sequence":"1"})" : R"("duration":"5000"})");
    const Json::Value answer = parseJson(curlRequest(dir, road.vaultHttp, "POST", "/time", body).body);
    std::vector<std::pair<uint64_t, uint32_t>> found;
    const Json::Value& entries = answer["tracks"][std::to_string(track)];
    if (!entries.isArray()) return found;  // "" for a track without entries
    for (const Json::Value& e : entries) {
      found.emplace_back(std::stoull(e["syncTime"].asString()), std::stoul(e["sequence"].asString()));
    }
    return found;
  }

  // Pushes the init segments (stamped with the first video time, as a packager stamps them
  // at its start) and fragments `from` to `to` (exclusive) of both tracks: one second each,
  // video at t0 + k s, audio 30 ms before it, numbered k + 1.
  void push(int32_t session, uint32_t from, uint32_t to) {
    PushSender pusher(road.pushPort, session);
    ASSERT_TRUE(pusher.connected());
    ASSERT_TRUE(pushVideoAndAudio(pusher, "lead", 0, t0, 0, "init.mp4"));
    for (uint32_t k = from; k < to; ++k) {
      const std::string segment = "seg-" + std::to_string(k % 3) + ".m4s";
      ASSERT_TRUE(pusher.push("lead", 1, k + 1, videoTime(k), 10000, fixture("h264_baseline", segment)));
      ASSERT_TRUE(pusher.push("lead", 2, k + 1, audioTime(k), 10000, fixture("aac_lc", segment)));
    }
  }
  // Whether chunkvault filed the video fragment k (the audio one before it is filed first).
  bool filed(uint32_t k) {
    const std::string body = R"({"resource_id":"lead","track_ids":["1"],"time":")" + std::to_string(videoTime(k)) +
                             R"(","duration":"1"})";
    return curlRequest(dir, road.vaultHttp, "POST", "/time", body)
               .body.find(R"("syncTime":")" + std::to_string(videoTime(k)) + "\"") != std::string::npos;
  }

  uint64_t videoTime(uint32_t k) const { return t0 + k * 10000; }
  uint64_t audioTime(uint32_t k) const { return t0 + k * 10000 - 300; }

  TempDir dir;
  Road road{dir};
  // Ten minutes back, on a whole second.
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 600) * 10000;
};

TEST_F(LeadingTrack, EveryStoredFragmentAnswersItsOwnTimeAcrossARestartAndFileRolls) {
  constexpr uint32_t kBefore = 6, kAll = 12;  // fragments pushed before the restart, and in all
  road.vaultResources = R"([{"id":"lead","depth":86400,"file_limit":3}])";
  ASSERT_TRUE(road.startVault()) << road.logs();
  push(1, 0, kBefore);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(waitUntil([&] { return filed(kBefore - 1); }, 20s)) << road.logs();
  ASSERT_TRUE(road.stopVault()) << road.logs();
  ASSERT_TRUE(road.restartVault()) << road.logs();
  push(2, kBefore, kAll);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(waitUntil([&] { return filed(kAll - 1); }, 20s)) << road.logs();

  // The data files: at the first push, at each roll and at the restart, named by the video's
  // seconds, each also holding the audio fragment 30 ms before its second.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "store" / "lead")) {
    if (entry.is_directory() && entry.path().extension() != ".init") ++files;
  }
  ASSERT_GE(files, 4u) << "a file at the first push, at the restart and at two rolls at least";

  for (uint32_t k = 0; k < kAll; ++k) {
    for (const auto& [track, time] : {std::pair<uint16_t, uint64_t>{1, videoTime(k)}, {2, audioTime(k)}}) {
      const std::string where = "track " + std::to_string(track) + ", fragment " + std::to_string(k);
      // (sync time, sequence) of the first entry answered; (0, 0) for none.
      const auto first = [](const std::vector<std::pair<uint64_t, uint32_t>>& found) {
        return found.empty() ? std::pair<uint64_t, uint32_t>{} : found.front();
      };
      EXPECT_EQ(first(lookup(track, time, false)), std::make_pair(time, k + 1)) << where;
      // By groups, but for the newest group, which is not complete yet.
      if (k + 1 == kAll) continue;
      EXPECT_EQ(first(lookup(track, time, true)), std::make_pair(time, k + 1)) << where << " by groups";
    }
  }
  // Before the first audio fragment, nothing.
  EXPECT_TRUE(lookup(2, audioTime(0) - 1, false).empty());

  ASSERT_TRUE(road.startEdge(R"([{"id":"lead","segment_count":16}])")) << road.logs();
  const std::string from = std::to_string(t0 / 10000);
  const std::vector<std::string> window = {"-H", "X-Vexa-Last-Datetime: " + from};
  struct Listing {
    std::string directory;
    std::string playlist;
    bool archive;
  };
  const Listing listings[] = {
      {"/lead/tracks-a2/", "time-" + from + ".fmp4.m3u8", true},
      {"/lead/tracks-v1/", "time-" + from + ".fmp4.m3u8", true},
      {"/lead/tracks-v1a2/", "time-" + from + ".m3u8", true},
      {"/lead/tracks-a2/", "index.fmp4.m3u8", false},
      {"/lead/tracks-v1a2/", "index.m3u8", false},
  };
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.directory + listing.playlist);
    HttpAnswer playlist;
    ASSERT_TRUE(waitUntil(
        [&] {
          playlist = curlRequest(dir, road.edgeHttp, "GET", listing.directory + listing.playlist, "",
                                 listing.archive ? window : std::vector<std::string>{});
          return playlist.status == 200;
        },
        15s))
        << playlist.status << " " << playlist.body << road.logs();
    const std::vector<std::string> names = segmentUris(playlist.body);
    EXPECT_GE(names.size(), listing.archive ? kAll - 2 : 3u) << playlist.body;
    for (const std::string& name : names) {
      const HttpAnswer segment = road.get(listing.directory + name);
      EXPECT_EQ(segment.status, 200) << name << ": " << segment.body << "\n" << playlist.body;
    }
  }
}

}  // namespace
