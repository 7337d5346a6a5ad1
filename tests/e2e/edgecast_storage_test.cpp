// edgecast's storage access against a real chunkvault started by the test: the storage
// reader's four requests and notifications, the entry lists read from a real "/time"
// answer, and the storage manager across a storage server that is stopped and restarted.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "edgecast/src/resource/resource_entry.h"
#include "edgecast/src/resource/storage_manager.h"
#include "edgecast/src/resource/storage_reader.h"
#include "tests/e2e/e2e_support.h"
#include "transport/api/list_answer.h"
#include "transport/api/storage_request.h"
#include "transport/resource/fragment.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class EdgecastStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    program = programPath("chunkvault");
    if (program.empty()) GTEST_SKIP() << "the chunkvault program is not built";
    fs::create_directories(dir.path() / "store");
    pickPorts();
  }
  void pickPorts() {
    httpPort = freeTcpPortPair();
    pushPort = freeTcpPort();
    writeFile(dir.file("chunkvault.json"),
              R"({"http_port":)" + std::to_string(httpPort) + R"(,"tcp_port":)" + std::to_string(pushPort) +
                  R"(,"admin_password":"s3cret","data_models":[{"id":"disk","type":"file","path":")" +
                  dir.file("store") + R"("}]})");
  }
  // Started and answering. The first start moves to fresh ports when one was taken
  // meanwhile; a restart keeps the ports its clients know.
  std::unique_ptr<Process> start(bool mayMove = true) {
    auto p = startService(
        [&] {
          return std::make_unique<Process>(std::vector<std::string>{program, "-c", dir.file("chunkvault.json")},
                                           dir.file("chunkvault.log"));
        },
        [&](Process&) { return curlRequest(dir, httpPort, "GET", "/ping").status == 200; }, [&] { pickPorts(); },
        [](Process& p) { return logSaysPortTaken(p.ownLog()); }, 10s, mayMove ? 5 : 1);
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
        std::lock_guard<std::mutex> lock(mutex);
        if (rid == "cam1") sequences.push_back(sequence);
      }));
  // The notification client must be registered before the lines are sent: the storage
  // server logs it.
  ASSERT_TRUE(waitUntil([&] { return vault->log().find("New message client") != std::string::npos; }, 10s));

  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 60) * 10000;
  auto pusher = std::make_unique<PushSender>(pushPort);
  ASSERT_TRUE(pusher->connected());
  const std::string init = readFile(std::string(VEXA_FIXTURES_DIR) + "/h264_baseline/init.mp4");
  std::string media;
  ASSERT_TRUE(pusher->push("cam1", 0, 0, t0, 0, init));
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string seg = readFile(std::string(VEXA_FIXTURES_DIR) + "/h264_baseline/seg-" + std::to_string(i) + ".m4s");
    media += seg;
    ASSERT_TRUE(pusher->push("cam1", 0, i + 1, t0 + i * 10000, 10000, seg));
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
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
  auto bytes = reader->getBinary(api::writeStorageRequest(data));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), init + media);
  data.resource_id = "nobody";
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
  EXPECT_FALSE(manager.getStorageForResource("cam1"));
  vault = start(false);
  manager.refreshStorages();
  auto second = manager.getStorageForResource("cam1");
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
}

}  // namespace
