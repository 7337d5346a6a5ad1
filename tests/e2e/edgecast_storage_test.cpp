// edgecast's storage access against a real chunkvault started by the test: the storage
// reader's four requests and notifications, the entry lists read from a real "/time"
// answer, the storage manager across a storage server that is stopped and restarted, and
// the segment and preview caches on top of them.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>

#include "edgecast/src/cache/preview_cache.h"
#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/resource/resource_entry.h"
#include "edgecast/src/storage/storage_manager.h"
#include "edgecast/src/storage/storage_reader.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/tool.h"
#include "transport/api/list_answer.h"
#include "transport/api/storage_request.h"
#include "transport/resource/fragment.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs chunkvault as a real process and drives edgecast's storage classes against it over
// loopback. Each test owns a fresh temporary directory that holds the config, the log and the
// store, and the process handle from start(), whose destruction stops the server. Media goes in
// through a push sender on pushPort and is read back through clients built on address(). Since
// address() is a plain string made from httpPort, clients must be built after start(), which may
// still change the ports.
class EdgecastStorage : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can take the program and
  // the tools for granted.
  void SetUp() override {
    program = programPath("chunkvault");
    ASSERT_FALSE(program.empty()) << "the chunkvault program is not built";
    ASSERT_EQ(missingTools({"curl", "ffprobe"}), "");
    fs::create_directories(dir.path() / "store");
    pickPorts();
  }
  // Ports and config file change together: the program is told only the config path, so a new pair
  // of ports takes effect just by launching it again. The store path stays the same in each
  // rewrite.
  void pickPorts() {
    httpPort = freeTcpPortPair();
    pushPort = freeTcpPort();
    writeFile(dir.file("chunkvault.json"),
              R"({"http_port":)" + std::to_string(httpPort) + R"(,"tcp_port":)" + std::to_string(pushPort) +
                  R"(,"admin_password":"s3cret","data_models":[{"id":"disk","type":"file","fill_percent":100,"path":")" +
                  dir.file("store") + R"("}]})");
  }
  // Started and answering. The first start moves to fresh ports when one was taken
  // meanwhile; a restart keeps the ports its clients know.
  std::unique_ptr<Process> start(bool mayMove = true) {
    // The callbacks in order launch the process, probe whether it answers, choose new ports, and
    // tell from the process's own log whether a port was taken. The final count is 5 when the
    // ports may move and 1 for a restart.
    auto p = startService(
        [&] {
          return std::make_unique<Process>(std::vector<std::string>{program, "-c", dir.file("chunkvault.json")},
                                           dir.file("chunkvault.log"));
        },
        [&](Process&) { return curlRequest(dir, httpPort, "GET", "/ping").status == 200; }, [&] { pickPorts(); },
        [](Process& p) { return logSaysPortTaken(p.ownLog()); }, 10s, mayMove ? 5 : 1);
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void. The process is handed back even when this check fails.
    EXPECT_EQ(curlRequest(dir, httpPort, "GET", "/ping").status, 200) << p->log();
    return p;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(httpPort); }

  TempDir dir;
  std::string program;
  int httpPort = 0, pushPort = 0;
};

TEST_F(EdgecastStorage, ReaderAndManagerAgainstARealStorageServer) {
  auto vault = start();
  auto reader = std::make_shared<edgecast::storage::StorageReader>(address());
  ASSERT_TRUE(reader->hasNotifications());
  std::mutex mutex;
  std::vector<unsigned> sequences;
  reader->setNewEntryCallback(std::make_shared<std::function<void(const std::string&, unsigned)>>(
      [&](const std::string& rid, unsigned sequence) {
        // The test body reads the same vector while it waits below, so both sides take this mutex.
        std::lock_guard<std::mutex> lock(mutex);
        if (rid == "cam1") sequences.push_back(sequence);
      }));
  // The notification client must be registered before the lines are sent: the storage
  // server logs it.
  ASSERT_TRUE(waitUntil([&] { return vault->log().find("New message client") != std::string::npos; }, 10s));

  // Storage times count 1/10000 s. With the clock at 1700000060 s this gives 1700000000 * 10000 =
  // 17000000000000, a whole second, so the division by 10000 checked further down is exact.
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 60) * 10000;
  auto pusher = std::make_unique<PushSender>(pushPort);
  ASSERT_TRUE(pusher->connected());
  const std::string init = readFile(std::string(VEXA_FIXTURES_DIR) + "/h264_baseline/init.mp4");
  std::string media;
  // The init segment goes first, with sequence 0 and duration 0. The media follows as sequences 1,
  // 2 and 3 at t0, t0 + 10000 and t0 + 20000, one second each.
  ASSERT_TRUE(pusher->push("cam1", 0, 0, t0, 0, init));
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string seg = readFile(std::string(VEXA_FIXTURES_DIR) + "/h264_baseline/seg-" + std::to_string(i) + ".m4s");
    media += seg;
    ASSERT_TRUE(pusher->push("cam1", 0, i + 1, t0 + i * 10000, 10000, seg));
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    // Exactly three: one notification for each media fragment and none for the init segment.
    return sequences.size() == 3;
  }, 10s)) << vault->log();
  pusher.reset();

  auto list = reader->getResourcesList();
  ASSERT_TRUE(list);
  EXPECT_EQ(*api::readListAnswer(*list).value, std::vector<std::string>{"cam1"});

  api::StorageRequest time;
  time.resource_id = "cam1";
  time.track_ids = {0};
  time.time = t0;
  // Three fragments of 10000 each, so the span from t0 covers all that was pushed.
  time.duration = 30000;
  auto answer = reader->getInfo(api::writeStorageRequest(time));
  ASSERT_TRUE(answer);
  auto tracks = edgecast::resource::addEntries(*answer);
  ASSERT_TRUE(tracks) << *answer << vault->log();
  ASSERT_EQ(tracks->at(0).size(), 3u);
  EXPECT_EQ(tracks->at(0)[1].syncTime, t0 + 10000);
  EXPECT_EQ(tracks->at(0)[0].initTime, t0 / 10000);  // whole seconds

  api::StorageRequest data;
  data.resource_id = "cam1";
  data.time = t0;
  data.duration = 30000;
  // No track is named in this request, and the expected answer is the init segment once, followed
  // by the three fragments in time order.
  auto bytes = reader->getBinary(api::writeStorageRequest(data));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), init + media);
  data.resource_id = "nobody";
  // Only the resource id differs from the request that succeeded, so the empty result is due to
  // the unknown name.
  EXPECT_FALSE(reader->getBinary(api::writeStorageRequest(data)));
  auto info = reader->getMediaInfo(api::writeMediaInfoRequest({"cam1", 0}));
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("\"codecs_string\":\"avc1."), std::string::npos) << *info;

  // The manager across a stop and a restart of the storage server.
  edgecast::storage::StorageManager manager({address()}, 0, nullptr, {}, false);
  manager.refreshStorages();
  auto first = manager.getStorageForResource("cam1");
  ASSERT_TRUE(first);
  vault.reset();  // killed
  manager.refreshStorages();
  // The lookup reflects the last refresh, so each change of the server's state is followed by
  // refreshStorages() before asking again.
  EXPECT_FALSE(manager.getStorageForResource("cam1"));
  // The manager was given the address as a string, so the server must return on the same port. Its
  // store directory outlived the process, which is why cam1 is found again without a new push.
  vault = start(false);
  manager.refreshStorages();
  auto second = manager.getStorageForResource("cam1");
  ASSERT_TRUE(second);
  // Holding `first` until here keeps the old reader alive, so its address cannot be reused and the
  // inequality proves a new object.
  EXPECT_NE(first, second);
}

// Waits (bounded) for the one answer of a cache call.
template <typename Value>
Value awaitAnswer(const std::function<void(std::function<void(Value)>)>& start) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. The
  // callback must run once: a second set_value would throw.
  auto promise = std::make_shared<std::promise<Value>>();
  auto future = promise->get_future();
  start([promise](Value value) { promise->set_value(std::move(value)); });
  EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
  return future.get();
}

TEST_F(EdgecastStorage, CachesReadRecordsAndSegmentsOfARealStorageServer) {
  using edgecast::cache::PreviewCache;
  using edgecast::cache::SegmentCache;
  using BinaryType = edgecast::manifest::SegmentRecord::BinaryType;
  auto vault = start();
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 60) * 10000;
  const std::string fixtures = std::string(VEXA_FIXTURES_DIR) + "/h264_baseline/";
  const std::string init = readFile(fixtures + "init.mp4");
  std::vector<std::string> segs;
  {
    PushSender pusher(pushPort);
    ASSERT_TRUE(pusher.connected());
    ASSERT_TRUE(pusher.push("cam1", 1, 0, t0, 0, init));
    // Four segments: the storage server keeps the newest one back from sequence queries
    // until a later one shows it complete.
    for (uint32_t i = 0; i < 4; ++i) {
      // There are three fixture fragments, so the fourth push repeats seg-0 under sequence 4 and
      // time t0 + 30000. segs[i] holds the bytes of sequence i + 1.
      segs.push_back(readFile(fixtures + "seg-" + std::to_string(i % 3) + ".m4s"));
      ASSERT_TRUE(pusher.push("cam1", 1, i + 1, t0 + i * 10000, 10000, segs.back()));
    }
  }
  auto storages = std::make_shared<edgecast::storage::StorageManager>(
      std::list<std::string>{address()}, 0, nullptr, edgecast::storage::StorageManager::ReaderFactory{}, false);
  ASSERT_TRUE(waitUntil([&] {
    storages->refreshStorages();
    return storages->getStorageForResource("cam1") != nullptr;
  }, 10s)) << vault->log();
  // Asked for under its storage id.
  edgecast::config::ResourceConfig record;
  record.id = "lobby";
  record.storage_id = "cam1";
  auto lobby = std::make_shared<edgecast::resource::MediaResource>(record);
  SegmentCache segments(storages, nullptr, 10);

  using Records = std::optional<SegmentCache::Records>;
  Records records;
  ASSERT_TRUE(waitUntil([&] {  // the last fragment is filed a moment after its push
    records = awaitAnswer<Records>([&](auto done) {
      segments.getSegmentsForTime(lobby, {1}, t0, 3, [done](Records r) { done(std::move(r)); }, {});
    });
    return records && records->size() == 3;
  }, 10s)) << vault->log();
  uint32_t expected = 1;
  // The records must come in order: sequence 1 at t0, 2 at t0 + 10000, 3 at t0 + 20000.
  for (const auto& r : *records) {
    EXPECT_EQ(r->getSequence(1), expected);
    EXPECT_EQ(r->getTime(1, 0), t0 + (expected - 1) * 10000);
    ++expected;
  }
  auto live = awaitAnswer<Records>([&](auto done) {
    segments.getSegmentsForTime(lobby, {1}, 0, 1, [done](Records r) { done(std::move(r)); }, {});
  });
  ASSERT_TRUE(live && live->size() == 1) << vault->log();
  // Time 0 asks for the live end. Four fragments were pushed, but the newest is held back, so the
  // last one on offer is 3.
  EXPECT_EQ(live->front()->getSequence(1), 3u);

  // The bytes of one segment: init then fragment, a stream ffprobe reads.
  using Data = std::pair<std::optional<SegmentCache::Record>, std::shared_ptr<SegmentCache::TrackData>>;
  auto data = awaitAnswer<Data>([&](auto done) {
    segments.getBinarySegmentDataForTime(
        lobby, BinaryType::Mp4, {1}, t0 + 10000,
        [done](std::optional<SegmentCache::Record> r, std::shared_ptr<SegmentCache::TrackData>& map) {
          // The map arrives by reference; copying its shared pointer keeps the bytes alive after
          // the callback returns.
          done(Data{std::move(r), map});
        },
        {});
  });
  ASSERT_TRUE(data.first && *data.first && data.second) << vault->log();
  EXPECT_EQ((*data.first)->getSequence(1), 2u);
  const std::vector<char>& bytes = data.second->at(1);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), init + segs[1]);
  writeFile(dir.file("segment.mp4"), std::string(bytes.begin(), bytes.end()));
  auto probe = runTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                        dir.file("segment.mp4")});
  EXPECT_TRUE(probe.ok());
  // One line of output means the file has a single stream.
  EXPECT_EQ(probe.out, "h264\n");
  // Cached under the name: the record is answered without the storage.
  auto cached = awaitAnswer<Records>([&](auto done) {
    segments.getSegmentsForTime(lobby, {1}, t0 + 10000, 1, [done](Records r) { done(std::move(r)); }, {});
  });
  ASSERT_TRUE(cached && cached->size() == 1);
  EXPECT_EQ(cached->front(), *data.first);

  using Init = std::optional<std::shared_ptr<std::vector<char>>>;
  auto initBytes = awaitAnswer<Init>([&](auto done) {
    segments.getMp4InitSegmentDataForTime(lobby, 1, t0, [done](Init i) { done(std::move(i)); }, {});
  });
  // Two levels are checked: the optional must be set and the pointer inside it must not be null.
  ASSERT_TRUE(initBytes && *initBytes);
  EXPECT_EQ(std::string((*initBytes)->begin(), (*initBytes)->end()), init);

  PreviewCache previews(10, storages);
  using Preview = std::pair<std::shared_ptr<const std::vector<char>>, bool>;
  auto preview = awaitAnswer<Preview>([&](auto done) {
    previews.getPreviewForTime(lobby, 1, t0 + 20000,
                               [done](std::shared_ptr<const std::vector<char>> d, bool c) { done(Preview{d, c}); });
  });
  ASSERT_TRUE(preview.first);
  // t0 + 20000 is the start of sequence 3, hence segs[2], with the init segment in front so that
  // the preview decodes by itself.
  EXPECT_EQ(std::string(preview.first->begin(), preview.first->end()), init + segs[2]);
}

}  // namespace
