// The input reader: packet alignment and carry, following a growing file, replacing a
// failed input, and stopping promptly whatever the input is doing.
#include "feedtap/src/datastream/data_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "feedtap/tests/test_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace feedtap {

namespace {

namespace fs = std::filesystem;
using datastream::DataStream;
using testsupport::TestHttpServer;
using ::testsupport::countOf;
using ::testsupport::finishWithin;
using ::testsupport::waitUntil;
using namespace std::chrono_literals;

// Collects what a reader hands on and lets the test wait for an amount of it.
struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> bytes;
  std::vector<size_t> calls;
  std::function<void()> hook;

  DataStream::Callback callback() {
    return [this](const uint8_t* data, size_t size) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.insert(bytes.end(), data, data + size);
        calls.push_back(size);
      }
      changed.notify_all();
      if (hook) hook();
    };
  }

  bool waitFor(size_t size) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return bytes.size() >= size; });
  }
};

std::vector<uint8_t> packets(size_t count) {
  std::vector<uint8_t> out(count * 188);
  for (size_t i = 0; i < count; ++i) {
    out[i * 188] = 0x47;
    for (size_t j = 1; j < 188; ++j) out[i * 188 + j] = static_cast<uint8_t>((i + j) % 71);  // never 0x47
  }
  return out;
}

TEST(DataStreamAlign, FindsRepeatingSyncBytesAndCarriesTheRest) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int64_t handed;
    size_t carried;
    size_t firstByteFrom;  // offset in data of the first byte handed on
  };
  std::vector<uint8_t> offset12(12, 0x00);
  auto p = packets(6);
  offset12.insert(offset12.end(), p.begin(), p.end());
  offset12.resize(1000);  // 988 bytes from the sync: 5 packets and 48 bytes
  std::vector<uint8_t> falseSync = offset12;
  std::vector<uint8_t> shortRead = packets(1);
  shortRead.resize(100);
  falseSync[3] = 0x47;  // a lone 0x47 before the real sync, not repeated 188 bytes on
  const Case cases[] = {
      {"sync at 12", offset12, 940, 48, 12},
      {"lone 0x47 skipped", falseSync, 940, 48, 12},
      {"whole datagram", packets(7), 1316, 0, 0},
      {"short read", shortRead, 0, 100, 0},
      {"no sync", std::vector<uint8_t>(500, 0x11), -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer = c.data;
    std::vector<uint8_t> carry{1, 2, 3};
    const int64_t handed = DataStream::alignPackets(buffer.data(), buffer.size(), carry);
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(carry.size(), c.carried);
    if (handed > 0) {
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + handed, c.data.begin() + c.firstByteFrom));
    }
    if (c.carried > 0) {
      EXPECT_TRUE(std::equal(carry.begin(), carry.end(), c.data.end() - static_cast<long>(c.carried)));
    }
  }
}

class DataStreamFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
  }
  void append(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ::testsupport::TempDir scratch;
  fs::path dir;
};

TEST_F(DataStreamFile, FollowsAGrowingFileAcrossAPartialPacket) {
  const fs::path path = dir / "live.ts";
  const auto data = packets(300);
  const size_t first = 100 * 188 + 77;  // ends inside a packet
  append(path, data.data(), first);
  Sink sink;
  {
    DataStream reader("file://" + path.string(), sink.callback());
    EXPECT_EQ(reader.getUrl(), "file://" + path.string());
    ASSERT_TRUE(sink.waitFor(100 * 188));
    append(path, data.data() + first, data.size() - first);
    ASSERT_TRUE(sink.waitFor(data.size()));
  }
  // The carried bytes of the partial packet survived the end of the file.
  EXPECT_EQ(sink.bytes, data);
  for (size_t n : sink.calls) EXPECT_EQ(n % 188, 0u);
}

TEST_F(DataStreamFile, CallbackFailureReplacesTheInput) {
  const fs::path path = dir / "once.ts";
  const auto data = packets(10);
  append(path, data.data(), data.size());
  Sink sink;
  bool thrown = false;
  sink.hook = [&] {
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("downstream failure");  // not a media exception
    }
  };
  DataStream reader(path.string(), sink.callback());
  // The new input reads the file again from its start.
  ASSERT_TRUE(sink.waitFor(2 * data.size()));
}

TEST(DataStream, UnknownSourcesGiveNoInputAndStopAtOnce) {
  for (const char* url : {"rtp://239.0.0.1:1234", "srt://x", "/nonexistent/file.ts", "file:///nonexistent.ts",
                          "/tmp", "udp://localhost:1234"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(url == std::string("udp://localhost:1234") ? nullptr : datastream::makeInput(url), nullptr);
    Sink sink;
    DataStream reader(url, sink.callback());
  }
  EXPECT_THROW(datastream::makeInput("udp://localhost:1234"), datastream::VexaMediaInvalidParameterException);
  EXPECT_NE(datastream::makeInput("udp://127.0.0.1:1234"), nullptr);
  EXPECT_NE(datastream::makeInput("http://127.0.0.1:1/"), nullptr);
}

TEST(DataStream, HandsOnUdpDatagramsWhole) {
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  Sink sink;
  DataStream reader("udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), sink.callback());
  const auto datagram = packets(7);
  int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Until the reader has bound its socket the datagrams are lost; send until one arrives.
  for (int i = 0; i < 200; ++i) {
    ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    std::unique_lock<std::mutex> lock(sink.mutex);
    if (sink.changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return !sink.bytes.empty(); })) break;
  }
  ::close(sender);
  ASSERT_TRUE(sink.waitFor(1316));
  std::lock_guard<std::mutex> lock(sink.mutex);
  EXPECT_EQ(sink.calls.front(), 1316u);
  EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), sink.bytes.begin()));
}

// A unicast port that another receiver holds is not shared: the reader tries it again every
// 5 s, with one Error naming the port for the whole run of refusals, takes it once the holder
// lets it go (an Info says so) and reads from it. A stop while it waits ends it at once.
TEST(DataStream, ATakenUnicastPortIsTriedAgainUntilItIsFree) {
  int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string url = "udp://127.0.0.1:" + port;
  const std::string refusal = "Failed opening stream: " + url + ": UDP port " + port +
                              " is taken by another receiver (URL: " + url + "); trying again every 5 s until it is free";
  const std::string retry = "Trying the taken UDP port again: " + url;
  ::testsupport::LogCapture log;
  {
    // Stopped while it waits for the port.
    Sink sink;
    auto reader = std::make_unique<DataStream>(url, sink.callback());
    ASSERT_TRUE(waitUntil([&] { return log.contains(refusal); }, 20s)) << log.text();
    finishWithin(2s, "stopping a reader that waits for a taken port", [&] { reader.reset(); });
  }
  EXPECT_EQ(log.count("[E]"), 1u) << log.text();

  ::testsupport::LogCapture second;
  Sink sink;
  DataStream reader(url, sink.callback());
  // Two retries logged: at least two refusals happened (the attempt after the second retry
  // line may meet the port free).
  ASSERT_TRUE(waitUntil([&] { return second.count(retry) >= 2; }, 20s)) << second.text();
  ::close(blocker);
  const std::string taken = "UDP port " + port + " is free again, taken after ";
  ASSERT_TRUE(waitUntil([&] { return second.contains("Stream opened: " + url); }, 20s)) << second.text();
  const std::string text = second.text();
  const size_t at = text.find(taken);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.compare(text.rfind('\n', at) + 1, 3, "[I]"), 0) << text;
  EXPECT_GE(std::stoi(text.substr(at + taken.size())), 2) << text;
  EXPECT_EQ(countOf(text, refusal), 1u) << text;
  EXPECT_EQ(countOf(text, "[E]"), 1u) << text;
  EXPECT_EQ(countOf(text, taken), 1u) << text;
  EXPECT_EQ(countOf(text, "Opening stream: " + url), 1u) << text;

  // The port is the reader's now: what is sent to it arrives.
  const auto datagram = packets(7);
  int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::close(sender);
  EXPECT_TRUE(sink.waitFor(datagram.size()));
}

TEST(DataStream, ReconnectsWhenTheHttpSourceCloses) {
  const auto body = packets(20);
  TestHttpServer server([&](int fd, const std::string&) {
    TestHttpServer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n" + std::string(body.begin(), body.end()));
  });
  Sink sink;
  DataStream reader(server.base() + "/live.ts", sink.callback());
  ASSERT_TRUE(sink.waitFor(2 * body.size()));
  EXPECT_GE(server.requests().size(), 2u);
}

TEST(DataStream, StopWakesAReaderBlockedOnASilentSource) {
  std::atomic<size_t> closedByReader{0};
  TestHttpServer server([&](int fd, const std::string& path) {
    if (path == "/headers") TestHttpServer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
    while (true) {
      // Held open, silent, until the reader's side goes away.
      char c;
      if (::recv(fd, &c, 1, 0) <= 0) break;
    }
    ++closedByReader;
  });
  size_t requests = 0;
  // Blocked reading the body after the head, and blocked waiting for the head.
  for (const char* path : {"/headers", "/nothing"}) {
    SCOPED_TRACE(path);
    Sink sink;
    auto reader = std::make_unique<DataStream>(server.base() + path, sink.callback());
    ++requests;
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() >= requests; }, 10s))
        << "the request never reached the server";
    finishWithin(10s, std::string("stopping the reader blocked on ") + path, [&] { reader.reset(); });
    // Its connection went with it, and nothing was handed on.
    EXPECT_TRUE(waitUntil([&] { return closedByReader.load() >= requests; }, 10s));
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_TRUE(sink.bytes.empty());
  }
  // The reader made one request each time: stopping did not start another input.
  EXPECT_EQ(server.requests().size(), requests);
}

}  // namespace

}  // namespace feedtap
