// The file, HTTP and UDP inputs: opening, reading, errors and shutdown from another thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "feedtap/src/datastream/vexa_file_data_stream.h"
#include "feedtap/src/datastream/vexa_http_data_stream.h"
#include "feedtap/src/datastream/vexa_udp_data_stream.h"
#include "feedtap/tests/test_http_server.h"
#include "tests/support/temp_dir.h"

namespace feedtap::datastream {

namespace {

namespace fs = std::filesystem;
using testsupport::TestHttpServer;

// Runs the three input streams against real files, loopback sockets and a scripted HTTP server,
// and compares their results and exact error texts. Failures arrive as exceptions, which errorOf
// turns into strings so that a test can compare them in one line. Tests of blocking calls start
// the call on a second thread, wait long enough to see that it hangs, then call shutdown from the
// test thread and collect the error. The UDP tests first learn a free port and then open the
// stream on it; the HTTP tests choose the server's behaviour by the path they request.
std::string ipOf(in_addr a) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

// An empty result means that the call threw nothing, so comparing with "" asserts success.
// Exceptions outside the VexaMediaException family pass through and fail the test.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const VexaMediaException& e) {
    return e.what();
  }
  return "";
}

// ---- exceptions

TEST(VexaMediaException, FormatsAndCutsToItsBuffer) {
  // The second argument holds format specifiers itself. They must come out as plain text, which
  // shows that arguments are not formatted a second time.
  VexaDataStreamErrorException e("Open file error: %s (URL: %s)", "No such file", "%s%n");
  EXPECT_STREQ(e.what(), "Open file error: No such file (URL: %s%n)");
  std::string longText(5000, 'x');
  // The argument alone is 5000 characters, so the message has to be cut; what() keeps 1023.
  VexaMediaInterruptedException cut("Read interrupted (%s)", longText.c_str());
  EXPECT_EQ(std::string(cut.what()).size(), 1023u);
}

// ---- UDP URLs

struct UdpCase {
  const char* url;
  const char* address;  // nullptr: the constructor fails
  int port;
  const char* iface;
  bool multicast;
  // Compared only in rows whose address is nullptr; rows that parse leave it null.
  const char* error;
};

TEST(VexaUdpDataStream, ParsesUrls) {
  const UdpCase cases[] = {
      {"udp://@239.1.2.3:5000", "239.1.2.3", 5000, "0.0.0.0", true, nullptr},
      {"udp://239.1.2.3:5000", "239.1.2.3", 5000, "0.0.0.0", true, nullptr},
      {"udp://lo@239.1.2.3", "239.1.2.3", 53764, "127.0.0.1", true, nullptr},
      {"udp://nosuchif0@239.1.2.3:5000", "239.1.2.3", 5000, "0.0.0.0", true, nullptr},
      {"udp://127.0.0.1:1234", "127.0.0.1", 1234, "0.0.0.0", false, nullptr},
      {"rtp://10.0.0.1:1234", "10.0.0.1", 1234, "0.0.0.0", false, nullptr},
      {"udp://224.0.0.1:70000", "224.0.0.1", 4464, "0.0.0.0", true, nullptr},
      {"udp://223.255.255.255:1", "223.255.255.255", 1, "0.0.0.0", false, nullptr},
      {"udp://127.0.0.1:1234/", nullptr, 0, nullptr, false, "Invalid URL: udp://127.0.0.1:1234/"},
      {"udp://127.0.0.1:1234?x=1", nullptr, 0, nullptr, false, "Invalid URL: udp://127.0.0.1:1234?x=1"},
      {"udp://localhost:1234", nullptr, 0, nullptr, false, "Invalid URL: udp://localhost:1234"},
      {"udp://256.1.1.1:1234", nullptr, 0, nullptr, false, "Invalid IP: 256.1.1.1"},
      {"udp://1.2.3.999", nullptr, 0, nullptr, false, "Invalid IP: 1.2.3.999"},
      {"udp://%s%s%n@1.2.3.4", nullptr, 0, nullptr, false, "Invalid URL: udp://%s%s%n@1.2.3.4"},
      {"http://1.2.3.4:5", nullptr, 0, nullptr, false, "Invalid URL: http://1.2.3.4:5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A bad URL must already fail in the constructor, before any open. Only the invalid parameter
    // exception is caught, so another type fails the test too.
    if (c.address == nullptr) {
      try {
        VexaUdpDataStream s(VexaDataStream::ReadMode, c.url);
        ADD_FAILURE() << "no exception";
      } catch (const VexaMediaInvalidParameterException& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    // The stream is never opened here, so these rows check what the constructor derived from the
    // URL, whatever the network of the machine.
    VexaUdpDataStream s(VexaDataStream::ReadMode, c.url);
    EXPECT_EQ(ipOf(s.getAddress().sin_addr), c.address);
    EXPECT_EQ(ntohs(s.getAddress().sin_port), c.port);
    EXPECT_EQ(ipOf(s.getInterfaceAddress()), c.iface);
    EXPECT_EQ(s.isMulticast(), c.multicast);
  }
}

// Binds with port 0, which lets the kernel choose, reads the choice back with getsockname and
// closes the socket so that the stream under test can bind it. The port is not reserved after
// that, so callers should use it soon.
int freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends one datagram from a socket of its own, so calls share no state. The payload size is the
// datagram size the receiver sees.
void sendDatagram(const std::string& ip, int port, const std::string& payload,
                  const char* multicastIf = nullptr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Without this the routing table picks the outgoing interface, and the datagram may miss a
  // receiver that joined on loopback.
  if (multicastIf != nullptr) {
    in_addr ifaddr{};
    ::inet_pton(AF_INET, multicastIf, &ifaddr);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::close(fd);
}

TEST(VexaUdpDataStream, ReadsUnicastDatagramsWhole) {
  const int port = freeUdpPort();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  VexaUdpDataStream s(VexaDataStream::ReadMode, url);
  s.open();
  // A second open is an error and leaves the first one working, as the reads below show.
  EXPECT_EQ(errorOf([&] { s.open(); }), "Datastream already opened (" + url + ")");
  EXPECT_FALSE(s.isJoined());
  std::string payload(1316, 'G');
  // The socket is bound since open, so the kernel queues the datagram and the read on this same
  // thread finds it waiting. Sent before open, it would be lost and the read would block.
  sendDatagram("127.0.0.1", port, payload);
  uint8_t buf[18800];
  EXPECT_EQ(s.read(buf, sizeof(buf)), 1316);
  // A datagram longer than the capacity is cut to it.
  sendDatagram("127.0.0.1", port, payload);
  EXPECT_EQ(s.read(buf, 100), 100);
}

// A unicast port that another socket holds (here one bound with SO_REUSEADDR, as a
// receiver that would share it does) is refused with the port named; the same object
// opens once the port is free.
TEST(VexaUdpDataStream, TakenUnicastPortIsRefusedWithThePortNamedAndCanBeRetried) {
  const int port = freeUdpPort();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ASSERT_EQ(::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  VexaUdpDataStream s(VexaDataStream::ReadMode, url);
  try {
    s.open();
    ADD_FAILURE() << "opened a port another socket holds";
  } catch (const VexaDataStreamPortTakenException& e) {
    EXPECT_EQ(std::string(e.what()), "UDP port " + std::to_string(port) + " is taken by another receiver (URL: " +
                                         url + ")");
  }
  // The failed open must leave the object unopened, or the retry below would report that it is
  // already opened.
  EXPECT_FALSE(s.isOpened());
  ::close(blocker);
  s.open();
  EXPECT_TRUE(s.isOpened());

  // Two inputs of one process on one unicast port: the second is refused as well.
  VexaUdpDataStream second(VexaDataStream::ReadMode, url);
  // The stream s is still open at this point and holds the port.
  EXPECT_THROW(second.open(), VexaDataStreamPortTakenException);
}

// Receivers of a multicast group share its port.
TEST(VexaUdpDataStream, MulticastReceiversShareAGroupsPort) {
  const std::string url = "udp://lo@239.255.7.10:" + std::to_string(freeUdpPort());
  VexaUdpDataStream first(VexaDataStream::ReadMode, url);
  try {
    // Only the first open may skip the test, since its failure can come from the machine. Once it
    // has worked, a failure of the second means that the port is not shared.
    first.open();
  } catch (const VexaDataStreamErrorException& e) {
    GTEST_SKIP() << "no multicast on the loopback interface here: " << e.what();
  }
  VexaUdpDataStream second(VexaDataStream::ReadMode, url);
  EXPECT_EQ(errorOf([&] { second.open(); }), "");
  EXPECT_TRUE(second.isOpened());
  EXPECT_TRUE(second.isJoined());
}

TEST(VexaUdpDataStream, JoinsAMulticastGroupOnTheNamedInterface) {
  const int port = freeUdpPort();
  const std::string url = "udp://lo@239.255.7.9:" + std::to_string(port);
  VexaUdpDataStream s(VexaDataStream::ReadMode, url);
  try {
    s.open();
  } catch (const VexaDataStreamErrorException& e) {
    GTEST_SKIP() << "no multicast on the loopback interface here: " << e.what();
  }
  EXPECT_TRUE(s.isJoined());
  // The read blocks, so it runs on its own thread. An interruption becomes -1, which lets the test
  // thread tell "nothing arrived" from a datagram size.
  auto reader = std::async(std::launch::async, [&]() -> int64_t {
    uint8_t buf[2048];
    try {
      return s.read(buf, sizeof(buf));
    } catch (const VexaMediaInterruptedException&) {
      return -1;
    }
  });
  // Resends for up to 40 rounds of 50 ms, about two seconds. The wait both paces the sending and
  // ends the loop as soon as the read has returned.
  for (int i = 0; i < 40 && reader.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
    sendDatagram("239.255.7.9", port, std::string(188, 'G'), "127.0.0.1");
  }
  // If nothing arrived the reader is still blocked, and get() below would wait forever without
  // this shutdown.
  if (reader.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) s.shutdown();
  const int64_t got = reader.get();
  if (got < 0) {
    s.close();
    GTEST_SKIP() << "no multicast route over the loopback interface here";
  }
  EXPECT_EQ(got, 188);
  s.close();
  EXPECT_FALSE(s.isOpened());
  EXPECT_FALSE(s.isJoined());
}

TEST(VexaUdpDataStream, ShutdownWakesABlockedRead) {
  const std::string url = "udp://127.0.0.1:" + std::to_string(freeUdpPort());
  VexaUdpDataStream s(VexaDataStream::ReadMode, url);
  s.open();
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[2048];
    return errorOf([&] { s.read(buf, sizeof(buf)); });
  });
  // The timeout shows that the read is really blocked. A shutdown that came before the read would
  // give the other error text, the one checked below for a later read.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  s.shutdown();
  EXPECT_EQ(reader.get(), "Read interrupted (" + url + ")");
  uint8_t buf[16];
  // Shutdown stays in force: a new read is refused at once instead of waiting for data.
  EXPECT_EQ(errorOf([&] { s.read(buf, sizeof(buf)); }),
            "Datastream shutown, called from read, (" + url + ")");
  EXPECT_EQ(errorOf([&] { s.seek(0, 0); }), "Seek not supported for UDP (URL: " + url + ")");
}

// ---- file

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test framework builds a new fixture object for each test, so each one has its own
    // scratch directory.
    dir = scratch.path();
  }
  ::testsupport::TempDir scratch;
  fs::path dir;
};

using VexaFileDataStreamTest = TempDir;

TEST_F(VexaFileDataStreamTest, ReadsToTheEndThenFollowsAppendedData) {
  // The files here are written through temporary streams, which flush and close at the end of
  // their statement, so the bytes are on disk before the next read.
  const fs::path path = dir / "grow.ts";
  { std::ofstream(path, std::ios::binary) << std::string(100, 'a'); }
  VexaFileDataStream s(VexaDataStream::ReadMode, "file://" + path.string());
  EXPECT_EQ(s.getUrl(), path.string());
  s.open();
  uint8_t buf[256];
  EXPECT_EQ(s.read(buf, sizeof(buf)), 100);
  // The end of the file is a return of 0, not an exception, and asking again changes nothing. That
  // is what lets a reader follow a growing file.
  EXPECT_EQ(s.read(buf, sizeof(buf)), 0);
  EXPECT_EQ(s.read(buf, sizeof(buf)), 0);
  { std::ofstream(path, std::ios::binary | std::ios::app) << std::string(50, 'b'); }
  // Reading goes on at offset 100, where it stopped, so only the 50 appended bytes come back.
  EXPECT_EQ(s.read(buf, sizeof(buf)), 50);
  EXPECT_EQ(buf[0], 'b');
  EXPECT_EQ(s.getSize(), 150);
  EXPECT_TRUE(s.isSupportSeekType(VexaDataStream::SeekEnd));
  EXPECT_FALSE(s.isSupportSeekType(3));
  // Offset 10 lies in the first hundred bytes, so the 'a' read next proves that the position
  // really moved back.
  EXPECT_EQ(s.seek(VexaDataStream::SeekSet, 10), 10);
  EXPECT_EQ(s.read(buf, 5), 5);
  EXPECT_EQ(buf[0], 'a');
}

TEST_F(VexaFileDataStreamTest, OpenErrorsAndShutdown) {
  const std::string missing = (dir / "missing.ts").string();
  VexaFileDataStream s(VexaDataStream::ReadMode, missing);
  EXPECT_EQ(errorOf([&] { s.open(); }),
            "Open file error: No such file or directory (URL: " + missing + ")");
  uint8_t buf[4];
  // A failed open leaves the stream closed, and a read then names the missing open rather than the
  // missing file.
  EXPECT_EQ(errorOf([&] { s.read(buf, 4); }),
            "Datastream not opened, called from read, (" + missing + ")");
  // The bare prefix is not shortened.
  VexaFileDataStream bare(VexaDataStream::ReadMode, "file://");
  EXPECT_EQ(bare.getUrl(), "file://");

  const fs::path path = dir / "x.ts";
  { std::ofstream(path) << "x"; }
  VexaFileDataStream f(VexaDataStream::ReadMode, path.string());
  f.open();
  // The file still has an unread byte, yet the read must fail: shutdown wins over available data.
  f.shutdown();
  EXPECT_EQ(errorOf([&] { f.read(buf, 4); }),
            "Datastream shutown, called from read, (" + path.string() + ")");
}

TEST_F(VexaFileDataStreamTest, WriteModeCreatesAndTruncates) {
  const fs::path path = dir / "out.ts";
  { std::ofstream(path) << "old content"; }
  VexaFileDataStream w(VexaDataStream::WriteMode, path.string());
  w.open();
  const uint8_t bytes[3] = {1, 2, 3};
  // The size is checked while w is still open, so the bytes must reach the file without waiting
  // for a close. Three bytes in place of the eleven of the old content show the truncation.
  EXPECT_EQ(w.write(bytes, 3), 3);
  EXPECT_EQ(fs::file_size(path), 3u);
  // Only the owner's write bit is compared, so the other permission bits of the file do not
  // matter.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

// ---- HTTP

struct HttpFixture : ::testing::Test {
  TestHttpServer server{[this](int fd, const std::string& path) { answer(fd, path); }};
  std::string body = std::string(1000, 'T');

  // Picks a scripted reply by the request path; an unknown path gets 404. /stall and /silent hold
  // the connection until server.running turns false, while the other replies end with the
  // handler's return.
  void answer(int fd, const std::string& path) {
    const std::string base = server.base();
    // A prefix match, so /ok/live.ts with a query string gets the body as well.
    if (path.rfind("/ok", 0) == 0 || path == "/") {
      TestHttpServer::sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + body);
    } else if (path == "/found") {
      TestHttpServer::sendAll(fd, "HTTP/1.1 302 Found\r\nServer: t\r\nLocation: " + base +
                                      "/ok\r\n\r\n");
    } else if (path == "/moved") {
      // Uses bare line feeds and points to /found, which points to /ok, so one request covers both
      // line endings and a chain of two redirects.
      TestHttpServer::sendAll(fd, "HTTP/1.1 301 Moved Permanently\nLocation: " + base +
                                      "/found\n\n");
    } else if (path == "/relative") {
      TestHttpServer::sendAll(fd, "HTTP/1.0 302 Found\r\nLocation: /ok\r\n\r\n");
    } else if (path == "/schemeless") {
      TestHttpServer::sendAll(fd, "HTTP/1.0 302 Found\r\nLocation: 127.0.0.1:" +
                                      std::to_string(server.port) + "/ok\r\n\r\n");
    } else if (path == "/loop") {
      TestHttpServer::sendAll(fd, "HTTP/1.0 302 Found\r\nLocation: " + base + "/loop\r\n\r\n");
    } else if (path == "/early") {
      // The empty line that ends the header block is left out, so the client sees the reply break
      // off inside the headers.
      TestHttpServer::sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n");
    } else if (path == "/stall") {
      // Headers, then nothing until the test ends.
      TestHttpServer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
      while (server.running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (path == "/silent") {
      while (server.running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      TestHttpServer::sendAll(fd, "HTTP/1.0 404 Not Found\r\n\r\n");
    }
  }

  // Reads until the stream throws, because the server closing the connection is reported as a read
  // error and not as a return of 0. The text of that error is checked here, so callers only
  // compare the bytes.
  static std::string readAll(VexaHttpDataStream& s) {
    std::string got;
    uint8_t buf[4096];
    try {
      for (;;) {
        int64_t n = s.read(buf, sizeof(buf));
        got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      }
    } catch (const VexaDataStreamErrorException& e) {
      EXPECT_EQ(std::string(e.what()), "Read error (URL: " + s.getUrl() + ")");
    }
    return got;
  }
};

TEST_F(HttpFixture, SendsTheExactRequestAndReadsTheBody) {
  // The query must reach the server as written, with %20 neither decoded nor escaped again. The
  // Host line in the expected request carries no port, although the URL has one.
  VexaHttpDataStream s(server.base() + "/ok/live.ts?token=a%20b&x=1");
  s.open();
  EXPECT_EQ(readAll(s), body);  // then the server's close is a read error
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "GET /ok/live.ts?token=a%20b&x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n"
            "User-Agent: Kelu-Feedtap\r\nAccept: */*\r\n\r\n");
}

TEST_F(HttpFixture, UrlWithoutPathAsksForRoot) {
  VexaHttpDataStream s(server.base());
  s.open();
  // The first 16 characters are the whole request line with its line end.
  EXPECT_EQ(server.requests().at(0).substr(0, 16), "GET / HTTP/1.0\r\n");
}

TEST_F(HttpFixture, FollowsAbsoluteRedirectsAndKeepsTheLastUrl) {
  VexaHttpDataStream s(server.base() + "/moved");  // 301 -> 302 -> 200
  s.open();
  // The URL is replaced at each redirect, so later error texts name the address that really served
  // the data.
  EXPECT_EQ(s.getUrl(), server.base() + "/ok");
  EXPECT_EQ(readAll(s), body);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpFixture, OpenFailures) {
  const std::string base = server.base();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/missing", "Can't open URL: " + base + "/missing"},
      {"/relative", "Incorrect HTTP URL: /ok"},
      {"/schemeless", "Scheme not supported (URL: 127.0.0.1:" + std::to_string(server.port) + "/ok)"},
      {"/early", "Failed to process response (URL: " + base + "/early)"},
      {"/loop", "Too many redirects (URL: " + base + "/loop)"},
  };
  // The first four rows cost one request each, since the bad redirect targets are rejected before
  // anything is sent to them. /loop costs six: the original request and five followed redirects.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    VexaHttpDataStream s(base + c.path);
    EXPECT_EQ(errorOf([&] { s.open(); }), c.error);
    EXPECT_FALSE(s.isOpened());
  }
  // Five redirects are followed, the sixth is refused.
  EXPECT_EQ(server.requests().size(), 4u + 6u);
}

TEST(VexaHttpDataStream, BadUrls) {
  // These errors must come from open: the constructor runs outside errorOf and has to accept each
  // URL. A failed connection gives the same text as a broken reply, and the row with %s%n shows
  // that the URL is not used as a format.
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"https://127.0.0.1/x", "Scheme not supported (URL: https://127.0.0.1/x)"},
      {"http://127.0.0.1:99999999999/", "Incorrect HTTP URL: http://127.0.0.1:99999999999/"},
      {"http://%s%n:1/", "Failed to process response (URL: http://%s%n:1/)"},
      {"http://127.0.0.1:1/closed", "Failed to process response (URL: http://127.0.0.1:1/closed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    VexaHttpDataStream s(c.url);
    EXPECT_EQ(errorOf([&] { s.open(); }), c.error);
  }
  // Never opened, so read reports the missing connection, while seek is refused as unsupported
  // whatever the state.
  VexaHttpDataStream s("http://127.0.0.1/");
  uint8_t buf[4];
  EXPECT_EQ(errorOf([&] { s.read(buf, 4); }), "Not connected (URL: http://127.0.0.1/)");
  EXPECT_EQ(errorOf([&] { s.seek(0, 0); }), "Seek not supported for HTTP (URL: http://127.0.0.1/)");
}

TEST_F(HttpFixture, ShutdownWakesABlockedRead) {
  VexaHttpDataStream s(server.base() + "/stall");
  // Returns once the headers are in, so the read below waits for a body that does not come.
  s.open();
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[64];
    return errorOf([&] { s.read(buf, sizeof(buf)); });
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  s.shutdown();
  EXPECT_EQ(reader.get(), "Read interrupted (" + server.base() + "/stall)");
}

TEST_F(HttpFixture, ShutdownWakesAnOpenWaitingForHeaders) {
  VexaHttpDataStream s(server.base() + "/silent");
  auto opener = std::async(std::launch::async, [&] { return errorOf([&] { s.open(); }); });
  // The server has accepted the request but sends not even a status line, so open itself is what
  // blocks here. Its error is the same "Read interrupted" text as for a read.
  EXPECT_EQ(opener.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  s.shutdown();
  EXPECT_EQ(opener.get(), "Read interrupted (" + server.base() + "/silent)");
  // Lets the /silent handler leave its waiting loop.
  server.running = false;
}

}  // namespace

}  // namespace feedtap::datastream
