// Storage access of the streaming server: storage addresses, the notification client's
// line reader, the storage reader against in-process fakes (HTTP answers, a server that
// never answers, a refused connection, notification lines), and the "/time" entry lists.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "edgecast/src/resource/resource_entry.h"
#include "edgecast/src/storage/storage_message_client.h"
#include "edgecast/src/storage/storage_reader.h"
#include "edgecast/tests/fake_storage.h"
#include "edgecast/tests/test_support.h"
#include "transport/api/new_entry.h"
#include "transport/api/time_answer.h"
#include "transport/socket/tcp_server.h"
#include "web/server.h"

namespace edgecast {
namespace {

using namespace std::chrono_literals;
using storage::StorageMessageClient;
using storage::StorageReader;
using testsupport::FakeStorage;
using testsupport::waitFor;

TEST(StorageAddress, IsCheckedWhole) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5:8090", true, "10.0.0.5", 8090}, {"storage", true, "storage", 80},
      {"h:65535", true, "h", 65535},             {"h:1", true, "h", 1},
      {"h:0", false, "", 0},                     {"h:65536", false, "", 0},
      {"h:8090x", false, "", 0},                 {"h:abc", false, "", 0},
      {"h:", false, "", 0},                      {":8090", false, "", 0},
      {"", false, "", 0},                        {"h:-1", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = storage::parseStorageAddress(c.text);
    ASSERT_EQ(address.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_THROW(StorageReader reader(c.text), std::invalid_argument);
      continue;
    }
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

// A client that never connects (a host name is refused by the numeric-only connect): its
// line reader is driven chunk by chunk.
struct Lines {
  Lines() : client("not-numeric", 1) {
    client.setHandler([this](const api::Message& m) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.push_back(m);
    });
  }
  void feed(const std::string& chunk) {
    client.onChunk(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  }
  std::vector<api::Message> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(messages, {});
  }
  StorageMessageClient client;
  std::mutex mutex;
  std::vector<api::Message> messages;
};

TEST(StorageMessageClient, CutsChunksIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> rids;  // of the messages handled, in order
    bool error;
  };
  const std::vector<Case> cases = {
      {"two lines in one chunk", {"{\"rid\":\"a\"}\n{\"rid\":\"b\"}\n"}, {"a", "b"}, false},
      {"one line over three chunks", {"{\"ri", "d\":\"a", "\"}\n"}, {"a"}, false},
      {"empty lines", {"\n\n{\"rid\":\"a\"}\n\n"}, {"a"}, false},
      {"CRLF", {"{\"rid\":\"a\"}\r\n"}, {"a"}, false},
      {"not JSON, then a good line", {"garbage\n{\"rid\":\"b\"}\n"}, {"b"}, true},
      {"no line feed yet", {"{\"rid\":\"a\"}"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    Lines lines;
    for (const auto& chunk : c.chunks) lines.feed(chunk);
    std::vector<std::string> rids;
    for (auto& m : lines.take()) rids.push_back(m["rid"]);
    EXPECT_EQ(rids, c.rids);
    EXPECT_EQ(log.contains("Error parsing message: \"garbage\""), c.error) << log.text();
  }
}

TEST(StorageMessageClient, AnOverlongLineIsDroppedAndLoggedOnce) {
  testsupport::LogCapture log;
  Lines lines;
  const std::string big(StorageMessageClient::kMaxLine / 4, 'x');
  for (int i = 0; i < 10; ++i) lines.feed(big);  // 2.5 x the cap, no line feed
  lines.feed("tail of the long line\n{\"rid\":\"a\"}\n");
  for (int i = 0; i < 10; ++i) lines.feed(big);
  lines.feed("\n{\"rid\":\"b\"}\n");
  auto messages = lines.take();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["rid"], "a");
  EXPECT_EQ(messages[1]["rid"], "b");
  const std::string text = log.text();
  size_t count = 0;
  for (size_t at = text.find("dropped"); at != std::string::npos; at = text.find("dropped", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << text;
  EXPECT_FALSE(log.contains("Error parsing message"));
}

TEST(StorageReader, AnswersByStatus) {
  FakeStorage fake;
  StorageReader reader(fake.address());
  struct Case {
    int status;
    std::string body;
    bool engaged;
    const char* warning;  // for "/data"
  };
  const std::vector<Case> cases = {
      {200, "bytes\0of data", true, nullptr},
      {200, "", true, nullptr},
      {404, "Can't find any data\n", false, "getBinary request error : {\"resource_id\":\"cam1\"}"},
      {500, "", false, "getBinary request error : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.status = c.status;
    fake.setAnswer(c.body);
    testsupport::LogCapture log;
    auto data = reader.getBinary("{\"resource_id\":\"cam1\"}");
    auto info = reader.getInfo("{}");
    auto media = reader.getMediaInfo("{}");
    auto list = reader.getResourcesList();
    ASSERT_EQ(data.has_value(), c.engaged);
    EXPECT_EQ(info.has_value(), c.engaged);
    EXPECT_EQ(media.has_value(), c.engaged);
    EXPECT_EQ(list.has_value(), c.engaged);
    if (c.engaged) {
      EXPECT_EQ(std::string(data->begin(), data->end()), c.body);
      EXPECT_EQ(*info, c.body);
      EXPECT_EQ(*list, fake.listBody);
    } else {
      EXPECT_TRUE(log.contains(c.warning)) << log.text();
      EXPECT_TRUE(log.contains(" getInfo request error : {}")) << log.text();
      EXPECT_TRUE(log.contains("getMediaInfo request error : {}")) << log.text();
      EXPECT_TRUE(log.contains("getResourcesList request error")) << log.text();
    }
  }
  // What was sent.
  fake.status = 200;
  reader.getInfo("{\"x\":\"1\"}\n");
  EXPECT_EQ(fake.lastPath, "/time");
  EXPECT_EQ(fake.lastBody, "{\"x\":\"1\"}\n");
  // An empty body sends nothing and logs nothing.
  const int before = fake.requests;
  testsupport::LogCapture quiet;
  EXPECT_FALSE(reader.getInfo(""));
  EXPECT_FALSE(reader.getBinary(""));
  EXPECT_FALSE(reader.getMediaInfo(""));
  EXPECT_EQ(fake.requests, before);
  EXPECT_EQ(quiet.text(), "");
}

// Each request has a cap of its own: an answer at the cap is read, one byte more is a
// failure, logged once with the path and the cap, and the reader goes on working.
TEST(StorageReader, AnswersOverTheirRequestsCapAreFailures) {
  FakeStorage fake;
  storage::StorageLimits limits;
  limits.maxDataBytes = 1000;
  limits.maxListBytes = 100;
  limits.maxTimeBytes = 200;
  limits.maxMediaInfoBytes = 300;
  StorageReader reader(fake.address(), limits);
  fake.status = 200;
  struct Case {
    const char* path;
    size_t cap;
    std::function<bool()> read;  // engaged?
  };
  const std::vector<Case> cases = {
      {"/data", 1000, [&] { return reader.getBinary("{}").has_value(); }},
      {"/list", 100, [&] { return reader.getResourcesList().has_value(); }},
      {"/time", 200, [&] { return reader.getInfo("{}").has_value(); }},
      {"/mediainfo", 300, [&] { return reader.getMediaInfo("{}").has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fake.setAnswer(std::string(c.cap, 'x'));
    fake.setList(std::string(c.cap, 'x'));
    EXPECT_TRUE(c.read());
    fake.setAnswer(std::string(c.cap + 1, 'x'));
    fake.setList(std::string(c.cap + 1, 'x'));
    testsupport::LogCapture log;
    EXPECT_FALSE(c.read());
    const std::string expected = "Storage " + fake.address() + " answered " + c.path + " with more than " +
                                 std::to_string(c.cap) + " bytes: taken as a storage error";
    EXPECT_EQ(::testsupport::countOf(log.text(), expected), 1u) << log.text();
    EXPECT_EQ(::testsupport::countOf(log.text(), "[E]") + ::testsupport::countOf(log.text(), "[W]"), 1u) << log.text();
    fake.setAnswer("ok");
    fake.setList("ok");
    EXPECT_TRUE(c.read()) << "the next request is served";
  }
}

TEST(StorageReader, RefusedAndSilentServersFailWithinTheLimits) {
  // A server that takes connections and never answers.
  std::mutex mutex;
  std::vector<std::unique_ptr<TCPSocket>> kept;
  TCPServer silent;
  silent.onNewConnection = [&](std::unique_ptr<TCPSocket> socket) {
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_back(std::move(socket));
  };
  ASSERT_TRUE(silent.Bind("127.0.0.1", 0) && silent.Listen());
  storage::StorageLimits limits;
  limits.connect = 300ms;
  limits.request = 500ms;
  StorageReader hung("127.0.0.1:" + std::to_string(silent.LocalPort()), limits);
  testsupport::LogCapture log;
  auto answer = std::async(std::launch::async, [&] { return hung.getBinary("{}"); });
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(kept.empty());  // it was the time limit, not a refusal
  }
  EXPECT_TRUE(log.contains("HTTP Client exception on binary request: ")) << log.text();

  // Nothing listens: refused.
  const uint16_t port = silent.LocalPort();
  silent.Close();
  kept.clear();
  StorageReader refused("127.0.0.1:" + std::to_string(port), limits);
  EXPECT_FALSE(refused.getResourcesList());
  EXPECT_TRUE(log.contains("HTTP Client exception on storage resource list request: ")) << log.text();
}

// A storage that takes its requests and does not answer them is stalled until one of them is
// answered; an answered list does not end it (a storage may answer its list and nothing
// else), while it does end the failure the list reads go by.
TEST(StorageReader, StalledUntilARequestOfThePoolIsAnswered) {
  FakeStorage server;
  server.setPathAnswer("/time", "{}");
  storage::StorageLimits limits;
  limits.request = 300ms;
  StorageReader reader(server.address(), limits);
  EXPECT_TRUE(reader.getInfo("{}"));
  EXPECT_FALSE(reader.stalled());
  server.holdPosts("/time");
  EXPECT_FALSE(reader.getInfo("{}"));
  EXPECT_TRUE(reader.stalled());
  EXPECT_TRUE(reader.failing());
  EXPECT_TRUE(reader.getResourcesList());
  EXPECT_FALSE(reader.failing());
  EXPECT_TRUE(reader.stalled());
  server.releasePosts();
  server.setPathAnswer("/time", "", 404);  // an answer, if not a good one
  EXPECT_FALSE(reader.getInfo("{}"));
  EXPECT_FALSE(reader.stalled());
}

// How long a storage's answers take lately: what a slow one takes, for every kind of pool
// request and whatever it answers (200, 404), and nothing for "/list" nor for requests that
// got no answer (a hung storage keeps the time its answers took before).
TEST(StorageReader, TellsHowLongItsAnswersTakeAndNotWhatNeverCame) {
  storage::StorageLimits limits;
  limits.request = 1500ms;
  struct Case {
    const char* what;
    std::function<void(StorageReader&)> read;
  };
  const std::vector<Case> cases = {
      {"/time answered", [](StorageReader& r) { EXPECT_TRUE(r.getInfo("{}")); }},
      {"/mediainfo answered", [](StorageReader& r) { EXPECT_TRUE(r.getMediaInfo("{}")); }},
      {"/data answered 404", [](StorageReader& r) { EXPECT_FALSE(r.getBinary("{}")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStorage server;
    server.setPathAnswer("/time", "{}");
    server.setPathAnswer("/mediainfo", "{}");
    server.setPathAnswer("/data", "", 404);
    StorageReader reader(server.address(), limits);
    EXPECT_EQ(reader.answerTime(), 0ms) << "nothing answered yet";
    c.read(reader);
    EXPECT_LT(reader.answerTime(), 700ms) << "a storage that answers at once";
    const auto fast = reader.answerTime();
    server.delayMs = 800;
    EXPECT_TRUE(reader.getResourcesList());
    EXPECT_EQ(reader.answerTime(), fast) << "a slow list tells nothing of the reads";
    c.read(reader);
    EXPECT_GE(reader.answerTime(), 800ms);
    EXPECT_LT(reader.answerTime(), limits.request);
    EXPECT_FALSE(reader.stalled());
  }

  // Hung: its requests time out; what its answers took before stays, and no more.
  FakeStorage hung;
  hung.setPathAnswer("/time", "{}");
  StorageReader reader(hung.address(), limits);
  ASSERT_TRUE(reader.getInfo("{}"));
  const auto before = reader.answerTime();
  hung.holdPosts("/time");
  EXPECT_FALSE(reader.getInfo("{}"));
  EXPECT_TRUE(reader.stalled());
  EXPECT_EQ(reader.answerTime(), before);
  hung.releasePosts();
}

TEST(StorageReader, NotificationClientOnlyForNumericAddressesWithANextPort) {
  testsupport::LogCapture log;
  storage::StorageLimits limits;
  limits.notificationConnect = 200ms;
  EXPECT_FALSE(StorageReader("localhost", limits).hasNotifications());
  EXPECT_FALSE(StorageReader("localhost:8090", limits).hasNotifications());
  EXPECT_FALSE(StorageReader("127.0.0.1:65535", limits).hasNotifications());
  EXPECT_TRUE(StorageReader("127.0.0.1:1", limits).hasNotifications());
  EXPECT_TRUE(log.contains("Creating message client: 127.0.0.1:2")) << log.text();
}

TEST(StorageReader, NewEntryLinesReachTheCallback) {
  FakeStorage fake;
  StorageReader reader(fake.address());
  ASSERT_TRUE(waitFor([&] { return fake.clientCount() == 1; }, 5s));
  std::mutex mutex;
  std::vector<std::pair<std::string, unsigned>> got;
  reader.setNewEntryCallback(std::make_shared<std::function<void(const std::string&, unsigned)>>(
      [&](const std::string& rid, unsigned sequence) {
        std::lock_guard<std::mutex> lock(mutex);
        got.emplace_back(rid, sequence);
      }));
  api::NewEntry entry{"cam1", 0, 1, 1, 20000, 17};
  std::string lines = api::writeNewEntryLine(entry);
  lines += R"({"type":"new_entry","rid":"cam1","sequence":"0"})" "\n";
  lines += R"({"type":"new_entry","rid":"","sequence":"5"})" "\n";
  lines += R"({"type":"other","rid":"cam1","sequence":"5"})" "\n";
  lines += R"({"type":"new_entry","rid":"cam1","sequence":"-3"})" "\n";
  lines += R"({"type":"new_entry","rid":"cam1"})" "\n";
  entry.rid = "cam2";
  entry.sequence = 18;
  lines += api::writeNewEntryLine(entry);  // the barrier: the last line
  fake.sendLine(lines);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size() >= 2;
  }, 5s));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, unsigned>>{{"cam1", 17}, {"cam2", 18}}));
}

TEST(EntryList, ReadsTracksAllOrNothing) {
  api::TimeEntry e;
  e.offset = 5;
  e.dataSize = 77;
  e.syncTime = 16000000000000;
  e.fragmentTime = 16000000000001;
  e.duration = 20000;
  e.sequence = 9;
  e.avgBitrate = 1;
  e.peakBitrate = 2;
  e.trackId = 5;
  e.initTime = 1600000000;
  auto tracks = resource::addEntries(api::writeTracksAnswer({{2, {e, e}}, {3, {}}}));
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);  // track 3 has no entries
  const auto& list = tracks->at(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].trackId, 5);  // the entry's own, while the key is the member name
  EXPECT_EQ(list[0].initTime, 1600000000u);
  EXPECT_EQ(list[0].dataSize, 77u);  // the stored size: the bit rates of master playlists and MPDs
  EXPECT_EQ(list[0].syncTime, e.syncTime);
  EXPECT_EQ(list[0].sequence, 9u);

  testsupport::LogCapture log;
  e.initTime.reset();
  EXPECT_FALSE(resource::addEntries(api::writeTracksAnswer({{1, {e}}})));
  EXPECT_TRUE(log.contains("addEntries[error] : can`t read initTime")) << log.text();
  EXPECT_FALSE(resource::addEntries("{\"tracks\":"));
  EXPECT_FALSE(resource::addEntries("{}"));
  auto empty = resource::addEntries("{\"tracks\":{\"1\":\"\"}}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace edgecast
