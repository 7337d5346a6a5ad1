// Previews through the worker and its preview cache, with the storage server inside the
// test and without the preview decoder library (this binary has no path to it): the track
// choice (named, configured, guessed from the media information and kept), live and
// archive times, the failures, and a preview MP4 that ffmpeg decodes to the source's
// first picture. ".jpg" answers 500 here; JPEGs are tested where the library is found.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "edgecast/tests/preview_data.h"
#include "edgecast/tests/test_support.h"
#include "edgecast/tests/worker_rig.h"
#include "tests/support/picture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace edgecast {
namespace {

using server::BadRequest;
using server::Cached;
using server::InternalError;
using server::NotFound;
using server::Processed;
using testsupport::dataAsked;
using testsupport::FakeStorage;
using testsupport::WorkerRig;

// Answers "/mediainfo" with `mediaInfo` and "/data" with `data`.
void serve(FakeStorage& storage, std::string mediaInfo, std::string data) {
  storage.setResponder([mediaInfo, data](const std::string& path, const std::string&) {
    return std::make_pair(200, path == "/mediainfo" ? mediaInfo : data);
  });
}

std::vector<std::string> paths(const std::vector<FakeStorage::Post>& posts) {
  std::vector<std::string> out;
  for (const auto& p : posts) out.push_back(p.path);
  return out;
}

TEST(WorkerPreview, GuessedTrackIsKeptAndItsLivePictureServedThenCached) {
  WorkerRig rig({WorkerRig::record("cam1")});
  const std::string data = testsupport::initAndFirstFragment("h264_baseline");
  serve(rig.storage, testsupport::mediaInfoAnswer({{1, "aac_lc"}, {5, "h264_baseline"}}), data);
  testsupport::LogCapture log;

  const testsupport::WorkerReply first = rig.get("/cam1/preview.mp4");
  EXPECT_EQ(first.code, Processed) << first.body;
  EXPECT_EQ(first.calls, 1);
  EXPECT_GE(first.marks, 1);
  EXPECT_FALSE(first.late);
  EXPECT_EQ(rig.registry->findResource("cam1")->getPreviewTrack(), 5);
  EXPECT_TRUE(log.contains("Trying to get preview track id from media info for: cam1"));
  EXPECT_TRUE(log.contains("Found preview stream id: 5"));

  const std::vector<FakeStorage::Post> posts = rig.storage.takePosts();
  ASSERT_EQ(paths(posts), (std::vector<std::string>{"/mediainfo", "/data"}));
  EXPECT_EQ(posts[0].body, api::writeMediaInfoRequest({"cam1", 0}));
  EXPECT_EQ(dataAsked(posts[1].body).track, 5);
  EXPECT_EQ(dataAsked(posts[1].body).time, 0u);

  // Within the cache's ten seconds the live data comes from memory; the kept track
  // spares the guess. Asked at once: the outside tools below may take seconds on a busy
  // machine.
  const std::string before = log.text();
  const testsupport::WorkerReply second = rig.get("/cam1/preview.mp4");
  EXPECT_EQ(second.code, Cached);
  EXPECT_EQ(second.body, first.body);
  EXPECT_TRUE(rig.storage.takePosts().empty());
  EXPECT_EQ(log.text().substr(before.size()).find("Trying to get preview track id"), std::string::npos);

  // The one-sample MP4 decodes to the same picture as the stored fragment's first one.
  testsupport::TempDir dir;
  const std::string preview = dir.write("preview.mp4", first.body);
  const ::testsupport::ToolResult probe = ::testsupport::runTool(
      {"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_type,width,height,nb_read_frames",
       "-of", "csv=p=0", preview});
  ASSERT_TRUE(probe.ok()) << probe.out;
  EXPECT_EQ(probe.out, "video,320,180,1\n");
  const std::string md5 = ::testsupport::firstPictureMd5(preview);
  EXPECT_FALSE(md5.empty());
  EXPECT_EQ(md5, ::testsupport::firstPictureMd5(dir.write("source.mp4", data)));
}

TEST(WorkerPreview, TrackChoiceAndTimes) {
  const std::string video = testsupport::initAndFirstFragment("h264_baseline");
  struct Case {
    const char* path;
    int32_t configured;
    int track;       // asked of "/data"
    uint64_t time;   // 1/10000 s
  };
  const std::vector<Case> cases = {
      {"/cam1/tracks-v7/index.preview.mp4", 3, 7, 0},  // a named track wins over the configured one
      {"/cam1/tracks-a9/time-1700000000.preview.mp4", -1, 9, 17000000000000},  // also of another type
      {"/cam1/tracks-a2v1/index.preview.mp4", 3, 1, 0},  // the selection's video track
      {"/cam1/tracks-s4a2v6v5/index.preview.mp4", -1, 6, 0},
      {"/cam1/time-1700000000.preview.mp4", 3, 3, 17000000000000},
      {"/cam1/2023/11/14/22/13/20preview.mp4", 3, 3, 17000000000000},
  };
  for (const Case& c : cases) {
    WorkerRig rig({WorkerRig::record("cam1", c.configured)});
    serve(rig.storage, "{}", video);
    const testsupport::WorkerReply reply = rig.get(c.path);
    EXPECT_EQ(reply.code, Processed) << c.path << " " << reply.body;
    const std::vector<FakeStorage::Post> posts = rig.storage.takePosts();
    ASSERT_EQ(paths(posts), std::vector<std::string>{"/data"}) << c.path;
    EXPECT_EQ(dataAsked(posts[0].body).track, c.track) << c.path;
    EXPECT_EQ(dataAsked(posts[0].body).time, c.time) << c.path;
    EXPECT_EQ(rig.registry->findResource("cam1")->getPreviewTrack(), c.configured) << c.path;
  }
}

TEST(WorkerPreview, Failures) {
  const std::string video = testsupport::initAndFirstFragment("h264_baseline");
  const std::string audio = testsupport::initAndFirstFragment("aac_lc");
  const std::string audioOnly = testsupport::mediaInfoAnswer({{1, "aac_lc"}});
  struct Case {
    const char* name;
    const char* path;
    std::string mediaInfo;
    std::string data;
    server::RequestProcessResult code;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no video stream to guess", "/cam1/preview.mp4", audioOnly, video, BadRequest, "Can't guess track for preview\n"},
      {"empty media information", "/cam1/preview.mp4", "", video, BadRequest, "Can't guess track for preview\n"},
      {"no preview data", "/cam1/tracks-v1/index.preview.mp4", "", "", NotFound, "Preview not found\n"},
      {"data without video", "/cam1/tracks-a1/index.preview.mp4", "", audio, InternalError, "Can't mux preview\n"},
      {"init segment alone", "/cam1/tracks-v1/index.preview.mp4", "", testsupport::fixture("h264_baseline/init.mp4"),
       InternalError, "Can't mux preview\n"},
      {"no decoder library", "/cam1/tracks-v1/index.preview.jpg", "", video, InternalError,
       "Can't convert preview to jpeg\n"},
  };
  for (const Case& c : cases) {
    WorkerRig rig({WorkerRig::record("cam1")});
    serve(rig.storage, c.mediaInfo, c.data);
    const testsupport::WorkerReply reply = rig.get(c.path);
    EXPECT_EQ(reply.code, c.code) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(reply.calls, 1) << c.name;
    EXPECT_EQ(rig.registry->findResource("cam1")->getPreviewTrack(), -1) << c.name;
  }
}

// The guess reads the media information through the same "/mediainfo" step as master
// playlists and MPDs, but answers as a preview does: nothing to guess from (no answer, an
// empty one, no video) is the player's 400; an answer that does not read is the server's
// 500 with the reader's reason, as anything thrown out of a request's processing is. A
// failed guess is remembered with its answer: the next request gets it without asking.
TEST(WorkerPreview, AGuessThatCannotReadTheMediaInformationIsAServerFailure) {
  struct Case {
    const char* name;
    int status;
    std::string mediaInfo;
    server::RequestProcessResult code;
  };
  const std::vector<Case> cases = {
      {"media information refused", 500, testsupport::mediaInfoAnswer({{1, "h264_baseline"}}), BadRequest},
      {"empty media information", 200, "", BadRequest},
      {"not JSON", 200, "{\"create_time\":", InternalError},
      {"without create_time", 200, R"({"resource_id":"cam1","streams":[]})", InternalError},
      {"a stream without its description", 200, R"({"create_time":"1","streams":[{"id":"1"}]})", InternalError},
  };
  for (const Case& c : cases) {
    WorkerRig rig({WorkerRig::record("cam1")});
    rig.storage.setResponder([c](const std::string& path, const std::string&) {
      return std::make_pair(path == "/mediainfo" ? c.status : 404, path == "/mediainfo" ? c.mediaInfo : "");
    });
    const testsupport::WorkerReply first = rig.get("/cam1/preview.mp4");
    EXPECT_EQ(first.code, c.code) << c.name;
    if (c.code == BadRequest) {
      EXPECT_EQ(first.body, "Can't guess track for preview\n") << c.name;
    } else {
      EXPECT_GT(first.body.size(), 1u) << c.name << ": the reader's reason";
      EXPECT_EQ(first.body.back(), '\n') << c.name;
    }
    const testsupport::WorkerReply again = rig.get("/cam1/preview.mp4");
    EXPECT_EQ(again.code, first.code) << c.name;
    EXPECT_EQ(again.body, first.body) << c.name;
    EXPECT_EQ(rig.storage.postsTo("/mediainfo").size(), 1u) << c.name << ": the failure is remembered";
    EXPECT_EQ(rig.registry->findResource("cam1")->getPreviewTrack(), -1) << c.name;
  }
}

TEST(WorkerPreview, ResourceWithoutStorageCannotGuess) {
  // cam2 is configured and the rig's storage lists only cam1.
  struct Case {
    std::string name;
    bool storageAway;  // a second storage that never answers its list
    server::RequestProcessResult code;
    std::string body;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {"every storage answered without it: not stored", false, NotFound, "", ""},
           {"a storage away may hold it", true, BadRequest, "Can't guess track for preview\n",
            "No storage for preview for resource: cam2"},
       }) {
    SCOPED_TRACE(c.name);
    WorkerRig rig({WorkerRig::record("cam1"), WorkerRig::record("cam2")});
    if (c.storageAway) {
      rig.storages->updateStorages({rig.storage.address(), "bad:port"}, 30);
      rig.storages->refreshStorages();
    }
    testsupport::LogCapture log;
    const testsupport::WorkerReply reply = rig.get("/cam2/preview.jpg");
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(reply.onCaller);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    EXPECT_TRUE(rig.storage.takePosts().empty());
  }
}

// The guess asks the storage on the pool, never on the caller's (HTTP I/O) thread: the
// requests that come while it waits join it, and its failure is remembered, so the next
// request is refused at once without asking again. A live preview from the cache is built
// on the pool too.
TEST(WorkerPreview, GuessWaitsOnThePoolIsJoinedAndItsFailureRemembered) {
  WorkerRig rig({WorkerRig::record("cam1")});
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  const std::string audioOnly = testsupport::mediaInfoAnswer({{1, "aac_lc"}});
  rig.storage.setResponder([gate, audioOnly](const std::string& path, const std::string&) {
    if (path == "/mediainfo") gate.wait_for(std::chrono::seconds(30));
    return std::make_pair(200, audioOnly);
  });

  struct Answers {
    std::mutex mutex;
    std::vector<std::pair<server::RequestProcessResult, std::string>> got;
  };
  auto answers = std::make_shared<Answers>();
  auto ask = [&] {
    http::request::ManifestRequest request("/cam1/preview.jpg", "", {});
    rig.worker->process(
        std::move(request),
        [answers](server::RequestProcessResult code, std::stringstream& body) {
          std::lock_guard<std::mutex> lock(answers->mutex);
          answers->got.emplace_back(code, body.str());
        },
        [] {});
  };
  auto count = [&] {
    std::lock_guard<std::mutex> lock(answers->mutex);
    return answers->got.size();
  };
  // process returns while the storage holds the guess.
  auto asking = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) ask();
  });
  ASSERT_EQ(asking.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "process waited on the storage";
  ASSERT_TRUE(testsupport::waitFor([&] { return rig.storage.postsTo("/mediainfo").size() == 1; },
                                   std::chrono::seconds(10)));
  EXPECT_EQ(count(), 0u);
  open.set_value();
  ASSERT_TRUE(testsupport::waitFor([&] { return count() == 3; }, std::chrono::seconds(20)));
  {
    std::lock_guard<std::mutex> lock(answers->mutex);
    for (const auto& [code, body] : answers->got) {
      EXPECT_EQ(code, BadRequest);
      EXPECT_EQ(body, "Can't guess track for preview\n");
    }
  }
  EXPECT_EQ(rig.storage.postsTo("/mediainfo").size(), 1u) << "the requests joined one guess";

  const testsupport::WorkerReply refused = rig.get("/cam1/preview.mp4");
  EXPECT_EQ(refused.code, BadRequest);
  EXPECT_TRUE(refused.onCaller);
  EXPECT_EQ(rig.storage.postsTo("/mediainfo").size(), 1u) << "a failed guess is remembered";

  // A live preview held by the cache is still built on the pool.
  WorkerRig configured({WorkerRig::record("cam1", 1)});
  serve(configured.storage, "{}", testsupport::initAndFirstFragment("h264_baseline"));
  EXPECT_EQ(configured.get("/cam1/preview.mp4").code, Processed);
  const testsupport::WorkerReply cached = configured.get("/cam1/preview.mp4");
  EXPECT_EQ(cached.code, Cached);
  EXPECT_FALSE(cached.onCaller);
}

// A picture in the clear of a resource that is played only encrypted would give its
// content away: refused before the storage server is asked, unless "clear_preview" is set.
TEST(WorkerPreview, EncryptedResourcesServeNoPreviewUnlessClearPreviewsAreAllowed) {
  const std::string video = testsupport::initAndFirstFragment("h264_baseline");
  struct Case {
    const char* name;
    bool encrypt;
    bool clearPreview;
    const char* path;
    server::RequestProcessResult code;
  };
  const std::vector<Case> cases = {
      {"encrypted, MP4", true, false, "/cam1/preview.mp4", BadRequest},
      {"encrypted, named track", true, false, "/cam1/tracks-v1/index.preview.mp4", BadRequest},
      {"encrypted, archive JPEG", true, false, "/cam1/time-1700000000.preview.jpg", BadRequest},
      {"encrypted, dated path", true, false, "/cam1/2023/11/14/22/13/20preview.mp4", BadRequest},
      {"encrypted, clear previews allowed", true, true, "/cam1/preview.mp4", Processed},
      {"clear resource", false, false, "/cam1/preview.mp4", Processed},
  };
  for (const Case& c : cases) {
    config::ResourceConfig record = WorkerRig::record("cam1", 1);
    record.encrypt = c.encrypt;
    record.clear_preview = c.clearPreview;
    WorkerRig rig({record});
    serve(rig.storage, "{}", video);
    const testsupport::WorkerReply reply = rig.get(c.path);
    EXPECT_EQ(reply.code, c.code) << c.name << " " << reply.body;
    EXPECT_EQ(reply.calls, 1) << c.name;
    if (c.code == BadRequest) {
      EXPECT_EQ(reply.body, "Preview is not allowed\n") << c.name;
      EXPECT_TRUE(rig.storage.takePosts().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace edgecast
