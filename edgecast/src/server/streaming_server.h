#pragma once
// The HTTP/1.1 front of edgecast: every request comes in here.
//
//   GET, HEAD  "/api/stat.json", "/api/config.json": the shared admin routes (Basic
//              authentication; with an empty admin password loopback peers only)
//   GET, HEAD  any other path: a player request, parsed by http::request::ManifestRequest
//              (404 with the parser's text when it does not parse) and handed to
//              Worker::process; its result becomes the answer (byte ranges honoured)
//   POST       "/api/config.json": replace the configuration; anything else 405
//   OPTIONS    200 with the standard headers, any path
//   others     405 "Method not supported"
// Every answer carries the standard headers (Server, CORS); every request that reaches
// a handler leaves one access-log line when its response is released.
//
//   StreamingServer server(port, 50, configPath, worker, statistics, authenticator,
//                          [] { reloadRequested = 1; }, [] { stopRequested = 1; });
//   ...
//   server.stop();

#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "web/headers.h"
#include "web/server.h"

namespace admin {
class BasicAuthenticator;
}  // namespace admin

namespace statistics {
class Statistics;
}  // namespace statistics

namespace edgecast::server {

class Worker;

// "Kelu Streaming 1.3.10": the "Server" header of every answer.
extern const std::string versionString;

// A "Range" header value of the "bytes=" form; -1 = none.
struct ByteRange {
  int64_t first = -1;
  int64_t last = -1;  // -1: to the end
};
// Parses the value of a "Range" header (nullptr: none). A value that is not of the
// "bytes=" form, or one that asks for several ranges, gives no range (the whole body); a
// part that does not convert is logged ("Bad range: ") and dropped.
ByteRange parseRange(const std::string* value);

// What a range makes of a body of `size` bytes.
struct RangeAnswer {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};
// No range, or one whose last byte is before its first: the whole body. A first byte at
// or past the end: unsatisfiable. Otherwise the part, its end cut to the body.
RangeAnswer resolveRange(const ByteRange& range, uint64_t size);

// The request headers a browser player may send across origins: every header edgecast
// reads (the range, the session, DRM and date hints of the player URLs, the client address,
// the admin credentials) besides those older players send.
inline constexpr const char* kAllowedRequestHeaders =
    "x-dralo-session, x-no-redirect, origin, authorization, x-real-ip, accept, range, x-playback-session-id, "
    "x-vexa-drm-session, x-vexa-last-datetime, user-agent, host";

// Server, Access-Control-Allow-Origin, -Methods, -Expose-Headers and -Allow-Headers.
const web::Headers& standardHeaders();
// The same fields laid out once, for the answers that send them.
const web::HeaderBlock& standardHeaderBlock();

class StreamingServer {
 public:
  // Binds the port at once and starts the thread "http_srv" that serves. When binding
  // fails, logs "Web server failed: " with the reason and calls fatalErrorCallback.
  StreamingServer(uint16_t port, unsigned threads, std::string configPath, std::shared_ptr<Worker> worker,
                  std::shared_ptr<statistics::Statistics> statistics,
                  std::shared_ptr<admin::BasicAuthenticator> authenticator,
                  std::function<void()> reloadCallback, std::function<void()> fatalErrorCallback,
                  size_t maxConnections = 0,  // open HTTP connections at once; 0: no limit
                  // how long a kept-alive connection may wait for its next request
                  std::chrono::milliseconds keepAliveTimeout = std::chrono::seconds(75));
  ~StreamingServer();
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;

  // Stops serving and joins the server thread. Answers written later by pool threads go
  // nowhere; their access-log lines are still written.
  void stop();
  // The bound port (0 when binding failed).
  uint16_t port() const { return boundPort; }

  // "client_session_control": playlists and manifests carry
  // "X-Vexa-Client-Session-Control: enabled". Written by main at start and on reload.
  std::atomic<bool> clientSessionControl{false};

 private:
  void registerHandlers();
  void run();
  void defaultGetResource(const web::ResponsePtr& response, const web::RequestPtr& request);
  void defaultHeadResource(const web::ResponsePtr& response, const web::RequestPtr& request);
  void defaultPostResource(const web::ResponsePtr& response, const web::RequestPtr& request);
  void defaultOptionsResource(const web::ResponsePtr& response, const web::RequestPtr& request);
  void unsupportedMethodResource(const web::ResponsePtr& response, const web::RequestPtr& request);

  std::string configPath;
  std::shared_ptr<Worker> worker;
  std::shared_ptr<statistics::Statistics> statistics;
  std::shared_ptr<admin::BasicAuthenticator> authenticator;
  std::function<void()> reloadCallback;
  std::function<void()> fatalErrorCallback;
  uint16_t boundPort = 0;
  std::unique_ptr<web::Server> server;
  std::thread thread;  // declared last: joined before the members above go
};

}  // namespace edgecast::server
