/*
 * Drives web::Server over real sockets, so that routing, framing, time-outs, connection limits,
 * threads and shutdown are judged by what a peer sees on the wire. A typical test registers its
 * handlers, lets a RunningServer run the server, and uses a RawPeer to send literal requests and
 * read the answers in order. A handler whose answer must come late puts its response into a
 * Parking, from which the test thread takes it and answers. Peer records, detached responses and
 * header blocks are checked directly, without a connection. Handlers capture locals of the test by
 * reference, so those locals must be declared before the server runs.
 */
#include "web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <fstream>
#include <future>
#include <mutex>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "web/tests/test_support.h"

using webtest::kept;
using webtest::RawPeer;
using webtest::RunningServer;
using namespace std::chrono_literals;

namespace {

// Sets the thread count alone. The port keeps its default, and the tests ask the server which one
// it was bound to.
web::ServerOptions loopbackOptions(unsigned threads = 2) {
  web::ServerOptions o;
  o.threads = threads;
  return o;
}

// The answer names the route's tag, the method and the path, so a test reads from the body which
// handler ran and what it was given. The handler keeps its own copy of the tag.
web::Handler answerWith(std::string tag) {
  return [tag](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->write(200, tag + " " + req->method() + " " + req->path());
  };
}

// Builds a request without a body or Content-Length. Being HTTP/1.1 without a Connection header,
// it leaves the connection open for the next one.
std::string get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Hands responses to a test thread, which answers them later.
struct Parking {
  // Guards parked, which server threads fill and the test thread empties.
  std::mutex m;
  std::condition_variable cv;
  // Oldest first. An entry also keeps its response alive: an unanswered response that loses its
  // last reference closes the connection.
  std::vector<std::pair<web::ResponsePtr, web::RequestPtr>> parked;
  void park(const web::ResponsePtr& res, const web::RequestPtr& req) {
    std::lock_guard<std::mutex> l(m);
    parked.emplace_back(res, req);
    cv.notify_all();
  }
  // The next parked request; throws (the test fails) when none comes within 10 s.
  std::pair<web::ResponsePtr, web::RequestPtr> take() {
    std::unique_lock<std::mutex> l(m);
    // The condition is checked before waiting, so a request parked before take() was called is
    // found at once, and a wake-up without a request goes back to waiting.
    if (!cv.wait_for(l, testsupport::scaled(10s), [&] { return !parked.empty(); })) {
      throw std::runtime_error("no request was parked within 10 s");
    }
    // Copied out before the erase, so after take() the caller holds the references and the Parking
    // holds none.
    auto p = parked.front();
    parked.erase(parked.begin());
    return p;
  }
};

}  // namespace

// Order of choice: routes for the request's method as registered, then that method's general
// handler, then the fallback. DELETE /api/stat.json has a matching path but neither a DELETE route
// nor a DELETE handler, so it ends at the fallback.
TEST(ServerRouting, RoutesMethodHandlersAndFallbackInOrder) {
  web::Server server(loopbackOptions());
  server.route("GET", "/api/stat.json", answerWith("stat"));
  server.routeRegex("GET", "^/ping", answerWith("ping"));
  server.routeRegex("GET", "/a/.*", answerWith("regex-first"));
  server.route("GET", "/a/b", answerWith("exact-later"));
  // A pattern's literal start is only a quick test: quantifiers and alternatives still count.
  server.routeRegex("GET", "^/o?k$", answerWith("optional"));
  // Two patterns that a careless prefix test would lose: demanding "/o" would reject /k for the
  // pattern above, and demanding "/left" would reject /right here.
  server.routeRegex("GET", "^/left|^/right", answerWith("either"));
  server.route("POST", "/time", answerWith("time"));
  server.onMethod("GET", answerWith("any-get"));
  server.setFallback(answerWith("fallback"));
  RunningServer run(server);

  struct Case {
    std::string request;
    std::string body;
  } cases[] = {
      {get("/api/stat.json"), "stat GET /api/stat.json"},
      {get("/api/stat.json?x=1"), "stat GET /api/stat.json"},  // query not part of the match
      {get("/api/statXjson"), "any-get GET /api/statXjson"},  // exact, not a pattern
      {get("/ping"), "ping GET /ping"},
      {get("/pingpong"), "any-get GET /pingpong"},  // whole path must match
      {get("/a/b"), "regex-first GET /a/b"},         // registration order
      {get("/k"), "optional GET /k"},
      {get("/ok"), "optional GET /ok"},
      {get("/right"), "either GET /right"},
      {get("/time"), "any-get GET /time"},           // other method's route
      {"POST /time HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "time POST /time"},
      {get("/api/stat.json", "DELETE"), "fallback DELETE /api/stat.json"},
      {get("/x", "BREW"), "fallback BREW /x"},
  };
  // One connection serves the whole table, so each answer must also be framed exactly: a leftover
  // byte, for example from the POST body, would spoil the next case.
  RawPeer peer(run.port());
  for (const auto& c : cases) {
    peer.send(c.request);
    auto a = peer.read();
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK") << c.request;
    EXPECT_EQ(a.body, c.body) << c.request;
  }
}

// With neither a GET handler nor a fallback, an unknown path gets an empty 404. Its Content-Length
// of 0 tells the peer where the answer ends, so the connection need not be closed.
TEST(ServerRouting, WithoutFallbackAnswers404) {
  web::Server server(loopbackOptions());
  server.route("GET", "/only", answerWith("only"));
  RunningServer run(server);
  RawPeer peer(run.port());
  peer.send(get("/other"));
  auto a = peer.read();
  EXPECT_EQ(a.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(a.header("Content-Length"), "0");
  peer.send(get("/only"));  // connection still usable
  EXPECT_EQ(peer.read().body, "only GET /only");
}

TEST(ServerRequest, ExposesRawPartsHeadersBodyAndPeer) {
  web::Server server(loopbackOptions());
  // Carries the request from the handler's thread to the test, which reads it after the handler
  // has returned. It can be set once, so the test sends a single POST.
  std::promise<web::RequestPtr> seen;
  server.onMethod("POST", [&](const web::ResponsePtr& res, const web::RequestPtr& req) {
    seen.set_value(req);
    res->write(204);
  });
  RunningServer run(server);
  RawPeer peer(run.port());
  // The target is split at its first question mark and nothing is decoded: the path stays
  // "/a%20b/c" and the query keeps both "%41" and its own "?". The chunks of 3 and 2 bytes are
  // joined to "abcde".
  peer.send(
      "POST /a%20b/c?x=%41&y=1?z HTTP/1.1\r\nHost: h\r\nX-Thing: one\r\nx-thing: two\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto a = peer.read();
  EXPECT_EQ(a.statusLine, "HTTP/1.1 204 No Content");
  auto req = kept(seen.get_future(), "the POST handler's call");
  EXPECT_EQ(req->method(), "POST");
  EXPECT_EQ(req->path(), "/a%20b/c");
  EXPECT_EQ(req->query(), "x=%41&y=1?z");
  EXPECT_EQ(req->body(), "abcde");
  // Four fields were sent: Host, the two spellings of X-Thing, and Transfer-Encoding. This must
  // stop the test on failure, because the next lines index into the list.
  ASSERT_GE(req->headers().size(), 4u);
  EXPECT_EQ(req->headers().fields()[1].first, "X-Thing");
  EXPECT_EQ(req->headers().fields()[2].first, "x-thing");
  // Lookup ignores case and gives the first match, "one", while the list above keeps both fields
  // in their order and spelling.
  ASSERT_NE(req->header("X-THING"), nullptr);
  EXPECT_EQ(*req->header("X-THING"), "one");
  EXPECT_EQ(req->peer().address, "127.0.0.1");
  // An IPv4 peer reaches the dual-stack listener in its mapped IPv6 form. address drops the
  // "::ffff:" prefix and rawAddress keeps it.
  EXPECT_EQ(req->peer().rawAddress, "::ffff:127.0.0.1");
  EXPECT_TRUE(req->peer().loopback);
  EXPECT_NE(req->peer().port, 0);
}

TEST(ServerRequest, PeerRecordForms) {
  struct Case {
    const char* text;
    const char* address;
    bool loopback;
  } cases[] = {
      {"::ffff:10.0.0.1", "10.0.0.1", false}, {"::ffff:127.0.0.5", "127.0.0.5", true},
      {"::1", "::1", true},                   {"2001:db8::1", "2001:db8::1", false},
      {"192.0.2.7", "192.0.2.7", false},      {"", "unknown", false},
      {"garbage", "unknown", false},
  };
  for (const auto& c : cases) {
    auto p = web::Peer::fromAddress(c.text, 9);
    EXPECT_EQ(p.address, c.address) << c.text;
    EXPECT_EQ(p.loopback, c.loopback) << c.text;
  }
}

TEST(ServerAnswer, HeadHasGetHeadersAndLengthButNoBody) {
  web::Server server(loopbackOptions());
  // The handler writes the same 1000 bytes for GET and HEAD. Leaving out the body is the layer's
  // work, not the handler's.
  auto h = [](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->write(200, std::string(1000, 'x'), {{"Content-Type", "video/mp2t"}, {"X-A", "1"}});
  };
  // Registered before the /part routes, which still win for /part: a handler for a whole method is
  // asked after the routes, whatever the order of registration.
  server.onMethod("GET", h);
  server.onMethod("HEAD", h);
  server.route("GET", "/part", [](const web::ResponsePtr& res, const web::RequestPtr&) {
    // Static, because writeView is given a view and a null keeper: nothing else would hold the
    // bytes until they are sent.
    static const std::string data(1000, 'y');
    // Offset 100 and length 100 are the bytes 100-199 named in Content-Range.
    res->writeView(206, {{"Content-Range", "bytes 100-199/1000"}}, std::string_view(data).substr(100, 100),
                   nullptr);
  });
  server.route("HEAD", "/part", [](const web::ResponsePtr& res, const web::RequestPtr&) {
    static const std::string data(1000, 'y');
    res->writeView(206, {{"Content-Range", "bytes 100-199/1000"}}, std::string_view(data).substr(100, 100),
                   nullptr);
  });
  RunningServer run(server);
  RawPeer peer(run.port());
  peer.send(get("/seg.ts"));
  auto g = peer.read();
  peer.send(get("/seg.ts", "HEAD"));
  // The true tells read() to stop after the headers. Going by the Content-Length of 1000, it would
  // otherwise wait for a body that does not come.
  auto hd = peer.read(true);
  EXPECT_EQ(g.statusLine, hd.statusLine);
  EXPECT_EQ(g.headers, hd.headers);
  EXPECT_EQ(hd.header("Content-Length"), "1000");
  EXPECT_EQ(g.body.size(), 1000u);

  peer.send(get("/part", "HEAD"));
  auto p = peer.read(true);
  EXPECT_EQ(p.statusLine, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(p.header("Content-Length"), "100");
  // No body byte followed the HEAD answers: the next answer starts right away.
  peer.send(get("/part"));
  auto p2 = peer.read();
  EXPECT_EQ(p2.body, std::string(100, 'y'));
  EXPECT_TRUE(peer.pending().empty());
}

TEST(ServerAnswer, HeadWithoutItsOwnRouteIsServedByTheGetRoute) {
  web::Server server(loopbackOptions());
  // Puts the path into a header as well, so that a HEAD answer, which has no body, still shows
  // which path the handler saw.
  auto byPath = [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->write(200, "answer for " + req->path(), {{"X-Path", req->path()}});
  };
  server.route("GET", "/exact", byPath);
  server.routeRegex("GET", "^/list", byPath);
  server.route("POST", "/time", answerWith("time"));
  // Stands before the GET route for the same path and answers 204, so a HEAD that went to the GET
  // route would be noticed by its 200.
  server.route("HEAD", "/own", [](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->write(204);
  });
  server.route("GET", "/own", answerWith("own-get"));
  RunningServer run(server);
  RawPeer peer(run.port());
  for (const std::string path : {"/exact", "/list?x=1"}) {
    peer.send(get(path));
    auto g = peer.read();
    peer.send(get(path, "HEAD"));
    auto h = peer.read(true);
    EXPECT_EQ(h.statusLine, "HTTP/1.1 200 OK") << path;
    EXPECT_EQ(h.headers, g.headers) << path;
    EXPECT_EQ(h.header("Content-Length"), std::to_string(g.body.size())) << path;
  }
  peer.send(get("/own", "HEAD"));  // a HEAD route of its own wins
  EXPECT_EQ(peer.read(true).statusLine, "HTTP/1.1 204 No Content");
  peer.send(get("/time", "HEAD"));  // only GET routes stand in for HEAD
  EXPECT_EQ(peer.read(true).statusLine, "HTTP/1.1 404 Not Found");
  // No body byte followed any HEAD answer.
  peer.send(get("/exact"));
  EXPECT_EQ(peer.read().body, "answer for /exact");
  EXPECT_TRUE(peer.pending().empty());
}

TEST(ServerAnswer, HeadersAreFramedByTheLayer) {
  web::Server server(loopbackOptions());
  server.onMethod("GET", [](const web::ResponsePtr& res, const web::RequestPtr&) {
    // Each field tests a rule. Of two Content-Type values the later one, "text/vtt", is sent; the
    // length of 999 gives way to the real 5; Transfer-Encoding is dropped; and a value with a line
    // break loses its whole field, since it would otherwise start a header of its own.
    web::Headers h{{"Content-Type", "a/b"}, {"content-type", "text/vtt"}, {"Content-Length", "999"},
                   {"Transfer-Encoding", "chunked"}, {"X-Bad", "a\r\nInjected: 1"}};
    // add() appends where a name is already present. Set-Cookie is the field that may repeat, so
    // both values must go out.
    h.add("Set-Cookie", "a=1");
    h.add("Set-Cookie", "b=2");
    res->write(200, "hello", h);
  });
  RunningServer run(server);
  RawPeer peer(run.port());
  peer.send(get("/"));
  auto a = peer.read();
  int contentTypes = 0, cookies = 0;
  // Counted by hand, because a lookup by name would not show a second field of the same name.
  for (auto& [n, v] : a.headers) {
    if (web::iequals(n, "Content-Type")) ++contentTypes;
    if (n == "Set-Cookie") ++cookies;
  }
  EXPECT_EQ(contentTypes, 1);
  EXPECT_EQ(a.header("Content-Type"), "text/vtt");
  EXPECT_EQ(cookies, 2);
  EXPECT_EQ(a.header("Content-Length"), "5");
  EXPECT_FALSE(a.has("Transfer-Encoding"));
  EXPECT_FALSE(a.has("Injected"));
  EXPECT_FALSE(a.has("X-Bad"));
  EXPECT_FALSE(a.has("Server"));
  EXPECT_EQ(a.body, "hello");
}

TEST(ServerConnection, PipelinedRequestsAnsweredInOrderEvenWhenFirstIsLate) {
  // With four handler threads, /b and /c can be finished while /late is still parked; their
  // answers must be held back until it is written.
  web::Server server(loopbackOptions(4));
  Parking parking;
  server.route("GET", "/late", [&](const web::ResponsePtr& res, const web::RequestPtr& req) {
    parking.park(res, req);
  });
  server.onMethod("GET", answerWith("now"));
  RunningServer run(server);
  RawPeer peer(run.port());
  // Sent in one piece, so the later requests are already there while the first is unanswered.
  peer.send(get("/late") + get("/b") + get("/c"));
  auto [res, req] = parking.take();
  // Answers from a thread the server does not know. The first write() wins and returns true; the
  // second returns false and changes nothing the peer sees.
  std::thread late([res = res] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(res->write(200, "late answer"));
    EXPECT_FALSE(res->write(500, "second answer"));
  });
  late.join();
  res.reset();
  EXPECT_EQ(peer.read().body, "late answer");
  EXPECT_EQ(peer.read().body, "now GET /b");
  EXPECT_EQ(peer.read().body, "now GET /c");
}

// A kept-alive connection starts with a small read buffer: heads larger than it, alone or
// several sent at once, are still read whole, and the requests after them too.
TEST(ServerConnection, HeadsLargerThanTheFirstReadAreReadWholeOnAKeptConnection) {
  web::Server server(loopbackOptions());
  // Answers the path, the first three characters of X-Pad and its length, so lost or shifted bytes
  // show. Without the header the default "-" and a length of 0 give "/small - 0".
  server.onMethod("GET", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->write(200, req->path() + " " + req->headers().get("X-Pad", "-").substr(0, 3) + " " +
                        std::to_string(req->headers().get("X-Pad").size()));
  });
  RunningServer run(server);
  RawPeer peer(run.port());
  auto padded = [](const std::string& path, std::size_t pad) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(pad, 'p') + "\r\n\r\n";
  };
  peer.send(get("/small"));
  EXPECT_EQ(peer.read().body, "/small - 0");
  peer.send(padded("/large", 10000));
  EXPECT_EQ(peer.read().body, "/large ppp 10000");
  // Two heads of over 3000 bytes and a small one arrive together, so a read may end inside a head
  // and leave part of the next one in the buffer.
  peer.send(padded("/first", 3000) + padded("/second", 3000) + get("/third"));
  EXPECT_EQ(peer.read().body, "/first ppp 3000");
  EXPECT_EQ(peer.read().body, "/second ppp 3000");
  EXPECT_EQ(peer.read().body, "/third - 0");
}

// HTTP/1.1 stays open and says nothing about it; HTTP/1.0 closes unless keep-alive was asked for,
// and then confirms it. A close asked for by the client or set by the handler ends the connection
// in either case.
TEST(ServerConnection, CloseRulesByVersionAndHeader) {
  web::Server server(loopbackOptions());
  server.onMethod("GET", answerWith("x"));
  server.route("GET", "/bye", [](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->write(200, "bye", {{"Connection", "close"}});
  });
  RunningServer run(server);
  struct Case {
    std::string request;
    bool closes;
    std::string connectionHeader;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET / HTTP/1.1\r\n\r\n", false, ""},
      {"GET /bye HTTP/1.1\r\n\r\n", true, "close"},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, as half of the rules checked here end it.
    RawPeer peer(run.port(), "127.0.0.1", 3000);
    peer.send(c.request);
    auto a = peer.read();
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK") << c.request;
    EXPECT_EQ(a.header("Connection"), c.connectionHeader) << c.request;
    if (c.closes) {
      EXPECT_TRUE(peer.closedByServer()) << c.request;
    } else {
      // An open socket is not proof enough: the connection has to serve another request.
      peer.send(get("/again"));
      EXPECT_EQ(peer.read().body, "x GET /again") << c.request;
    }
  }
}

TEST(ServerLifetime, ReleaseHookRunsOnceAfterTheAnswerWentOut) {
  web::Server server(loopbackOptions());
  std::promise<std::pair<web::Response::TimePoint, web::Response::TimePoint>> done;
  std::atomic<int> calls{0};
  server.onMethod("GET", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->setReleaseHook([&](auto start, auto end) {
      // A second set_value would throw inside the hook, so later calls are just counted and the
      // count is checked at the end.
      if (++calls == 1) done.set_value({start, end});
    });
    res->write(200, "12345");
  });
  // Taken before the server runs, so the hook's start time cannot be earlier. It uses the same
  // clock as the hook's times are compared with.
  auto before = std::chrono::system_clock::now();
  RunningServer run(server);
  RawPeer peer(run.port());
  peer.send(get("/"));
  EXPECT_EQ(peer.read().body, "12345");
  auto [start, end] = kept(done.get_future(), "the release hook");
  EXPECT_LE(before, start);
  EXPECT_LE(start, end);
  // The count is read after the stop, so that a second call made while the response or connection
  // is taken down would be included.
  run.stop();
  EXPECT_EQ(calls.load(), 1);
}

TEST(ServerLifetime, WrittenByteCountMatchesTheWire) {
  web::Server server(loopbackOptions());
  std::promise<std::size_t> written;
  server.onMethod("GET", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->write(200, "12345", {{"Content-Type", "text/plain"}});
    // Read in the handler straight after write(): the count is the full answer, status line and
    // headers included, and not what the socket has taken so far.
    written.set_value(res->bytesWritten());
  });
  server.onMethod("HEAD", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->write(200, "12345", {{"Content-Type", "text/plain"}});
    written.set_value(res->bytesWritten());
  });
  RunningServer run(server);
  RawPeer peer(run.port());
  peer.send(get("/"));
  auto a = peer.read();
  EXPECT_EQ(kept(written.get_future(), "the GET handler's count"), a.raw.size());
  // A promise takes one value, so the HEAD round needs a new one, in place before its request is
  // sent.
  written = {};
  peer.send(get("/", "HEAD"));
  auto h = peer.read(true);
  // For HEAD the count covers the headers alone, although the handler passed "12345".
  EXPECT_EQ(kept(written.get_future(), "the HEAD handler's count"), h.raw.size());
}

TEST(ServerLifetime, UnansweredResponseClosesConnectionAndStillRunsHook) {
  web::Server server(loopbackOptions());
  std::promise<void> hooked;
  // Returns without writing and without keeping the response. When the last reference goes, the
  // server cannot answer any more, so it closes the connection; the hook must run on this path
  // too.
  server.onMethod("GET", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->setReleaseHook([&](auto, auto) { hooked.set_value(); });
  });
  RunningServer run(server);
  RawPeer peer(run.port());
  peer.send(get("/"));
  EXPECT_TRUE(peer.closedByServer());
  EXPECT_EQ(hooked.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(ServerLifetime, HandlerExceptionClosesOnlyThatConnection) {
  web::Server server(loopbackOptions());
  server.route("GET", "/throw", [](const web::ResponsePtr&, const web::RequestPtr&) {
    throw std::runtime_error("peer address unreadable");
  });
  // An int is not a std::exception, so a server that caught just that type would let this one end
  // the process.
  server.route("GET", "/throw-int", [](const web::ResponsePtr&, const web::RequestPtr&) { throw 42; });
  server.onMethod("GET", answerWith("ok"));
  RunningServer run(server);
  for (const char* path : {"/throw", "/throw-int"}) {
    RawPeer bad(run.port());
    bad.send(get(path));
    EXPECT_TRUE(bad.closedByServer());
    // The connection ends without a single byte: no error answer is made up for the handler.
    EXPECT_TRUE(bad.pending().empty());
  }
  RawPeer good(run.port());
  good.send(get("/fine"));
  EXPECT_EQ(good.read().body, "ok GET /fine");
}

TEST(ServerLifetime, AnswerAfterStopIsHarmlessAndHookRuns) {
  Parking parking;
  std::atomic<int> hooks{0};
  // Held by pointer so that the test can destroy the server while it still owns a response.
  auto server = std::make_unique<web::Server>(loopbackOptions(3));
  server->onMethod("GET", [&](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->setReleaseHook([&](auto, auto) { ++hooks; });
    parking.park(res, req);
  });
  auto run = std::make_unique<RunningServer>(*server);
  RawPeer peer(run->port());
  peer.send(get("/"));
  auto [res, req] = parking.take();
  run->stop();
  run.reset();
  server.reset();  // the server is gone; the response is still held here
  EXPECT_TRUE(peer.closedByServer());
  // Writing to a response whose server and connection are gone must have no effect and must not
  // touch freed memory. The hook waits for the release, not for the write, hence the 0 on the next
  // line.
  res->write(200, "too late");
  EXPECT_EQ(hooks.load(), 0);
  // Parking gave up its reference in take(), so this is the last one and the hook runs inside
  // reset().
  res.reset();
  EXPECT_EQ(hooks.load(), 1);
}

// The limit is inclusive: 100 bytes pass and 101 do not. The chunked case states no total length,
// so its size, hexadecimal 65 or 101, has to be checked as it comes in. For /big the route's 1000
// replaces the server's 100.
TEST(ServerLimits, BodyOverRouteLimitIs413AndPerRouteLimitApplies) {
  web::ServerOptions o = loopbackOptions();
  o.bodyLimit = 100;
  web::Server server(o);
  server.route("POST", "/big", answerWith("big"), {.bodyLimit = 1000});
  server.onMethod("POST", answerWith("small"));
  RunningServer run(server);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'), "HTTP/1.1 200 OK"},
      {"POST /x HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a'),
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /big HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'), "HTTP/1.1 200 OK"},
      {"POST /big HTTP/1.1\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a'),
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    RawPeer peer(run.port());
    peer.send(c.request);
    auto a = peer.read();
    EXPECT_EQ(a.statusLine, c.status) << c.request.substr(0, 40);
    // The unread rest of a refused body could be taken for the next request, so the connection
    // must not be kept.
    if (c.status.find("413") != std::string::npos) {
      EXPECT_TRUE(peer.closedByServer());
    }
  }
}

// 60 KiB of padding is 61,440 bytes and stays under the 65,536 of the limit with the rest of the
// head; 70 KiB is 71,680 and does not. An unknown HTTP version or a length that is no number is
// answered with 400, not just cut off.
TEST(ServerLimits, HeaderOver64KiBAndMalformedRequests) {
  web::Server server(loopbackOptions());
  server.onMethod("GET", answerWith("x"));
  RunningServer run(server);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/9.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    RawPeer peer(run.port());
    peer.send(c.request);
    EXPECT_EQ(peer.read().statusLine, c.status) << c.request.substr(0, 30);
  }
}

TEST(ServerLimits, ExpectContinueGetsInterimAnswer) {
  web::Server server(loopbackOptions());
  server.onMethod("POST", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->write(200, req->body());
  });
  RunningServer run(server);
  RawPeer peer(run.port());
  // Sends the head alone. The body follows after the interim answer, so a server that waited for
  // the body first would leave both sides waiting.
  peer.send("POST / HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(peer.read().statusLine, "HTTP/1.1 100 Continue");
  peer.send("data");
  // The real answer comes as a second one on the same request, after the 100.
  EXPECT_EQ(peer.read().body, "data");
}

// Each block stalls at another point, and so meets another time-out: before the first request,
// between requests, inside a head, and inside a body.
TEST(ServerLimits, StalledPeersAreDisconnected) {
  web::ServerOptions o = loopbackOptions();
  o.idleTimeout = std::chrono::milliseconds(200);
  o.keepAliveTimeout = std::chrono::milliseconds(200);
  o.requestTimeout = std::chrono::milliseconds(300);
  o.bodyReadTimeout = std::chrono::milliseconds(300);
  web::Server server(o);
  server.onMethod("POST", answerWith("x"));
  RunningServer run(server);
  {
    RawPeer idle(run.port());  // connects, never sends
    EXPECT_TRUE(idle.closedByServer());
  }
  {
    RawPeer keptAlive(run.port());  // silent after its first answer
    keptAlive.send("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(keptAlive.read().body, "x POST /");
    EXPECT_TRUE(keptAlive.closedByServer());
  }
  {
    RawPeer halfHead(run.port());
    halfHead.send("POST / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(halfHead.closedByServer());
  }
  {
    RawPeer halfBody(run.port());
    halfBody.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(halfBody.closedByServer());
  }
}

// A head sent a byte at a time, each well within the idle time-out, is still bounded as a
// whole: the sender is closed before its head is complete.
TEST(ServerLimits, AHeadDrippingInIsClosedWithinTheRequestTimeout) {
  web::ServerOptions o = loopbackOptions();
  // Far longer than the test should take. A limit on the gap between bytes would start anew with
  // each byte and could not close this sender; the 300 ms for the whole head can.
  o.idleTimeout = std::chrono::seconds(30);
  o.requestTimeout = std::chrono::milliseconds(300);
  web::Server server(o);
  std::atomic<int> answered{0};
  server.onMethod("GET", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    ++answered;
    res->write(200, "late");
  });
  RunningServer run(server);
  RawPeer slow(run.port(), "127.0.0.1", 100);
  // 227 bytes, which at up to 100 ms each would need more than 20 seconds. The 300 ms are over
  // after a few of them.
  const std::string head = "GET /" + std::string(200, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  bool closed = false;
  for (std::size_t i = 0; i < head.size() && !closed; ++i) {
    try {
      // Once the server has closed, a send may fail before the close is seen by reading, so both
      // count as closed.
      slow.send(head.substr(i, 1));
    } catch (const std::exception&) {
      closed = true;  // the server reset the connection
      break;
    }
    closed = slow.closedByServer();  // waits up to 100 ms between bytes
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(answered.load(), 0);
}

TEST(ServerStartStop, BindFailureThrowsWithReason) {
  web::Server first(loopbackOptions());
  first.listen();
  web::ServerOptions o = loopbackOptions();
  // The first server is listening on this port but not started; holding the socket is enough to
  // make the second bind fail.
  o.port = first.port();
  web::Server second(o);
  try {
    second.start();
    FAIL() << "start() should throw";
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    // The message must name the port and the reason, so that whoever starts the program can tell
    // what to change.
    EXPECT_NE(what.find(std::to_string(o.port)), std::string::npos) << what;
    EXPECT_NE(what.find("in use"), std::string::npos) << what;
  }
}

// Lowers the process's descriptor limit so that the server's accept fails, waits for the failure
// in the log, then restores the limit and expects each waiting client to be served. Anything that
// needs a descriptor meanwhile has to be opened beforehand, because server and test share one
// process.
TEST(ServerStartStop, AcceptKeepsGoingAfterRunningOutOfDescriptors) {
#ifdef VEXA_SANITIZER_BUILD
  GTEST_SKIP() << "a sanitizer runtime does not itself survive the process running out of "
                  "descriptors, so this test can only be judged in a plain build";
#endif
  web::Server server(loopbackOptions(1));
  server.onMethod("GET", answerWith("ok"));
  RunningServer run(server);
  testsupport::LogCapture log;
  const int logFd = ::open(log.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(logFd, 0);
  constexpr int kClients = 6;
  std::vector<int> fds;
  // Created while descriptors are still to be had; connecting them later needs no new one on this
  // side.
  for (int i = 0; i < kClients; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  // The count includes ".", ".." and the directory's own descriptor, which is closed again. A
  // limit set to it therefore leaves a little room above what stays open.
  int open = 0;
  for (DIR* d = ::opendir("/proc/self/fd"); d;) {
    auto* e = ::readdir(d);
    if (!e) {
      ::closedir(d);
      break;
    }
    ++open;
  }
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Lowers the soft limit and keeps the hard one, so the old value can be restored without
  // privileges.
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open);  // room for about two accepted sockets
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(run.port());
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // The kernel completes these connections through the listen queue, so connect() succeeds even
  // for clients the server cannot accept yet.
  for (int fd : fds) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The server takes the connections that fit and then runs out: wait until its accept has
  // failed (read through a descriptor opened beforehand: none is left to open one now).
  const bool ranOut = testsupport::waitUntil(
      [&] {
        // Rereads the log from its start in each round. pread takes its offset from the text
        // gathered so far and does not move the descriptor's position.
        std::string text;
        char chunk[4096];
        ssize_t n;
        while ((n = ::pread(logFd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0) text.append(chunk, n);
        return text.find("HTTP accept failed") != std::string::npos;
      },
      20s);
  // Restored before the result is judged: the assertion on ranOut leaves the test, and later tests
  // in this process need their descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(logFd);
  ASSERT_TRUE(ranOut) << "the server's accept never ran out of descriptors";
  int answered = 0;
  for (int fd : fds) {
    // Adopt hands the connected socket to the peer instead of opening another.
    RawPeer peer(RawPeer::Adopt{fd});
    peer.send(get("/"));
    if (peer.read().body == "ok GET /") ++answered;
  }
  // All six must be answered, also those that waited in the listen queue while accept was failing.
  EXPECT_EQ(answered, kClients);
}

TEST(ServerLimits, ConnectionsBeyondTheLimitAreClosedAndServedAgainLater) {
  web::ServerOptions o = loopbackOptions();
  o.maxConnections = 3;
  web::Server server(o);
  Parking parking;
  server.route("GET", "/park", [&](const web::ResponsePtr& res, const web::RequestPtr& req) { parking.park(res, req); });
  server.onMethod("GET", answerWith("ok"));
  RunningServer run(server);
  std::vector<std::unique_ptr<RawPeer>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawPeer>(run.port()));
    held.back()->send(get("/park"));  // waits for its answer: busy, not idle
  }
  std::vector<web::ResponsePtr> owed;
  // Taking all three proves that each connection is in the middle of a request. Before that, one
  // could still count as idle and be closed in favour of the newcomer.
  for (int i = 0; i < 3; ++i) owed.push_back(parking.take().first);
  {
    RawPeer refused(run.port());
    EXPECT_TRUE(refused.closedByServer());
  }
  // The order does not matter, because each held connection gets the same text.
  for (auto& response : owed) response->write(200, "parked");
  for (auto& peer : held) {  // the held connections still work
    EXPECT_EQ(peer->read().body, "parked");
    peer->send(get("/"));
    EXPECT_EQ(peer->read().body, "ok GET /");
  }
  held.pop_back();
  // Once one is gone a new one is served (the server notices the close soon after).
  bool served = false;
  // Up to 100 attempts with 20 ms after a failed one. An attempt made before the server has
  // noticed the close is refused, which shows as an exception from send() or read().
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawPeer peer(run.port(), "127.0.0.1", 1000);
    try {
      peer.send(get("/"));
      served = peer.read().body == "ok GET /";
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(served);
}

// At the limit, a new connection takes the place of the one idle the longest; connections
// in the middle of a request keep theirs, and when all are busy the new one is refused.
// At the limit the connection that has waited the longest for its peer makes room: idle
// ones first, then one in the middle of a head; one whose request is being answered never.
TEST(ServerLimits, AtTheLimitTheLongestIdleConnectionMakesRoom) {
  web::ServerOptions o = loopbackOptions();
  o.ioThreads = 1;  // one loop: the connections are marked in the order they were served
  o.maxConnections = 3;
  // Both time-outs are far longer than the test, so a connection that closes here was closed to
  // make room.
  o.idleTimeout = std::chrono::seconds(30);
  o.requestTimeout = std::chrono::seconds(30);
  web::Server server(o);
  Parking parking;
  server.route("GET", "/park", [&](const web::ResponsePtr& res, const web::RequestPtr& req) { parking.park(res, req); });
  server.onMethod("GET", answerWith("ok"));
  RunningServer run(server);
  // Reads the answer before it returns, so older has been served before newer even connects; that
  // fixes the order in which they are to go.
  auto openIdle = [&] {
    auto peer = std::make_unique<RawPeer>(run.port());
    peer->send(get("/"));  // answered: open on the server, then idle
    EXPECT_EQ(peer->read().body, "ok GET /");
    return peer;
  };
  auto older = openIdle();
  auto newer = openIdle();
  RawPeer slowHead(run.port());
  slowHead.send("GET /slow HTTP/1.1\r\n");  // a head under way, begun after both went idle

  // The three places are taken by older, newer and slowHead. The fourth connection pushes out
  // older and the fifth newer; slowHead stays while an idle one is left.
  RawPeer first(run.port());
  first.send(get("/first"));
  EXPECT_EQ(first.read().body, "ok GET /first");
  EXPECT_TRUE(older->closedByServer());
  RawPeer second(run.port());
  second.send(get("/second"));
  EXPECT_EQ(second.read().body, "ok GET /second");
  EXPECT_TRUE(newer->closedByServer());
  // Makes both connections busy. Left idle, they would be chosen before slowHead when the third
  // one arrives.
  first.send(get("/park"));
  second.send(get("/park"));
  // Two handler threads may park these in either order, so owedFirst can belong to second. It does
  // no harm: both are answered with "done".
  auto owedFirst = parking.take().first;
  auto owedSecond = parking.take().first;
  RawPeer third(run.port());
  third.send(get("/third"));
  EXPECT_EQ(third.read().body, "ok GET /third");
  EXPECT_TRUE(slowHead.closedByServer());

  // Now every connection waits for its answer: the next one is refused.
  third.send(get("/park"));
  auto owedThird = parking.take().first;
  RawPeer refused(run.port());
  EXPECT_TRUE(refused.closedByServer());
  owedFirst->write(200, "done");
  owedSecond->write(200, "done");
  owedThird->write(200, "done");
  EXPECT_EQ(first.read().body, "done");
  EXPECT_EQ(second.read().body, "done");
  EXPECT_EQ(third.read().body, "done");
}

// A connection stuck in a request body makes room at the limit: the one whose last bytes
// came the longest ago goes.
TEST(ServerLimits, AtTheLimitAConnectionStuckInABodyMakesRoom) {
  web::ServerOptions o = loopbackOptions();
  o.ioThreads = 1;  // one loop: the connections are marked in the order they were served
  o.maxConnections = 2;
  // Kept long, so that a lack of room and not a time-out is what closes the stalled body.
  o.bodyReadTimeout = std::chrono::seconds(30);
  o.bodyTimeout = std::chrono::seconds(30);
  web::Server server(o);
  server.onMethod("POST", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->write(200, std::to_string(req->body().size()));
  });
  server.onMethod("GET", answerWith("ok"));
  RunningServer run(server);
  RawPeer stale(run.port());
  // Sends 3 of 100 bytes, and fresher below sends 2 of 4. Both wait for more, but the bytes of
  // stale came earlier, so at the limit of two the newcomer takes its place.
  stale.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  RawPeer fresher(run.port());
  fresher.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  RawPeer newcomer(run.port());
  newcomer.send(get("/new"));
  EXPECT_EQ(newcomer.read().body, "ok GET /new");
  EXPECT_TRUE(stale.closedByServer());
  // Completes the body of the survivor, whose first two bytes must still be there: the handler
  // counts 4.
  fresher.send("cd");
  EXPECT_EQ(fresher.read().body, "4");
}

// A body must keep coming: one that trickles in is closed long before it is complete,
// while one that flows steadily is read however long it takes.
TEST(ServerLimits, ABodyThatTricklesInIsClosedAndOneThatFlowsIsRead) {
  web::ServerOptions o = loopbackOptions();
  // Bounds the gap between reads. At one byte every 100 ms it would not fire, which leaves the
  // limit on the whole body to do the work.
  o.bodyReadTimeout = std::chrono::seconds(10);
  o.bodyTimeout = std::chrono::milliseconds(500);
  // At this rate 1000 bytes add 1 s at most to the 500 ms, so the trickling sender, who would need
  // about 100 s, cannot finish.
  o.bodyMinRate = 1000;  // 1 s more per 1000 bytes
  web::Server server(o);
  std::atomic<int> handled{0};
  server.onMethod("POST", [&](const web::ResponsePtr& res, const web::RequestPtr& req) {
    ++handled;
    res->write(200, std::to_string(req->body().size()));
  });
  RunningServer run(server);

  RawPeer trickle(run.port(), "127.0.0.1", 100);
  trickle.send("POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    try {
      trickle.send("x");
    } catch (const std::exception&) {
      closed = true;  // reset by the server
      break;
    }
    closed = trickle.closedByServer();  // waits up to 100 ms between bytes
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(handled.load(), 0);

  // 20,000 bytes over about two seconds, 40 times the base allowance.
  RawPeer flowing(run.port(), "127.0.0.1", 30000);
  flowing.send("POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n");
  // 200 bytes every 20 ms are about 10,000 bytes a second, ten times the least rate, so the body
  // may take longer than the base of 500 ms.
  for (int i = 0; i < 100; ++i) {
    flowing.send(std::string(200, 'y'));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the sender's pace
  }
  EXPECT_EQ(flowing.read().body, "20000");
  // One call in total: the handler did not see the unfinished body of the first sender.
  EXPECT_EQ(handled.load(), 1);
}

// A route that refuses on the head answers before any body byte is sent, also when the
// client asks to continue, and the body is never read; an admitted request goes on.
TEST(ServerLimits, ARouteMayRefuseOnTheHeadBeforeTheBodyComes) {
  web::Server server(loopbackOptions());
  std::atomic<int> handled{0};
  web::RouteOptions options;
  options.bodyLimit = 1024;  // smaller than the stated body: the refusal still comes first
  // Runs when the head is complete and the body still empty. It returns true to let the request go
  // on, or writes the answer itself and returns false.
  options.admit = [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    if (req->headers().get("Authorization") == "yes") return true;
    EXPECT_TRUE(req->body().empty());
    res->write(401, "who?\n", {{"WWW-Authenticate", "Basic realm=\"x\""}});
    return false;
  };
  server.route("POST", "/config", [&](const web::ResponsePtr& res, const web::RequestPtr& req) {
    ++handled;
    res->write(200, req->body());
  }, options);
  RunningServer run(server);
  // Runs once without and once with the Expect header. With it, the first answer must be the 401
  // and not "100 Continue", which would invite the body.
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    RawPeer peer(run.port());
    // Just the head is sent. A server that waited for the 100,000 bytes, or answered 413 for them,
    // would fail here.
    peer.send("POST /config HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n" + expect + "\r\n");
    const auto refusal = peer.read();
    EXPECT_EQ(refusal.statusLine, "HTTP/1.1 401 Unauthorized") << expect;
    EXPECT_EQ(refusal.body, "who?\n");
    EXPECT_EQ(refusal.header("Connection"), "close");
    EXPECT_TRUE(peer.closedByServer());
  }
  EXPECT_EQ(handled.load(), 0);
  RawPeer allowed(run.port());
  allowed.send("POST /config HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(allowed.read().body, "abc");
  EXPECT_EQ(handled.load(), 1);
}

// A kept-alive connection waits for its next request much longer than a new one may wait
// for its first.
TEST(ServerConnection, KeptAliveConnectionsWaitLongerThanNewOnes) {
  web::ServerOptions o = loopbackOptions();
  o.idleTimeout = std::chrono::milliseconds(200);
  // If the 200 ms also applied between requests, the second request on the kept connection would
  // find it closed.
  o.keepAliveTimeout = std::chrono::seconds(60);
  web::Server server(o);
  server.onMethod("GET", answerWith("ok"));
  RunningServer run(server);
  RawPeer kept(run.port());
  kept.send(get("/one"));
  EXPECT_EQ(kept.read().body, "ok GET /one");
  RawPeer silent(run.port());
  EXPECT_TRUE(silent.closedByServer());  // the new connection's time-out has passed by now
  kept.send(get("/two"));
  EXPECT_EQ(kept.read().body, "ok GET /two");
}

namespace {
// Counts this process's threads by the name the kernel reports in /proc. A thread that ends during
// the walk leaves its file unreadable, so its name stays empty and is not counted. The kernel
// keeps 15 characters of a name, so longer ones would not match.
int countThreadsNamed(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  ::closedir(d);
  return n;
}
}  // namespace

TEST(ServerStartStop, StopBeforeStartAndRepeatedStop) {
  {
    SCOPED_TRACE("stopped before listening");
    web::Server server(loopbackOptions());
    // Counted first, since the process may have threads of that name already; the checks compare
    // with this number and not with zero.
    const int workBefore = countThreadsNamed("http_srv_work");
    server.stop();
    // A stop() that came first must be remembered, so that start() returns instead of serving. The
    // time bound turns a hang into a failed test.
    testsupport::finishWithin(10s, "start() after stop()", [&] { server.start(); });
    EXPECT_EQ(server.port(), 0) << "nothing was bound";
    EXPECT_EQ(countThreadsNamed("http_srv_work"), workBefore) << "no handler threads were started";
    testsupport::finishWithin(10s, "a second stop()", [&] { server.stop(); });
  }
  {
    SCOPED_TRACE("stopped while listening");
    web::Server server(loopbackOptions());
    server.listen();
    // Read before the stop, because the test needs the number later to show that nobody listens
    // there.
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    server.stop();
    testsupport::finishWithin(10s, "start() after stop()", [&] { server.start(); });
    // The listener went with the stop: a peer is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Saved at once, as the close() that follows may change errno.
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, ECONNREFUSED);
    testsupport::finishWithin(10s, "a second stop()", [&] { server.stop(); });
  }
}

TEST(ServerStartStop, RunsNamedHandlerAndIoThreads) {
  web::ServerOptions options = loopbackOptions(4);
  options.ioThreads = 2;
  web::Server server(options);
  server.onMethod("GET", answerWith("x"));
  const int workBefore = countThreadsNamed("http_srv_work");
  const int ioBefore = countThreadsNamed("http_srv_io");
  RunningServer run(server);
  RawPeer peer(run.port());
  peer.send(get("/"));
  peer.read();
  // The threads name themselves as they start; wait for them (bounded).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Differences are compared, and the wait ends after five seconds so that the checks below can
  // report the wrong count.
  while ((countThreadsNamed("http_srv_work") - workBefore < 4 || countThreadsNamed("http_srv_io") - ioBefore < 2) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(countThreadsNamed("http_srv_work") - workBefore, 4);
  EXPECT_EQ(countThreadsNamed("http_srv_io") - ioBefore, 2);
  run.stop();
  // Counted without waiting: the threads must be gone by the time stop() returns.
  EXPECT_EQ(countThreadsNamed("http_srv_work"), workBefore);
  EXPECT_EQ(countThreadsNamed("http_srv_io"), ioBefore);
}

TEST(ServerThreads, QuickRoutesRunOnTheIoThreadAndKeepTheAnswerOrder) {
  web::Server server(loopbackOptions(2));
  web::RouteOptions quick;
  quick.onIoThread = true;
  Parking parking;
  auto answerWithThreadName = [](const web::ResponsePtr& res, const web::RequestPtr&) {
    // PR_GET_NAME writes up to 16 bytes including the ending zero, so the buffer must not be
    // smaller.
    char name[16] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    res->write(200, name);
  };
  server.route("GET", "/quick", answerWithThreadName, quick);
  server.route("GET", "/pool", answerWithThreadName);
  // This handler runs on the I/O thread but leaves its answer for later. It may not block, and the
  // loop has to go on with the requests behind it.
  server.route("GET", "/late", [&](const web::ResponsePtr& res, const web::RequestPtr& req) { parking.park(res, req); },
               quick);
  server.route("GET", "/throw", [](const web::ResponsePtr&, const web::RequestPtr&) { throw std::runtime_error("x"); },
               quick);
  server.route("GET", "/answer-then-throw",
               [](const web::ResponsePtr& res, const web::RequestPtr&) {
                 res->write(200, "answered");
                 throw std::runtime_error("after the answer");
               },
               quick);
  RunningServer run(server);

  // Pipelined: answers at once, later from another thread, and from the pool, in order.
  RawPeer peer(run.port());
  // The order of the answers is io, "late", work, io, and then headers alone. The last four may be
  // ready before "late" is written and still have to wait for it.
  peer.send(get("/quick") + get("/late") + get("/pool") + get("/quick") + get("/quick", "HEAD"));
  auto [res, req] = parking.take();
  std::thread([res = res] { res->write(200, "late"); }).join();
  res.reset();
  EXPECT_EQ(peer.read().body, "http_srv_io");
  EXPECT_EQ(peer.read().body, "late");
  EXPECT_EQ(peer.read().body, "http_srv_work");
  EXPECT_EQ(peer.read().body, "http_srv_io");
  const webtest::Answer head = peer.read(true);
  // "http_srv_io" has 11 characters, so the length also shows that the HEAD request ran on the I/O
  // thread.
  EXPECT_EQ(head.header("Content-Length"), "11");  // the GET route's answer, without its body
  EXPECT_TRUE(peer.pending().empty());

  // An exception closes that connection: at once when nothing was answered, after the
  // answer otherwise.
  RawPeer thrower(run.port());
  thrower.send(get("/throw"));
  EXPECT_TRUE(thrower.closedByServer());
  EXPECT_TRUE(thrower.pending().empty());
  RawPeer answeredThenThrew(run.port());
  // The second request is already on its way when the first handler throws, which shows whether
  // the server goes on reading after it.
  answeredThenThrew.send(get("/answer-then-throw") + get("/quick"));
  EXPECT_EQ(answeredThenThrew.read().body, "answered");
  EXPECT_TRUE(answeredThenThrew.closedByServer());
  EXPECT_TRUE(answeredThenThrew.pending().empty());  // the request behind it is not served
  // The exceptions were thrown on an I/O thread. It has to survive them and go on serving the
  // connection opened earlier.
  peer.send(get("/quick"));
  EXPECT_EQ(peer.read().body, "http_srv_io");
}

// A route that decides per request: the handler runs on the I/O thread when the
// predicate says so for that request, on the pool otherwise.
TEST(ServerThreads, ARouteMayChooseTheIoThreadPerRequest) {
  web::Server server(loopbackOptions(2));
  web::RouteOptions chosen;
  // Decides from the request itself: for "/where?io" the query is "io" and the handler runs on the
  // I/O thread.
  chosen.onIoThreadWhen = [](const web::Request& request) { return request.query() == "io"; };
  server.route("GET", "/where",
               [](const web::ResponsePtr& res, const web::RequestPtr&) {
                 char name[16] = {};
                 ::prctl(PR_GET_NAME, name, 0, 0, 0);
                 res->write(200, name);
               },
               chosen);
  RunningServer run(server);
  RawPeer peer(run.port());
  // The pool's answer stands between two from the I/O thread, so changing threads must not change
  // the order on the connection.
  peer.send(get("/where?io") + get("/where?pool") + get("/where?io"));
  EXPECT_EQ(peer.read().body, "http_srv_io");
  EXPECT_EQ(peer.read().body, "http_srv_work");
  EXPECT_EQ(peer.read().body, "http_srv_io");
}

TEST(ServerStartStop, StopFromAHandlerDoesNotDeadlock) {
  web::Server server(loopbackOptions(2));
  server.onMethod("GET", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->write(200);
    // Called on one of the server's own handler threads, so stop() must not wait for that thread
    // to end.
    server.stop();
  });
  // Done before the thread is started, so that port() is known and the peer can connect even if
  // start() has not run yet.
  server.listen();
  std::thread t([&] { server.start(); });
  RawPeer peer(server.port());
  peer.send(get("/"));
  EXPECT_TRUE(peer.closedByServer());
  // start() must return once the handler has stopped the server. The join is bounded, so a
  // deadlock fails the test instead of blocking the run.
  testsupport::finishWithin(10s, "start() after a handler's stop()", [&] { t.join(); });
}

TEST(ServerListener, DualStackAcceptsIpv6Peers) {
  web::Server server(loopbackOptions());
  server.onMethod("GET", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->write(200, req->peer().address + (req->peer().loopback ? " loopback" : ""));
  });
  RunningServer run(server);
  std::unique_ptr<RawPeer> peer;
  // A machine without ::1 cannot make this connection, which says nothing about the server, so the
  // test is skipped.
  try {
    peer = std::make_unique<RawPeer>(run.port(), "::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  peer->send(get("/"));
  EXPECT_EQ(peer->read().body, "::1 loopback");
}

TEST(ServerManyClients, ConcurrentConnectionsAllAnswered) {
  web::Server server(loopbackOptions(4));
  server.onMethod("GET", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    // Half the answers come from a detached thread after the handler returned.
    if (req->path().back() % 2) {
      // Copies the response and the path into the thread, because the handler's arguments may be
      // gone when it runs. The choice goes by the last digit: /3/7 ends in '7', code 55, which is
      // odd, and is answered here.
      std::thread([res, p = req->path()] { res->write(200, p); }).detach();
    } else {
      res->write(200, req->path());
    }
  });
  RunningServer run(server);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      RawPeer peer(run.port());
      for (int i = 0; i < 50; ++i) {
        std::string path = "/" + std::to_string(c) + "/" + std::to_string(i);
        peer.send(get(path));
        // Each path is used once, so an answer that reached the wrong connection or came out of
        // order would not match.
        if (peer.read().body == path) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 8 * 50);
}

TEST(ServerCurl, OutsideClientSeesProperHttp) {
  web::Server server(loopbackOptions());
  server.onMethod("GET", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->write(200, "body of " + req->target(), {{"Content-Type", "text/plain"}});
  });
  server.onMethod("HEAD", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    res->write(200, "body of " + req->target(), {{"Content-Type", "text/plain"}});
  });
  server.onMethod("POST", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    // The route's own limit of 16 MiB makes room for the 3 MiB body sent below.
    res->write(200, std::to_string(req->body().size()));
  }, {.bodyLimit = 16 * 1024 * 1024});
  RunningServer run(server);
  std::string base = "http://127.0.0.1:" + std::to_string(run.port());

  auto g = webtest::runProgram({"curl", "-sS", "--max-time", "10", base + "/a?b=c", base + "/d"});
  EXPECT_EQ(g.exitCode, 0);
  // curl prints the two bodies one after the other with nothing between them.
  EXPECT_EQ(g.out, "body of /a?b=cbody of /d");  // two requests on one connection

  auto h = webtest::runProgram({"curl", "-sS", "-I", "--max-time", "10", base + "/a"});
  EXPECT_EQ(h.exitCode, 0);
  // "body of /a" is 10 characters long.
  EXPECT_NE(h.out.find("Content-Length: 10"), std::string::npos) << h.out;

  std::string big(3 * 1024 * 1024, 'z');
  ::testsupport::TempDir dir;
  // The body goes through a file, since 3 MiB is more than Linux takes as a single command-line
  // argument.
  auto p = webtest::runProgram({"curl", "-sS", "--max-time", "10", "--data-binary", "@" + dir.write("body", big), base + "/p"});
  EXPECT_EQ(p.exitCode, 0);
  EXPECT_EQ(p.out, std::to_string(big.size()));

  // -0 makes curl speak HTTP/1.0.
  auto v10 = webtest::runProgram({"curl", "-sS", "-0", "--max-time", "10", base + "/old"});
  EXPECT_EQ(v10.out, "body of /old");
}

TEST(ServerAnswer, ScatteredBodyPiecesGoOutBackToBackAndKeeperLivesUntilSent) {
  web::Server server(loopbackOptions());
  // Watches the pieces without keeping them alive, so the test can tell when their last owner has
  // let go.
  std::weak_ptr<const void> keeperSeen;
  std::promise<void> released;
  server.onMethod("GET", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    auto parts = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{"first-", "", std::string(100000, 'm'), "-last"});
    // The views point into the strings that parts owns. Passing parts as the keeper holds them
    // after the handler has returned; without it the views would dangle.
    std::vector<std::string_view> views((*parts).begin(), (*parts).end());
    keeperSeen = parts;
    res->setReleaseHook([&](auto, auto) { released.set_value(); });
    res->writePieces(200, {}, views, parts);
  });
  RunningServer run(server);
  RawPeer peer(run.port());
  peer.send(get("/"));
  auto a = peer.read();
  // "first-" has 6 bytes and "-last" 5. The empty piece adds nothing and must not end the body
  // early.
  EXPECT_EQ(a.header("Content-Length"), std::to_string(6 + 100000 + 5));
  EXPECT_EQ(a.body, "first-" + std::string(100000, 'm') + "-last");
  // Waits for the release first: receiving the body does not yet mean that the server has dropped
  // the response.
  kept(released.get_future(), "the release hook");
  EXPECT_TRUE(keeperSeen.expired());  // the layer let go of the pieces with the response
}

// A detached response has no connection and records what was written, so a handler can be tested
// by calling it. It keeps the rules of a real one: the first write wins, Content-Length is filled
// in, and the hook runs at the release.
TEST(ServerAnswer, DetachedResponseRecordsTheAnswerForHandlerTests) {
  auto res = web::Response::detached();
  bool hooked = false;
  res->setReleaseHook([&](auto start, auto end) { hooked = start <= end; });
  // Zero means that nothing has been written yet.
  EXPECT_EQ(res->status(), 0);
  EXPECT_TRUE(res->write(401, "Unauthorized request\n", {{"WWW-Authenticate", "Basic realm=\"Edgecast\""}}));
  EXPECT_FALSE(res->write(200, "again"));
  EXPECT_EQ(res->status(), 401);
  EXPECT_EQ(res->body(), "Unauthorized request\n");
  EXPECT_EQ(res->headers().get("WWW-Authenticate"), "Basic realm=\"Edgecast\"");
  // The text has 21 bytes, its line end included.
  EXPECT_EQ(res->headers().get("Content-Length"), "21");
  res.reset();
  EXPECT_TRUE(hooked);

  web::Request req("GET", "/api/stat.json?x=1", {{"Host", "h"}}, "", web::Peer::fromAddress("::ffff:127.0.0.1", 5));
  EXPECT_EQ(req.path(), "/api/stat.json");
  EXPECT_EQ(req.query(), "x=1");
  EXPECT_TRUE(req.peer().loopback);
}

// A header block laid out once answers exactly as the fields it was made of: the same
// fields in the same order, the framing and the connection rules the same.
TEST(ServerAnswer, HeaderBlockAnswersAsItsFields) {
  struct Case {
    const char* what;
    web::Headers fields;
    bool keepAlive;
    unsigned version;
  };
  const Case cases[] = {
      {"plain", {{"Server", "s"}, {"Access-Control-Allow-Origin", "*"}}, true, 11},
      {"none", {}, true, 11},
      {"framing and bad fields", {{"Content-Length", "9"}, {"X-Bad", "a\r\nInjected: 1"}, {"X", "y"}}, true, 11},
      {"closes", {{"Connection", "close"}, {"X", "y"}}, true, 11},
      {"connection kept", {{"Connection", "keep-alive"}}, true, 10},
      {"HTTP/1.0", {{"X", "y"}}, true, 10},
      {"closing request", {{"X", "y"}}, false, 11},
  };
  for (const auto& c : cases) {
    const web::HeaderBlock block(c.fields);
    // Both responses have no connection and differ solely in how the headers are passed, so a
    // difference in fields, byte count or keep-alive comes from the block.
    auto byFields = std::make_shared<web::Response>(nullptr, false, c.keepAlive, c.version);
    auto byBlock = std::make_shared<web::Response>(nullptr, false, c.keepAlive, c.version);
    ASSERT_TRUE(byFields->write(404, "Not found\n", c.fields));
    ASSERT_TRUE(byBlock->write(404, "Not found\n", block));
    EXPECT_EQ(byBlock->headers().fields(), byFields->headers().fields()) << c.what;
    EXPECT_EQ(byBlock->bytesWritten(), byFields->bytesWritten()) << c.what;
    EXPECT_EQ(byBlock->keepAlive(), byFields->keepAlive()) << c.what;

    auto parts = std::make_shared<web::Response>(nullptr, false, c.keepAlive, c.version);
    // Ten bytes, as many as "Not found\n", so the Content-Length is the same and the field lists
    // can be compared although the status differs.
    const std::string body = "0123456789";
    ASSERT_TRUE(parts->writeParts(200, block, {web::BodyPart::memory(body)}, nullptr));
    EXPECT_EQ(parts->headers().fields(), byFields->headers().fields()) << c.what;
    EXPECT_EQ(parts->body(), body) << c.what;
  }
}

// File stretches go out with sendfile next to memory pieces: the bytes on the wire are the
// same as the body read back, also when the answer is many times the socket buffer and the
// peer reads it late; HEAD sends none of them; a file shorter than promised closes the
// connection instead of sending a short answer as if it were whole.
TEST(ServerAnswer, FileStretchesGoOutWithMemoryPiecesInOrder) {
  ::testsupport::TempDir dir;
  const std::string path = dir.file("data");
  std::string content(6 * 1024 * 1024, '\0');
  // Fills the file with varying bytes, so that a stretch sent from a wrong offset or in a wrong
  // order does not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  std::ofstream(path, std::ios::binary) << content;
  // Owns the descriptor and closes it with the last reference. Passed as the keeper, it stays open
  // until the answer that reads from it is done.
  auto file = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), [](int* fd) {
    ::close(*fd);
    delete fd;
  });
  ASSERT_GE(*file, 0);

  web::Server server(loopbackOptions());
  server.route("GET", "/mixed", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->writeParts(200, {},
                    {web::BodyPart::memory("head-"), web::BodyPart::file(*file, 1000, 5 * 1024 * 1024),
                     web::BodyPart::memory("-mid-"), web::BodyPart::file(*file, 0, 10),
                     web::BodyPart::memory("-end")},
                    file);
  });
  // A handler for HEAD comes before a GET route standing in, so HEAD /mixed gets 4096 here and not
  // the length of the GET answer.
  server.onMethod("HEAD", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->writeParts(200, {}, {web::BodyPart::file(*file, 0, 4096)}, file);
  });
  server.route("GET", "/short", [&](const web::ResponsePtr& res, const web::RequestPtr&) {
    // Starts 10 bytes before the end but promises 100, so 90 bytes are missing once the headers
    // have been fixed.
    res->writeParts(200, {}, {web::BodyPart::file(*file, content.size() - 10, 100)}, file);
  });
  RunningServer run(server);
  const std::string expected =
      "head-" + content.substr(1000, 5 * 1024 * 1024) + "-mid-" + content.substr(0, 10) + "-end";

  RawPeer peer(run.port());
  // A small receive buffer, read late: the answer piles up in the socket and the server
  // writes its parts as room comes, in pieces.
  const int small = 32 * 1024;
  ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // HEAD stands between two large answers: a single body byte sent for it would shift the third
  // answer.
  peer.send(get("/mixed") + get("/mixed", "HEAD") + get("/mixed"));
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        // FIONREAD gives the bytes that have arrived but are unread. Waiting for 16 KiB of them
        // makes sure the server was writing while nobody read.
        int queued = 0;
        return ::ioctl(peer.fd(), FIONREAD, &queued) == 0 && queued >= small / 2;
      },
      10s))
      << "the answer never piled up in the peer's socket";
  auto first = peer.read();
  EXPECT_EQ(first.header("Content-Length"), std::to_string(expected.size()));
  // Compared as a plain condition, since EXPECT_EQ would print megabytes of binary data on a
  // failure.
  EXPECT_TRUE(first.body == expected);
  auto head = peer.read(/*headOnly=*/true);
  EXPECT_EQ(head.header("Content-Length"), "4096");
  EXPECT_TRUE(head.body.empty());
  auto again = peer.read();
  EXPECT_TRUE(again.body == expected);

  RawPeer shortPeer(run.port());
  shortPeer.send(get("/short"));
  EXPECT_TRUE(shortPeer.closedByServer());

  auto detached = web::Response::detached();
  // Without a socket the file stretch is read back into body(), so a handler test sees the same
  // bytes a peer would.
  detached->writeParts(200, {}, {web::BodyPart::memory("a"), web::BodyPart::file(*file, 5, 20)}, file);
  EXPECT_EQ(detached->body(), "a" + content.substr(5, 20));
  run.stop();
}
