// WebVTT segments through the worker and its segment cache, with the storage server inside
// the test: the request to the storage (fragment data without init), the answers on every
// road, and a conversion made anew for every request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edgecast/src/server/webvtt_process.h"
#include "edgecast/tests/preview_data.h"
#include "edgecast/tests/worker_rig.h"
#include "tests/support/wait.h"
#include "transport/api/time_answer.h"

namespace edgecast {
namespace {

using server::BadRequest;
using server::InternalError;
using server::NotFound;
using server::Processed;
using server::StorageError;
using testsupport::FakeStorage;
using testsupport::WorkerRig;

constexpr uint64_t kTime = 17000000000000;  // 1/10000 s

std::string timeAnswer(uint16_t track) {
  api::TimeEntry e;
  e.trackId = track;
  e.sequence = 10;
  e.syncTime = kTime;
  e.fragmentTime = kTime;
  e.duration = 60000;
  e.dataSize = 100;
  e.initTime = 1;
  return api::writeTracksAnswer({{track, {e}}});
}

// "/time" answers `time` with its status, "/data" answers `data`.
void serve(FakeStorage& storage, int timeStatus, std::string time, std::string data) {
  storage.setResponder([=](const std::string& path, const std::string&) {
    return path == "/time" ? std::make_pair(timeStatus, time) : std::make_pair(200, data);
  });
}

const std::string kSubtitles = "#SUBTITLES|16000000000000|20000\nHello#SUBTITLES|16000000030000|15000\nWorld";
const std::string kVtt =
    "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:6926434304,LOCAL:00:00:00.000\n\n"
    "00:00:00.000 --> 00:00:02.000\nHello\n\n00:00:03.000 --> 00:00:04.500\nWorld\n\n";
const std::string kPath = "/cam1/tracks-s3/time-" + std::to_string(kTime) + ".vtt";

TEST(WorkerWebVtt, StoredSubtitlesBecomeTheDocumentEveryTimeAnew) {
  WorkerRig rig({WorkerRig::record("cam1")});
  serve(rig.storage, 200, timeAnswer(3), kSubtitles);
  for (int round = 0; round < 2; ++round) {
    const testsupport::WorkerReply reply = rig.get(kPath);
    EXPECT_EQ(reply.code, Processed) << reply.body;
    EXPECT_EQ(reply.body, kVtt);
    EXPECT_EQ(reply.calls, 1);
    EXPECT_GE(reply.marks, 1);
    EXPECT_FALSE(reply.late);
    // Nothing is kept in the segment record: the data is fetched again each time.
    const std::vector<FakeStorage::Post> posts = rig.storage.takePosts();
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back().path, "/data");
    const testsupport::DataAsked asked = testsupport::dataAsked(posts.back().body);
    EXPECT_EQ(asked.track, 3);
    EXPECT_EQ(asked.time, kTime);
    EXPECT_FALSE(asked.init);
  }
}

TEST(WorkerWebVtt, Answers) {
  struct Case {
    const char* name;
    int timeStatus;
    std::string time;
    std::string data;
    server::RequestProcessResult code;
    std::string body;
  };
  const std::string header = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:6926434304,LOCAL:00:00:00.000\n\n";
  const std::vector<Case> cases = {
      // No storage answers: the player asks again (a segment a playlist lists is not gone).
      {"storage query failed", 500, "", kSubtitles, StorageError, "Segment failed\n"},
      {"no segment at the time", 200, api::writeTracksAnswer({{3, {}}}), kSubtitles, NotFound, "Segment not found\n"},
      {"only NUL bytes", 200, timeAnswer(3), std::string(5, '\0'), Processed,
       "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n"},
      {"not subtitles", 200, timeAnswer(3), "WEBVTT\n", InternalError, "VTT failed"},
      {"bad second entry", 200, timeAnswer(3), "#SUBTITLES|16000000000000|20000\nHello#SUBTITLES|1|1\nx",
       InternalError, header + "00:00:00.000 --> 00:00:02.000\nHello\n\nVTT failed"},
  };
  for (const Case& c : cases) {
    WorkerRig rig({WorkerRig::record("cam1")});
    serve(rig.storage, c.timeStatus, c.time, c.data);
    const testsupport::WorkerReply reply = rig.get(kPath);
    EXPECT_EQ(reply.code, c.code) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(reply.calls, 1) << c.name;
  }
}

// While no storage answers (a restart of the only one, under a live playlist that is held
// meanwhile), a subtitle segment served before is answered again as it was; one never served
// is a storage failure, never "not found".
TEST(WorkerWebVtt, ASegmentServedBeforeIsAnsweredWhileNoStorageAnswers) {
  WorkerRig rig({WorkerRig::record("cam1")});
  serve(rig.storage, 200, timeAnswer(3), kSubtitles);
  const std::string fmp4Path = "/cam1/tracks-s3/time-" + std::to_string(kTime) + ".fmp4.vtt";
  ASSERT_EQ(rig.get(kPath).code, Processed);
  const testsupport::WorkerReply fmp4 = rig.get(fmp4Path);
  ASSERT_EQ(fmp4.code, Processed);
  ASSERT_NE(fmp4.body, kVtt);  // the other timeline: another document

  serve(rig.storage, 500, "", "");
  for (int round = 0; round < 2; ++round) {
    const testsupport::WorkerReply again = rig.get(kPath);
    EXPECT_EQ(again.code, server::Cached);
    EXPECT_EQ(again.body, kVtt);
    EXPECT_EQ(again.calls, 1);
    const testsupport::WorkerReply fmp4Again = rig.get(fmp4Path);
    EXPECT_EQ(fmp4Again.code, server::Cached);
    EXPECT_EQ(fmp4Again.body, fmp4.body);
  }
  const testsupport::WorkerReply never = rig.get("/cam1/tracks-s3/time-" + std::to_string(kTime + 60000) + ".vtt");
  EXPECT_EQ(never.code, StorageError);
  EXPECT_EQ(never.body, "Segment failed\n");

  // The storage back: it answers again, not the copy.
  serve(rig.storage, 200, timeAnswer(3), "#SUBTITLES|17000000000000|10000\nBack");
  const testsupport::WorkerReply back = rig.get(kPath);
  EXPECT_EQ(back.code, Processed);
  EXPECT_NE(back.body.find("Back"), std::string::npos) << back.body;
}

// Players fetch subtitle segments as playback nears them: a live subtitle playlist keeps
// copies of the segments it lists (in its own form) when it is built, so that a playlist held
// through a storage restart lists none that answers 503 for want of having been served.
TEST(WorkerWebVtt, ALiveSubtitlePlaylistKeepsCopiesOfWhatItLists) {
  WorkerRig rig({WorkerRig::record("cam1")});
  serve(rig.storage, 200, timeAnswer(3), kSubtitles);
  const testsupport::WorkerReply playlist = rig.get("/cam1/tracks-s3/index.fmp4.m3u8");
  ASSERT_EQ(playlist.code, Processed) << playlist.body;
  const std::string listed = "time-" + std::to_string(kTime) + ".fmp4.vtt";
  ASSERT_NE(playlist.body.find(listed), std::string::npos) << playlist.body;
  auto cam1 = rig.registry->findResource("cam1");
  ASSERT_TRUE(::testsupport::waitUntil(
      [&] { return cam1->served().holds(server::WebVttProcess::copyKey(3, kTime, true)); }, std::chrono::seconds(10)));

  serve(rig.storage, 500, "", "");
  const testsupport::WorkerReply held = rig.get("/cam1/tracks-s3/" + listed);
  EXPECT_EQ(held.code, server::Cached);
  EXPECT_EQ(held.body.rfind("WEBVTT\n", 0), 0u) << held.body;
  EXPECT_NE(held.body.find("Hello"), std::string::npos) << held.body;
  // The other form was not listed, and not kept.
  EXPECT_EQ(rig.get("/cam1/tracks-s3/time-" + std::to_string(kTime) + ".vtt").code, StorageError);
}

TEST(WorkerWebVtt, NoTrackIdIsRefusedBeforeTheStorageIsAsked) {
  WorkerRig rig({WorkerRig::record("cam1")});
  const testsupport::WorkerReply reply = rig.get("/cam1/tracks-s/time-" + std::to_string(kTime) + ".vtt");
  EXPECT_EQ(reply.code, BadRequest);
  EXPECT_TRUE(rig.storage.takePosts().empty());
}

}  // namespace
}  // namespace edgecast
