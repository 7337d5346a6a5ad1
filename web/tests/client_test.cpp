/*
 * Tests web::Client over real loopback connections rather than mocks. Most tests build a
 * web::Server, register its handlers, hand it to RunningServer and then point a client at the port
 * that run reports, so registration has to come before the run. Handlers echo what they received
 * or record it in locals captured by reference, and the test judges the client by the answers and
 * those locals. Address parsing needs no server, and the chunked answer comes from a hand-written
 * socket stub so that its exact bytes are known.
 */
#include "web/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "tests/support/ports.h"
#include "tests/support/wait.h"
#include "web/server.h"
#include "web/tests/test_support.h"

using webtest::RunningServer;

namespace {

// The port stays 0, so each server gets a free one and tests don't collide. With ioThreads left at
// 0, `threads` also caps the I/O threads: opts(1) gives one of each kind.
web::ServerOptions opts(unsigned threads = 4) {
  web::ServerOptions o;
  o.threads = threads;
  o.bodyLimit = 64 * 1024 * 1024;
  return o;
}

// IPv4 loopback reaches these servers because the default address "::" accepts IPv4 as well.
std::string hostPort(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// Without a port the scheme decides, 80 or 443; an explicit port wins. Brackets mark an IPv6 host
// and are not part of host(), which is how "[::1]:81" splits into "::1" and 81.
TEST(ClientAddress, ParsesHostAndPort) {
  struct Case {
    const char* text;
    web::Client::Scheme scheme;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"storage.local", web::Client::Scheme::Http, "storage.local", 80},
      {"storage.local:8090", web::Client::Scheme::Http, "storage.local", 8090},
      {"keys.example", web::Client::Scheme::Https, "keys.example", 443},
      {"[::1]:81", web::Client::Scheme::Http, "::1", 81},
      {"[::1]", web::Client::Scheme::Http, "::1", 80},
  };
  for (const auto& c : cases) {
    web::Client client(c.text, c.scheme);
    EXPECT_EQ(client.host(), c.host) << c.text;
    EXPECT_EQ(client.port(), c.port) << c.text;
  }
  // Covers an empty port, both ends just outside 1 to 65535, a letter after a digit, an empty
  // host, an unclosed bracket and text after the bracket that is no port.
  for (const char* bad : {"h:", "h:0", "h:65536", "h:8o", ":80", "[::1", "[::1]x"}) {
    EXPECT_THROW(web::Client{bad}, web::ClientError) << bad;
  }
}

TEST(Client, SendsRequestAndReadsStatusAndBody) {
  web::Server server(opts());
  server.onMethod("POST", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->write(200, req->method() + " " + req->target() + " " + req->body() + " host=" +
                        req->headers().get("Host") + " len=" + req->headers().get("Content-Length") +
                        " x=" + req->headers().get("X-Test"));
  });
  server.onMethod("GET", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->write(req->path() == "/missing" ? 404 : 200, "len=" + req->headers().get("Content-Length", "none"));
  });
  RunningServer run(server);
  web::Client client(hostPort(run.port()));
  auto r = client.request("POST", "/time?a=1", "{\"k\":1}", {{"X-Test", "yes"}});
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.status, "200 OK");
  // The body {"k":1} is 7 characters long, hence len=7.
  EXPECT_EQ(r.body, "POST /time?a=1 {\"k\":1} host=" + hostPort(run.port()) + " len=7 x=yes");
  // A POST without a body must still announce Content-Length 0, while the GET below must send no
  // such header, which the handler reports as "none".
  auto empty = client.request("POST", "/time");
  EXPECT_NE(empty.body.find("len=0"), std::string::npos);
  auto g = client.request("GET", "/list");
  EXPECT_EQ(g.body, "len=none");
  auto nf = client.request("GET", "/missing");
  EXPECT_EQ(nf.status, "404 Not Found");
}

TEST(Client, LargeAndChunkedAnswersAndSizeCap) {
  // A raw server that answers chunked, as some outside servers do.
  web::Server server(opts());
  // The handler refers to this string instead of copying it, so it must outlive the run; `run` is
  // declared later and is therefore destroyed first.
  std::string big(20 * 1024 * 1024, 'q');
  server.route("GET", "/big", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->writeView(200, {}, big, nullptr);
  });
  RunningServer run(server);
  web::Client client(hostPort(run.port()));
  EXPECT_EQ(client.request("GET", "/big").body.size(), big.size());  // beyond any 8 MiB default
  web::Client capped(hostPort(run.port()));
  capped.setMaxBodySize(1024);
  EXPECT_THROW(capped.request("GET", "/big"), web::ClientAnswerTooLarge);
  // A request's own cap stands in for the client's.
  EXPECT_THROW(client.request("GET", "/big", {}, {}, big.size() - 1), web::ClientAnswerTooLarge);
  // The cap is inclusive: 20971519 fails for this 20971520-byte body, 20971520 passes. A cap of 0
  // on the request lifts even the 1024 set on `capped`.
  EXPECT_EQ(client.request("GET", "/big", {}, {}, big.size()).body.size(), big.size());
  EXPECT_EQ(capped.request("GET", "/big", {}, {}, 0).body.size(), big.size());
  EXPECT_EQ(client.request("GET", "/big").body.size(), big.size()) << "the client works on";
}

TEST(Client, ReadsChunkedAnswer) {
  // Use a socket-level stub: accept one connection and answer with a chunked body.
  int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel choose one; getsockname reads it back for the client's
  // address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening before the thread starts lets the kernel queue the client's connection even if
  // accept has not been reached yet.
  ASSERT_EQ(::listen(listenFd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread stub([listenFd] {
    int fd = ::accept(listenFd, nullptr, nullptr);
    char buf[4096];
    std::string in;
    // A request head can arrive in several pieces, so it reads until the blank line; a GET has
    // nothing after that.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    // Each chunk is its size in hex, then the data: 5 for "hello", 6 for " world" with its leading
    // space, and 0 ends the body.
    std::string out =
        "HTTP/1.1 200 Fine Thanks\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  web::Client client("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  auto r = client.request("GET", "/");
  // Joined before listenFd is closed, since the thread uses that descriptor.
  stub.join();
  ::close(listenFd);
  EXPECT_EQ(r.status, "200 Fine Thanks");
  EXPECT_EQ(r.body, "hello world");
}

TEST(Client, ReusesConnectionsAndRecoversWhenServerClosedThem) {
  web::ServerOptions o = opts();
  o.keepAliveTimeout = std::chrono::milliseconds(200);  // idle kept-alive connections are dropped fast
  web::Server server(o);
  std::mutex m;
  // Each connection has its own source port, so the size of this set counts the connections the
  // server saw.
  std::set<std::uint16_t> peerPorts;
  server.onMethod("GET", [&](const web::ResponsePtr& res, const web::RequestPtr& req) {
    {
      std::lock_guard<std::mutex> l(m);
      peerPorts.insert(req->peer().port);
    }
    res->write(200, "ok");
  });
  RunningServer run(server);
  web::Client client(hostPort(run.port()));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.request("GET", "/").body, "ok");
  EXPECT_EQ(peerPorts.size(), 1u);  // one kept-alive connection
  // The server drops the idle connection; the client notices at its next request.
  const int kept = *peerPorts.begin();
  // Waits for the close itself, not a fixed time, so that the next request really meets a dead
  // connection. It must then succeed over a new one, which adds the second port.
  ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::tcpClosedByPeer(kept); }, std::chrono::seconds(30)));
  EXPECT_EQ(client.request("GET", "/").body, "ok");
  EXPECT_EQ(peerPorts.size(), 2u);
}

TEST(Client, ManyThreadsShareOneClient) {
  web::Server server(opts());
  server.onMethod("POST", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->write(200, req->body());
  });
  RunningServer run(server);
  web::Client client(hostPort(run.port()));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Every body is unique, such as "3:17", so an answer delivered to the wrong thread fails
        // the comparison.
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        if (client.request("POST", "/echo", body).body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8 * 40);
}

TEST(Client, FailuresThrowWithReason) {
  // Nothing listens on a port that was just released.
  std::uint16_t deadPort;
  {
    // Binds without starting, only to learn a free port; leaving the scope destroys the server and
    // releases it.
    web::Server s(opts(1));
    s.listen();
    deadPort = s.port();
  }
  try {
    web::Client(hostPort(deadPort)).request("GET", "/");
    FAIL();
  } catch (const web::ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("connect"), std::string::npos) << e.what();
  }

  // A server that never answers: the request limit ends the call.
  web::Server server(opts());
  // Holding the responses keeps the requests open without an answer, so only the client's 300 ms
  // limit can end the call.
  std::vector<web::ResponsePtr> never;
  std::mutex m;
  server.onMethod("GET", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    std::lock_guard<std::mutex> l(m);
    never.push_back(res);
  });
  RunningServer run(server);
  web::Client slow(hostPort(run.port()));
  slow.setRequestTimeout(std::chrono::milliseconds(300));
  try {
    slow.request("GET", "/");
    FAIL();
  } catch (const web::ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("time limit"), std::string::npos) << e.what();
  }

  // The .invalid domain is reserved and never resolves, so this fails at the name lookup.
  EXPECT_THROW(web::Client("no-such-host.invalid:80").request("GET", "/"), web::ClientError);
  // Stopping first ends the handler threads, so nothing is added to `never` afterwards; held
  // responses stay valid past the stop.
  run.stop();
  std::lock_guard<std::mutex> l(m);
  never.clear();
}

TEST(Client, HeadAnswerHasNoBody) {
  web::Server server(opts());
  server.onMethod("HEAD", [](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->write(200, std::string(500, 'x'));
  });
  server.onMethod("GET", [](const web::ResponsePtr& res, const web::RequestPtr&) { res->write(200, "after"); });
  RunningServer run(server);
  web::Client client(hostPort(run.port()));
  auto h = client.request("HEAD", "/");
  // The length describes the 500 bytes left out. A client that waited for them would hang or take
  // the next answer for this body, which the GET that follows would reveal.
  EXPECT_EQ(h.headers.get("Content-Length"), "500");
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(client.request("GET", "/").body, "after");  // same connection still in step
}
