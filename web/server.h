#pragma once
// HTTP/1.1 server on Boost.Asio/Beast (the Beast parts stay in server.cpp).
//
//   web::Server server({.port = 8080, .threads = 4});
//   server.route("GET", "/api/stat.json", [](const web::ResponsePtr& res, const web::RequestPtr& req) {
//     res->write(200, "{}", {{"Content-Type", "application/json"}});
//   });
//   server.onMethod("GET", handler);          // any path
//   server.setFallback(handler);              // anything not matched above
//   server.start();                           // blocks until stop() from another thread
//
// Lookup for a request: the routes of its method in registration order (exact path or
// a regular expression matched against the whole path, query excluded), then the
// handler of its method, then the fallback; without a fallback the answer is 404.
// A HEAD request that no HEAD route or handler takes goes to the GET route or handler
// of its path and is answered like GET without the body.
//
// Time-outs: a new connection that sends nothing is closed after idleTimeout, a kept-alive
// one waiting for its next request after keepAliveTimeout; once the first byte of a
// request has come, its whole head must arrive within requestTimeout (slow senders are
// closed). A body must keep coming: each read within bodyReadTimeout, and the whole body
// within bodyTimeout plus one second for every bodyMinRate bytes that came (a body that
// trickles in is closed, one that flows is never cut). An answer has contentTimeout.
//
// A route may look at a request's head before its body is read (RouteOptions::admit): a
// refusal (401 for missing credentials) goes out without waiting for the body, which is
// never read, and the connection closes after it.
//
// At most maxConnections connections are open at once. When a connection comes in at the
// limit, the connection that has waited the longest for its peer (kept alive between
// requests, or in the middle of a request head or body, timed from the last bytes that
// came) is closed to make room; when every connection waits for a handler or takes an
// answer, the new one is closed at once. Both are logged at most once per 10 s, with
// their counts. So idle or slow clients can never lock out new ones, nor take every
// descriptor of the process.
//
// Threads: connections are spread over `ioThreads` I/O threads ("http_srv_io"), each
// running its own event loop, so connections never contend for one loop. Handlers may
// block (disk reads): they run on a separate pool of `threads` threads ("http_srv_work"),
// never on an I/O thread, unless their route says they never block
// (RouteOptions::onIoThread). The thread that calls start() only waits for stop().
// A handler may keep the response and answer it later from any thread; the connection
// reads its next request only after the answer went out. An answer written on the I/O
// thread of its connection goes out at once; one written on any other thread is handed
// to that I/O thread. Answers go out with writes as
// large as the socket takes; file stretches of a body (BodyPart::file) with sendfile.
// An exception out of a handler is logged and closes that connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/request.h"
#include "web/response.h"

namespace web {

using Handler = std::function<void(const ResponsePtr& response, const RequestPtr& request)>;

struct ServerOptions {
  std::uint16_t port = 0;        // 0 picks a free port (see Server::port())
  std::string address = "::";    // "::" listens on IPv6 and IPv4 (IPV6_V6ONLY off)
  unsigned threads = 1;          // handler threads
  unsigned ioThreads = 0;        // I/O threads; 0: one per core, at most `threads`
  std::size_t maxConnections = 0;                // open connections at once (0: no limit)
  std::size_t headerLimit = 64 * 1024;           // over it: 431
  std::size_t bodyLimit = 1024 * 1024;           // default per route; over it: 413
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(5);        // a new connection sends nothing
  std::chrono::milliseconds keepAliveTimeout = std::chrono::seconds(75);  // kept alive, between requests
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(5);     // request head, from its first byte
  std::chrono::milliseconds bodyReadTimeout = std::chrono::seconds(10);   // each read of a request body
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(20);       // the whole body, plus ...
  std::size_t bodyMinRate = 500;                                          // ... 1 s per this many bytes
  std::chrono::milliseconds contentTimeout = std::chrono::seconds(300);   // an answer
};

struct RouteOptions {
  std::size_t bodyLimit = 0;  // 0: ServerOptions::bodyLimit
  // The handler never blocks and is quick (it hands slow work elsewhere): it runs on the
  // I/O thread that read the request, and an answer it writes before returning goes out
  // from there at once, without a hop to the handler pool and back.
  bool onIoThread = false;
  // Asked on the I/O thread for each request (quick, never blocking): true runs the
  // handler there as with onIoThread, false on the handler pool.
  std::function<bool(const Request&)> onIoThreadWhen = nullptr;
  // Asked on the I/O thread once the head of a request has come, before its body is read,
  // with the request without body (quick, never blocking): true reads the body and runs
  // the handler as usual; false means it has written the answer (a refusal), which goes
  // out at once, and the connection closes after it without reading the body.
  std::function<bool(const ResponsePtr&, const RequestPtr&)> admit = nullptr;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // stops and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registration happens before start().
  // A route whose path equals `path` exactly (case-sensitive, query not included).
  void route(std::string method, std::string path, Handler handler, RouteOptions options = {});
  // A route whose whole path matches the ECMAScript regular expression `pattern`.
  void routeRegex(std::string method, const std::string& pattern, Handler handler,
                  RouteOptions options = {});
  // The handler of a method for every path no route took.
  void onMethod(std::string method, Handler handler, RouteOptions options = {});
  // The handler for any request nothing else took.
  void setFallback(Handler handler, RouteOptions options = {});

  // Opens the listening socket now (start() does it otherwise); throws
  // std::runtime_error naming the address and the reason when that fails.
  void listen();
  // The bound port (after listen() or start() bound it), else the configured one.
  std::uint16_t port() const;

  // Listens (unless already done), runs the I/O and handler threads and blocks until
  // stop() has ended them. Throws when binding fails.
  void start();
  // Closes the listener and every connection, makes start() return and joins its
  // threads. Responses still held elsewhere stay valid; their writes do nothing and
  // their release hooks still run. Safe from any thread, also before start().
  void stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
