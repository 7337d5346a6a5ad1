/*
 * Drives the storage routes over real HTTP: each test gets a fresh server on its own thread, with
 * a ResourceManager behind it that the test fills directly with init segments and fragments.
 * Requests then go through a client to /list, /data, /time and /mediainfo, and status and body are
 * compared with exact values. Because the test holds the same manager as the routes, it can also
 * change where data or indexes live and check that the answers stay the same. Fragments have to be
 * filed before the request that should find them.
 */
#include "chunkvault/src/server/http_api.h"

#include <gtest/gtest.h>

#include <thread>

#include "chunkvault/src/resource/manager.h"
#include "chunkvault/tests/resource_test_support.h"
#include "web/client.h"

namespace chunkvault {

namespace {

using namespace testsupport;

config::StorageResourceConfig settings(const std::string& id, int32_t depth, int32_t fileLimit) {
  config::StorageResourceConfig c;
  c.id = id;
  c.depth = depth;
  c.fileLimit = fileLimit;
  c.liveFragments = 20;
  c.dataModel = "mem";
  return c;
}

// The storage routes on a server of their own, over a memory data model.
class StorageRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    resources = std::make_shared<resource::ResourceManager>(storage.models, storage.statistics, storage.clock, false);
    resources->configure({settings("default", 3600, 600), settings("blocked", 0, 600)}, 0, false);
    web::ServerOptions options;
    options.threads = 2;
    server = std::make_unique<web::Server>(options);
    // Routes are in place before the server takes requests, and listen comes before the thread
    // starts because the client needs port() right away.
    server::registerStorageRoutes(*server, resources);
    server->listen();
    thread = std::thread([this] { server->start(); });
    client = std::make_unique<web::Client>("127.0.0.1:" + std::to_string(server->port()));
  }
  void TearDown() override {
    // stop makes start return, so that the join can end; a std::thread destroyed while still
    // joinable would terminate the program.
    server->stop();
    thread.join();
  }

  web::ClientResponse post(const std::string& path, const std::string& body) {
    return client->request("POST", path, body);
  }
  // Every value is written as a JSON string, numbers too. There is no track_id, which suits the
  // "ts" resource, whose fragments are filed on track 0.
  static std::string data(const std::string& rid, bool init, uint64_t time, uint64_t duration) {
    return R"({"resource_id":")" + rid + R"(","has_init":")" + (init ? "1" : "0") + R"(","time":")" +
           std::to_string(time) + R"(","duration":")" + std::to_string(duration) + R"("})";
  }

  // Declared first and so destroyed last, after the resources built from its models, statistics
  // and clock.
  Storage storage;
  std::shared_ptr<resource::ResourceManager> resources;
  std::unique_ptr<web::Server> server;
  std::thread thread;
  std::unique_ptr<web::Client> client;
  const uint64_t t0 = 1600000000ull * 10000 - ticks(100);
};

TEST_F(StorageRoutes, ListShowsOnlyResourcesWithItemsThatAreNotBlockedNorDefault) {
  // With nothing to list, "resources" is an empty string, not an empty array.
  EXPECT_EQ(client->request("GET", "/list").body, "{\n    \"resources\": \"\"\n}\n");
  fileInit(*resources->getOrCreate("cam"), tsInit("cam", 0, t0));
  file(*resources->getOrCreate("cam"), fragment("cam", 0, 1, t0, ticks(2), "ts-bytes"));
  // This resource and the next exist from here on but hold no items, so neither may show up.
  resources->getOrCreate("empty");
  resources->getOrCreate("blocked");
  auto list = client->request("GET", "/list?x=1");
  EXPECT_EQ(list.body, "{\n    \"resources\": [\n        \"cam\"\n    ]\n}\n");
  EXPECT_FALSE(list.headers.contains("Content-Type"));
}

TEST_F(StorageRoutes, DataJoinsInitAndEntriesAndLeavesOutTheMpegTsMarker) {
  auto cam = resources->getOrCreate("cam");
  fileInit(*cam, fragment("cam", 1, 0, t0, 0, "INIT"));
  file(*cam, fragment("cam", 1, 1, t0, ticks(2), "one"));
  file(*cam, fragment("cam", 1, 2, t0 + ticks(2), ticks(2), "two"));
  auto ts = resources->getOrCreate("ts");
  fileInit(*ts, tsInit("ts", 0, t0));
  file(*ts, fragment("ts", 0, 1, t0, ticks(2), "tsdata"));

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string missing = "Can't find any data for resource with resource id = ";
  // The first body leaves out has_init and still gets INIT, so the init segment is sent unless
  // has_init is 0. Its span of ticks(4) from t0 covers both fragments; the second body starts at
  // t0 + ticks(2) and gets only "two".
  const std::vector<Case> cases = {
      {R"({"resource_id":"cam","track_id":"1","time":")" + std::to_string(t0) + R"(","duration":")" +
           std::to_string(ticks(4)) + R"("})",
       200, "INITonetwo"},
      {R"({"resource_id":"cam","track_id":"1","has_init":"0","time":")" + std::to_string(t0 + ticks(2)) +
           R"(","duration":")" + std::to_string(ticks(2)) + R"("})",
       200, "two"},
      // Duration 0: the init segment alone.
      {R"({"resource_id":"cam","track_id":"1","time":")" + std::to_string(t0) + R"("})", 200, "INIT"},
      // No entries and no init asked for.
      {R"({"resource_id":"cam","track_id":"1","has_init":"0","time":")" + std::to_string(t0) + R"("})", 404,
       missing + "cam\n"},
      // The one-byte MPEG-TS init is never sent.
      {data("ts", true, t0, ticks(2)), 200, "tsdata"},
      {data("ts", true, t0, 0), 404, missing + "ts\n"},
      {data("nope", true, t0, ticks(2)), 404, missing + "nope\n"},
      {"not json", 400, "Request body is not JSON\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = post("/data", c.body);
    EXPECT_EQ(answer.statusCode, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_FALSE(answer.headers.contains("Content-Type"));
  }
}

// The same fragments answered from the live list (memory), from a file model's file (sent
// with sendfile) and from a memory model give the same bytes; the file case is checked to
// really come from the file, and its fragments are large enough to fill the socket.
TEST_F(StorageRoutes, DataFromTheFileAndFromMemoryIsTheSameBytes) {
  // A live value of 20 has room for all four fragments in the live list; 0 keeps none there, so
  // the lookup has to go to the data model.
  auto withModel = [](const std::string& id, const std::string& model, int32_t live) {
    auto c = settings(id, 3600, 600);
    c.dataModel = model;
    c.liveFragments = live;
    return c;
  };
  resources->configure({settings("default", 3600, 600), withModel("held", "disk", 20),
                        withModel("filed", "disk", 0), withModel("memory", "mem", 0)},
                       0, false);
  std::vector<std::string> payloads;
  for (int i = 0; i < 4; ++i) {
    // The sizes are 3145728, 10, 3145730 and 3145731 bytes, so a tiny part sits between large
    // ones. The bytes vary with their position (for i = 0 they begin 0, 16, 32, 49), which helps a
    // lost or shifted piece to show.
    std::string p(i == 1 ? 10 : 3 * 1024 * 1024 + i, '\0');
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>((j * 131 + static_cast<size_t>(i)) >> 3);
    payloads.push_back(std::move(p));
  }
  std::string expected = "INIT";
  for (const auto& p : payloads) expected += p;
  for (const std::string rid : {"held", "filed", "memory"}) {
    auto r = resources->getOrCreate(rid);
    ASSERT_TRUE(fileInit(*r, fragment(rid, 1, 0, t0, 0, "INIT")));
    for (size_t i = 0; i < payloads.size(); ++i) {
      // All four carry sequence 1; they are told apart by time, each starting where the one before
      // it ends.
      ASSERT_GT(file(*r, fragment(rid, 1, 1, t0 + ticks(2 * i), ticks(2), payloads[i])), 0u);
    }
  }
  // Looks up the same span as the request below, but without HTTP. No bytes pointer together with
  // a valid descriptor means that the entry is to be read from the file.
  resource::DataList where;
  resources->getEntriesForTime("filed", 1, false, 0, t0, ticks(8), &where);
  ASSERT_EQ(where.size(), payloads.size());
  EXPECT_FALSE(where.front().bytes);
  EXPECT_GE(where.front().file.fd, 0);

  for (const std::string rid : {"held", "filed", "memory"}) {
    SCOPED_TRACE(rid);
    auto answer = post("/data", R"({"resource_id":")" + rid + R"(","track_id":"1","time":")" + std::to_string(t0) +
                                    R"(","duration":")" + std::to_string(ticks(8)) + R"("})");
    EXPECT_EQ(answer.statusCode, 200);
    EXPECT_EQ(answer.body.size(), expected.size());
    // A plain comparison, since EXPECT_EQ would print two bodies of about 9 MB on a mismatch.
    EXPECT_TRUE(answer.body == expected);
  }
}

TEST_F(StorageRoutes, TimeAndMediaInfoAnswerNotFoundForUnknownResources) {
  auto time = post("/time", "{}");
  EXPECT_EQ(time.statusCode, 404);
  // An empty object is accepted as JSON; the resource id is then empty, and the message ends right
  // after the equals sign.
  EXPECT_EQ(time.body, "Can't find resource with resource id = \n");
  auto info = post("/mediainfo", R"({"resource_id":"x"})");
  EXPECT_EQ(info.statusCode, 404);
  EXPECT_EQ(info.body, "Can't find resource with resource id = x\n");
  EXPECT_EQ(post("/mediainfo", "[").statusCode, 400);
  {
    // A value that does not convert is logged and keeps its default; the request goes on.
    LogCapture log;
    // The 404 comes from the unknown resource "y", which shows that the lookup still ran after
    // both values failed to convert.
    EXPECT_EQ(post("/time", R"({"resource_id":"y","round_count":70000,"time":"x"})").statusCode, 404);
    EXPECT_TRUE(log.contains("can`t read round_count\n")) << log.text();
    EXPECT_TRUE(log.contains("can`t read time\n")) << log.text();
  }
}

TEST_F(StorageRoutes, DeeplyNestedBodiesAreRefusedWithoutReachingTheParser) {
  // Deep enough to overflow an HTTP thread's stack inside a recursive JSON reader.
  const std::string deep = R"({"resource_id":"cam","x":)" + std::string(server::kStorageBodyLimit - 100, '[');
  for (const char* path : {"/time", "/mediainfo", "/data"}) {
    auto answer = post(path, deep);
    EXPECT_EQ(answer.statusCode, 400) << path;
    EXPECT_EQ(answer.body, "Request body is not JSON\n") << path;
  }
  EXPECT_EQ(post("/time", "{}").statusCode, 404);  // the server is still there
  EXPECT_EQ(post("/time", std::string(server::kStorageBodyLimit + 1, ' ')).statusCode, 413);
}

// A time lookup is answered the same whether the indexes it needs are in memory (on the
// I/O thread) or on disk (handed to the index load threads).
TEST_F(StorageRoutes, TimeIsAnsweredTheSameWithItsIndexesInMemoryOrOnDisk) {
  // A file limit of 10 against 20 fragments of ticks(2) splits the resource into at least three
  // items, so that some indexes can be on disk while others are in memory.
  auto c = settings("archive", 3600, 10);
  c.dataModel = "disk";
  resources->configure({settings("default", 3600, 600), c}, 0, false);
  auto r = resources->getOrCreate("archive");
  ASSERT_TRUE(fileInit(*r, tsInit("archive", 1, t0)));
  for (uint32_t s = 0; s < 20; ++s) {
    ASSERT_GT(file(*r, fragment("archive", 1, s + 1, t0 + ticks(2 * s), ticks(2), "x")), 0u);
  }
  ASSERT_GE(r->itemCount(), 3u);
  auto body = [&](uint64_t time, uint64_t duration) {
    return R"({"resource_id":"archive","track_ids":[1],"time":")" + std::to_string(time) + R"(","duration":")" +
           std::to_string(duration) + R"("})";
  };
  // The whole span, the first two fragments, and a request with time 0.
  const std::vector<std::string> bodies = {body(t0, ticks(40)), body(t0, ticks(4)), body(0, ticks(6))};
  std::vector<std::string> inMemory;
  for (const auto& b : bodies) {
    auto answer = post("/time", b);
    ASSERT_EQ(answer.statusCode, 200);
    // Empty answers here would let the comparisons below pass without proving anything.
    ASSERT_NE(answer.body, "");
    inMemory.push_back(answer.body);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Every item on disk, then only the newest one.
    for (auto& item : r->items()) {
      // Round 1 unloads just the newest item; the older ones stay as the lookups of round 0 left
      // them.
      if (round == 0 || item == r->newestItem()) item->unloadIndex();
    }
    ASSERT_TRUE(r->newestItem()->isUnloaded());
    for (size_t i = 0; i < bodies.size(); ++i) {
      auto answer = post("/time", bodies[i]);
      EXPECT_EQ(answer.statusCode, 200);
      EXPECT_EQ(answer.body, inMemory[i]);
    }
    // The lookups had to bring the newest index back into memory, which confirms that the loading
    // path was really taken.
    EXPECT_FALSE(r->newestItem()->isUnloaded());
  }
}

}  // namespace

}  // namespace chunkvault
