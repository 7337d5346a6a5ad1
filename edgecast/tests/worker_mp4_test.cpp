// fMP4 init and media requests through the worker, against a storage server, an AES-128 key
// server and the cloud key service inside the test: the four forms read by ffmpeg and
// openssl, answers from the segment record, and the refusals with what they fetch.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "edgecast/src/common/worker_pool.h"
#include "edgecast/src/server/worker.h"
#include "edgecast/tests/fake_storage.h"
#include "edgecast/tests/key_service.h"
#include "edgecast/tests/test_support.h"
#include "mp4/tests/media_tools.h"
#include "transport/api/list_answer.h"
#include "transport/api/storage_request.h"
#include "transport/api/time_answer.h"

namespace edgecast::server {
namespace {

namespace fs = std::filesystem;
using http::request::ManifestRequest;
using Block = std::array<uint8_t, 16>;

const Block kAesKey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const char* kAesKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
const Block kCencKid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const Block kCencKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char* kCencKeyHex = "00112233445566778899aabbccddeeff";
constexpr uint64_t kTime = 17000000000000ULL;  // 1/10000 s
constexpr uint32_t kSequence = 25;

std::string fixture(const std::string& name) {
  return ::testsupport::readFile(fs::path(VEXA_FIXTURES_DIR) / "h264_high" / name);
}

class WorkerMp4 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyService.ready()) << keyService.failure();
    keyService.answer("200 OK", testsupport::KeyServiceStandIn::keysAnswer({{"AUDIO", {kCencKid, kCencKey}},
                                                                           {"HD", {kAesKey, kAesKey}}}));
    storage.setList(api::writeListAnswer({"clear", "prot"}));
    storage.setResponder([](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
      if (path == "/time") {
        api::TimeEntry e;
        e.trackId = 1;
        e.sequence = kSequence;
        e.syncTime = e.fragmentTime = kTime;
        e.duration = 20000;
        e.dataSize = 100;
        e.initTime = kTime / 10000;
        return {200, api::writeTracksAnswer({{1, {e}}})};
      }
      // Segment data carries the init segment in front; an init request asks no count.
      // Other tracks have nothing stored.
      auto request = api::readStorageRequest(body);
      if (!request.value || request.value->track_id != 1) return {200, ""};
      return {200, request.value->round_count ? fixture("init.mp4") + fixture("seg-1.m4s") : fixture("init.mp4")};
    });
    keyServer.routeRegex("GET", "/keys/prot/[0-9]+", [this](const web::ResponsePtr& res, const web::RequestPtr& req) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        keyPaths.push_back(req->path());
      }
      res->write(200, kAesKeyHex);
    });
    keyServer.listen();
    keyThread = std::thread([this] { keyServer.start(); });

    config::ResourceConfig clear;
    clear.id = "clear";
    config::ResourceConfig prot;
    prot.id = "prot";
    prot.encrypt = true;
    prot.encrypt_aes128 = prot.encrypt_cenc = prot.encrypt_sampleaes = true;
    prot.key_rotation = 10;
    prot.encrypt_key_server = "http://127.0.0.1:" + std::to_string(keyServer.port()) + "/keys/${id}/${sequence}";
    prot.wv_provider = "vexa";
    prot.wv_key.assign(32, 7);
    prot.wv_iv.assign(16, 9);
    encrypting::WvEndpoints endpoints;
    endpoints.production = keyService.endpoint();
    endpoints.test = "127.0.0.1:1";
    resources = std::make_shared<resource::ResourceManager>(std::list<config::ResourceConfig>{clear, prot}, endpoints);
    storages = std::make_shared<storage::StorageManager>(std::list<std::string>{storage.address()}, 0, nullptr,
                                                         storage::StorageManager::ReaderFactory{}, false);
    storages->refreshStorages();
    ASSERT_TRUE(storages->getStorageForResource("prot"));
    worker = std::make_unique<Worker>(storages, resources, std::make_shared<session::SessionManager>(), nullptr, 10);
  }
  void TearDown() override {
    worker.reset();
    keyServer.stop();
    if (keyThread.joinable()) keyThread.join();
  }

  struct Answer {
    RequestProcessResult code = InternalError;
    std::string body;
    int calls = 0;
    int marks = 0;
  };
  // The answer to a player path; waits for a later answer.
  Answer ask(const std::string& path) {
    auto promise = std::make_shared<std::promise<void>>();
    auto answer = std::make_shared<Answer>();
    auto guard = std::make_shared<std::mutex>();
    ResultCallback callback = [=](RequestProcessResult code, std::stringstream& body) {
      std::lock_guard<std::mutex> lock(*guard);
      answer->code = code;
      answer->body = body.str();
      if (++answer->calls == 1) promise->set_value();
    };
    worker->process(ManifestRequest(path, "", {}), callback, [=] {
      std::lock_guard<std::mutex> lock(*guard);
      ++answer->marks;
    });
    EXPECT_EQ(promise->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready) << path;
    std::lock_guard<std::mutex> lock(*guard);
    return *answer;
  }
  std::string path(const std::string& resource, const std::string& file) const {
    return "/" + resource + "/tracks-v1/" + file;
  }
  std::string segmentFile(const std::string& method) const {
    return "time-" + std::to_string(kTime) + (method.empty() ? "" : "." + method) + ".mp4";
  }
  std::string initFile(const std::string& method) const {
    return "time-" + std::to_string(kTime) + (method.empty() ? "" : "." + method) + ".init.mp4";
  }
  std::vector<std::string> frames(const std::string& bytes, const std::string& keyHex = "") {
    const fs::path file = tmp.path() / "in.mp4";
    ::testsupport::writeFile(file, bytes);
    return mp4::test::frameHashes(file, keyHex.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"-decryption_key", keyHex});
  }

  testsupport::KeyServiceStandIn keyService;
  testsupport::FakeStorage storage;
  web::Server keyServer{web::ServerOptions{}};
  std::thread keyThread;
  std::mutex mutex;
  std::vector<std::string> keyPaths;
  ::testsupport::TempDir tmp;
  std::shared_ptr<resource::ResourceManager> resources;
  std::shared_ptr<storage::StorageManager> storages;
  std::unique_ptr<Worker> worker;
};

TEST_F(WorkerMp4, FourFormsPlayInFfmpegAndAreServedAgainFromTheRecord) {
  const std::string init = fixture("init.mp4");
  const std::string fragment = fixture("seg-1.m4s");
  const auto expected = frames(init + fragment);
  ASSERT_GT(expected.size(), 10u);

  // Clear: the stored fragment and init segment, then the kept segment without a fetch.
  Answer media = ask(path("clear", segmentFile("")));
  ASSERT_EQ(media.code, Processed) << media.body;
  EXPECT_EQ(media.body, fragment);
  Answer again = ask(path("clear", segmentFile("")));
  EXPECT_EQ(again.code, Cached);
  EXPECT_EQ(again.body, fragment);
  Answer clearInit = ask(path("clear", initFile("")));
  EXPECT_EQ(clearInit.code, Processed);
  EXPECT_EQ(clearInit.body, init);

  // ".aes": the key of index 25 / 10 from the key server; openssl gives the fragment back.
  Answer aes = ask(path("prot", segmentFile("aes")));
  ASSERT_EQ(aes.code, Processed) << aes.body;
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(keyPaths, std::vector<std::string>{"/keys/prot/2"});
  }
  ::testsupport::writeFile(tmp.path() / "seg.aes", aes.body);
  int status = -1;
  EXPECT_EQ(mp4::test::runTool({"openssl", "enc", "-d", "-aes-128-cbc", "-K", kAesKeyHex, "-iv",
                                "00000000000000000000000000000019", "-in", (tmp.path() / "seg.aes").string()},
                               &status),
            fragment);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ask(path("prot", initFile("aes"))).body, init);
  EXPECT_EQ(ask(path("prot", segmentFile("aes"))).code, Cached);

  // 'cenc' with the service's "AUDIO" key, 'cbcs' with the AES-128 key of the key server.
  struct Form {
    const char* method;
    const char* keyHex;
  };
  for (const Form& form : {Form{"cenc", kCencKeyHex}, Form{"cbcs", kAesKeyHex}}) {
    SCOPED_TRACE(form.method);
    Answer protectedInit = ask(path("prot", initFile(form.method)));
    ASSERT_EQ(protectedInit.code, Processed) << protectedInit.body;
    Answer protectedMedia = ask(path("prot", segmentFile(form.method)));
    ASSERT_EQ(protectedMedia.code, Processed) << protectedMedia.body;
    EXPECT_NE(protectedMedia.body, fragment);
    EXPECT_EQ(frames(protectedInit.body + protectedMedia.body, form.keyHex), expected);
    Answer kept = ask(path("prot", segmentFile(form.method)));
    EXPECT_EQ(kept.code, Cached);
    EXPECT_EQ(kept.body, protectedMedia.body);
  }
  EXPECT_EQ(keyService.requests(), 1) << "the CENC keys are asked once and kept";
  EXPECT_EQ(keyService.requestPath(0), "/cenc/getcontentkey/vexa");
}

TEST_F(WorkerMp4, RefusalsAndWhatTheyFetch) {
  struct Case {
    std::string path;
    RequestProcessResult code;
    std::string body;
    bool fetches;
  };
  const Case cases[] = {
      // A media request is refused before anything is fetched, an init request after.
      {path("prot", segmentFile("")), BadRequest, "MP4 segment is not allowed\n", false},
      {path("clear", segmentFile("cenc")), BadRequest, "MP4 segment is not allowed\n", false},
      {path("clear", segmentFile("aes")), BadRequest, "MP4 segment is not allowed\n", false},
      {path("prot", initFile("")), BadRequest, "MP4 segment is not allowed\n", true},
      {path("clear", initFile("cbcs")), BadRequest, "MP4 segment is not allowed\n", true},
      {"/clear/tracks-a/" + segmentFile(""), BadRequest, "Incorrect indexes\n", false},
      // Track 2 has no data.
      {"/clear/tracks-a2/" + segmentFile(""), NotFound, "Segment not found\n", true},
      {"/clear/tracks-a2/" + initFile(""), NotFound, "Init segment not found\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    storage.takePosts();
    Answer a = ask(c.path);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(!storage.takePosts().empty(), c.fetches);
  }

  // The service has no "AUDIO" keys: 'cenc' answers fail, and nothing is kept.
  keyService.answer("200 OK", testsupport::KeyServiceStandIn::keysAnswer({{"HD", {kCencKid, kCencKey}}}));
  for (const std::string& file : {segmentFile("cenc"), initFile("cenc")}) {
    Answer a = ask(path("prot", file));
    EXPECT_EQ(a.code, InternalError);
    EXPECT_EQ(a.body, "Incorrect or no CENC key received\n");
  }
}

// What the storages' lists tell decides a resource's requests before any is made: a stored
// resource that "resources" does not name answers its init and segments from its first request
// (no playlist asked before it); a resource no storage lists answers 404 once every storage
// answered its list, and 503 while one did not (it may hold it).
TEST_F(WorkerMp4, WhatTheStoragesListDecidesWhetherAResourceIsFound) {
  config::ResourceConfig gone;
  gone.id = "gone";  // configured, stored nowhere
  resources->update({gone}, true);
  storage.setList(api::writeListAnswer({"clear", "prot", "unnamed"}));
  ASSERT_FALSE(resources->findResource("unnamed"));
  struct Case {
    std::string path;
    bool storageAway;  // a second configured storage that does not answer its list
    RequestProcessResult code;
    bool asksStorage;
  };
  const Case cases[] = {
      {path("unnamed", initFile("")), false, Processed, true},
      {path("unnamed", segmentFile("")), false, Processed, true},
      {path("gone", initFile("")), false, NotFound, false},
      {path("gone", segmentFile("")), false, NotFound, false},
      {"/gone/tracks-v1/index.fmp4.m3u8", false, NotFound, false},
      {"/gone/index.fmp4.m3u8", false, NotFound, false},
      {path("nobody", initFile("")), false, NotFound, false},
      {"/nobody/index.fmp4.m3u8", false, NotFound, false},
      {path("gone", initFile("")), true, StorageError, false},
      {"/gone/tracks-v1/index.fmp4.m3u8", true, StorageError, false},
      {path("nobody", initFile("")), true, StorageError, false},
      {"/nobody/index.fmp4.m3u8", true, StorageError, false},
      // Stored: the storage away changes nothing.
      {path("unnamed", initFile("")), true, Processed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.storageAway ? " (a storage away)" : ""));
    std::list<std::string> addresses{storage.address()};
    if (c.storageAway) addresses.push_back("bad:port");
    storages->updateStorages(addresses, 0);
    storages->refreshStorages();
    storage.takePosts();
    const Answer a = ask(c.path);
    EXPECT_EQ(a.code, c.code) << a.body;
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(!storage.takePosts().empty(), c.asksStorage);
    if (c.code == Processed && c.path.find(".init.") != std::string::npos) {
      EXPECT_EQ(a.body, fixture("init.mp4"));
    }
  }
}

// While no storage answers (a restart of the only one, under a live playlist that is held
// meanwhile), an init segment served before is answered again as it was, in the form it was
// asked for (a 'cbcs' init under key rotation too, which otherwise asks the storage for its
// key period first); what was never served is a storage failure, never "not found"; a changed
// configuration of the resource drops what was kept.
TEST_F(WorkerMp4, InitsServedBeforeAreAnsweredWhileNoStorageAnswers) {
  const std::vector<std::string> served = {path("clear", initFile("")), path("prot", initFile("cbcs")),
                                           path("prot", initFile("aes"))};
  std::vector<std::string> bodies;
  for (const auto& p : served) {
    const Answer a = ask(p);
    ASSERT_EQ(a.code, Processed) << p;
    bodies.push_back(a.body);
  }
  // A media segment served before is kept in its record, as it always was.
  ASSERT_EQ(ask(path("clear", segmentFile(""))).code, Processed);

  storage.setResponder([](const std::string&, const std::string&) { return std::make_pair(500, std::string()); });
  for (size_t i = 0; i < served.size(); ++i) {
    SCOPED_TRACE(served[i]);
    const Answer a = ask(served[i]);
    EXPECT_EQ(a.code, Cached);
    EXPECT_EQ(a.body, bodies[i]);
    EXPECT_EQ(a.calls, 1);
  }
  EXPECT_EQ(ask(path("clear", segmentFile(""))).code, Cached);
  const std::string later = "time-" + std::to_string(kTime + 20000);
  for (const std::string& file : {later + ".init.mp4", later + ".mp4"}) {
    SCOPED_TRACE(file);
    const Answer never = ask(path("clear", file));
    EXPECT_EQ(never.code, StorageError);
  }
  EXPECT_EQ(ask(path("prot", initFile("cenc"))).code, StorageError);

  config::ResourceConfig changed;
  changed.id = "clear";
  changed.segment_count = 7;
  resources->findResource("clear")->configure(changed);
  EXPECT_EQ(ask(path("clear", initFile(""))).code, StorageError);
}

// Under key rotation a 'cbcs' init named by the grid (the last tick of the cell of its key
// period's first number) gets that period's key even where the period's first segment is
// missing and the storage answers the segment before it, of the period before.
TEST_F(WorkerMp4, AnInitNamedByTheGridGetsItsKeyPeriodsKeyAcrossAHole) {
  constexpr uint64_t kCell = 20000;
  constexpr uint32_t kBefore = 849999999;  // the last of key period 84999999; 850000000 lost
  storage.setResponder([](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
    if (path == "/time") {
      api::TimeEntry e;
      e.trackId = 1;
      e.sequence = kBefore;
      e.syncTime = e.fragmentTime = kBefore * kCell + 500;
      e.duration = kCell;
      e.dataSize = 100;
      e.initTime = e.syncTime / 10000;
      return {200, api::writeTracksAnswer({{1, {e}}})};
    }
    auto request = api::readStorageRequest(body);
    if (!request.value || request.value->track_id != 1) return {200, ""};
    return {200, fixture("init.mp4")};
  });
  const auto settings = resources->findResource("prot")->settings();
  const auto kidOf = [&](uint32_t index) {
    const auto kid = settings.encryptConfig->sampleAesKeyId(1, index);
    return std::string(kid.begin(), kid.end());
  };
  struct Case {
    uint64_t time;
    uint32_t period;
  };
  for (const Case& c : {Case{(uint64_t{kBefore} + 2) * kCell - 1, 85000000}, Case{kBefore * kCell + 500, 84999999}}) {
    SCOPED_TRACE(c.time);
    const Answer a = ask(path("prot", "time-" + std::to_string(c.time) + ".cbcs.init.mp4"));
    ASSERT_EQ(a.code, Processed);
    EXPECT_NE(a.body.find(kidOf(c.period)), std::string::npos);
    EXPECT_EQ(a.body.find(kidOf(c.period == 85000000 ? 84999999 : 85000000)), std::string::npos);
  }
}

// A stream that began inside a key period (its first segment after the period's first cell)
// has its first period's 'cbcs' init named by a time before anything stored: the storage
// answers nothing there, and the first segment the live window lists after that time tells
// the grid and gives the init, with the period's key.
TEST_F(WorkerMp4, AnInitNamedBeforeTheStreamBeganGetsItsKeyPeriodsKey) {
  constexpr uint64_t kCell = 20000;
  constexpr uint32_t kFirst = 850000004;  // key period 85000000 began at 850000000
  storage.setResponder([](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
    auto request = api::readStorageRequest(body);
    if (!request.value) return {400, ""};
    const uint64_t first = uint64_t{kFirst} * kCell;
    if (request.value->time != 0 && request.value->time < first) return {200, ""};  // nothing stored at or before
    if (path == "/time") {
      std::vector<api::TimeEntry> entries;
      for (uint32_t i = 0; i < 3; ++i) {
        api::TimeEntry e;
        e.trackId = 1;
        e.sequence = kFirst + i;
        e.syncTime = e.fragmentTime = first + i * kCell;
        e.duration = kCell;
        e.dataSize = 100;
        e.initTime = first / 10000;
        entries.push_back(e);
      }
      return {200, api::writeTracksAnswer({{1, entries}})};
    }
    if (request.value->track_id != 1) return {200, ""};
    return {200, fixture("init.mp4")};
  });
  const auto settings = resources->findResource("prot")->settings();
  const auto kidOf = [&](uint32_t index) {
    const auto kid = settings.encryptConfig->sampleAesKeyId(1, index);
    return std::string(kid.begin(), kid.end());
  };
  const Answer a = ask(path("prot", "time-" + std::to_string(uint64_t{850000001} * kCell - 1) + ".cbcs.init.mp4"));
  ASSERT_EQ(a.code, Processed) << a.body;
  EXPECT_NE(a.body.find(kidOf(85000000)), std::string::npos);
  EXPECT_EQ(a.body.find(kidOf(84999999)), std::string::npos);
}

// A live playlist makes every segment it lists as soon as it is built, in the form it lists:
// a storage that goes away before any player asked for them leaves them answered from their
// records, not 503 (a player a few segments behind the newest asks for the older ones during
// the outage).
TEST_F(WorkerMp4, ALivePlaylistMakesTheSegmentsItListsAtOnce) {
  constexpr uint32_t kListed = 3;
  storage.setResponder([](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
    if (path == "/time") {
      std::vector<api::TimeEntry> entries;
      for (uint32_t i = 0; i < kListed; ++i) {
        api::TimeEntry e;
        e.trackId = 1;
        e.sequence = kSequence + i;
        e.syncTime = e.fragmentTime = kTime + i * 20000;
        e.duration = 20000;
        e.dataSize = 100;
        e.initTime = kTime / 10000;
        entries.push_back(e);
      }
      return {200, api::writeTracksAnswer({{1, entries}})};
    }
    auto request = api::readStorageRequest(body);
    if (!request.value || request.value->track_id != 1) return {200, ""};
    return {200, request.value->round_count ? fixture("init.mp4") + fixture("seg-1.m4s") : fixture("init.mp4")};
  });
  std::vector<std::string> listed;
  for (const std::string resource : {"clear", "prot"}) {
    SCOPED_TRACE(resource);
    storage.takePosts();
    const Answer playlist = ask("/" + resource + "/tracks-v1/index.fmp4.m3u8");
    ASSERT_EQ(playlist.code, Processed) << playlist.body;
    std::istringstream lines(playlist.body);
    size_t names = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.front() == '#') continue;
      listed.push_back("/" + resource + "/tracks-v1/" + line);
      ++names;
    }
    ASSERT_EQ(names, kListed) << playlist.body;
    ASSERT_TRUE(::testsupport::waitUntil([&] { return storage.postsTo("/data").size() >= kListed; },
                                         std::chrono::seconds(10)));
  }
  storage.setResponder([](const std::string&, const std::string&) { return std::make_pair(500, std::string()); });
  for (const std::string& p : listed) {
    SCOPED_TRACE(p);
    Answer a;
    EXPECT_TRUE(::testsupport::waitUntil([&] { return (a = ask(p)).code == Cached; }, std::chrono::seconds(10)))
        << a.code << " " << a.body;
  }
}

}  // namespace
}  // namespace edgecast::server
