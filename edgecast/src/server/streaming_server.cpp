#include "edgecast/src/server/streaming_server.h"

#include <array>
#include <exception>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include "admin/admin_routes.h"
#include "admin/basic_authenticator.h"
#include "common/concurrency/named_thread.h"
#include "common/logger.h"
#include "common/statistics/statistics.h"
#include "edgecast/src/config/config.h"
#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/server/access_log.h"
#include "edgecast/src/server/worker.h"
#include "edgecast/src/session/session_manager.h"

namespace edgecast::server {

const std::string versionString = std::string("Kelu Streaming ") + VEXA_VERSION;

namespace {

using http::request::ManifestRequest;

// A posted configuration may be larger than a player request body.
constexpr size_t kConfigBodyLimit = size_t{16} << 20;

// The access-log record of the admin request this thread is handling: the admin
// handlers run start to end on one thread.
struct AdminRequest {
  AccessLogContextPtr context;
  std::unique_ptr<ProcessTimeCounter> counter;
};
thread_local AdminRequest currentAdminRequest;

void finishAdminRequest(const web::ResponsePtr& response) {
  if (currentAdminRequest.context) currentAdminRequest.context->recordAnswer(*response);
  currentAdminRequest.counter.reset();
  currentAdminRequest.context.reset();
}

// An answer to a request that failed before the Worker answered it.
void answerFailure(const web::ResponsePtr& response, AccessLogContext& context, int status, const std::string& message) {
  LOG_DEBUG << "Server exception: " << message;
  response->write(status, message + "\n", standardHeaderBlock());
  context.recordAnswer(*response);
}

void answerNotSupported(const web::ResponsePtr& response, const web::Request& request) {
  auto context = createAccessLogContext(response, request);
  ProcessTimeCounter counter(context);
  response->write(405, "Method not supported\n", standardHeaderBlock());
  context->recordAnswer(*response);
}

int statusOf(RequestProcessResult result) {
  switch (result) {
    case Processed:
    case ProcessedShared:
    case Cached: return 200;
    case NotFound: return 404;
    case BadRequest: return 400;
    case InternalError: return 500;
    case StorageError: return 503;
  }
  return 500;
}

void addKindHeaders(web::Headers& headers, int32_t kind, bool sessionControl) {
  switch (kind) {
    case ManifestRequest::HlsPlaylist:
    case ManifestRequest::HlsFmp4Playlist:
    case ManifestRequest::DashManifest:
      headers.set("Content-Type", kind == ManifestRequest::DashManifest ? "application/dash+xml"
                                                                        : "application/vnd.apple.mpegurl");
      headers.set("Cache-Control", "no-cache");
      if (sessionControl) headers.set("X-Vexa-Client-Session-Control", "enabled");
      break;
    case ManifestRequest::TsSegment: headers.set("Content-Type", "video/mp2t"); break;
    case ManifestRequest::Mp4Segment:
    case ManifestRequest::Mp4InitSegment:
    case ManifestRequest::PreviewMp4: headers.set("Content-Type", "video/mp4"); break;
    case ManifestRequest::PreviewJpeg: headers.set("Content-Type", "image/jpeg"); break;
    case ManifestRequest::WebVttSegment: headers.set("Content-Type", "text/vtt"); break;
    default: break;
  }
}

// The standard headers with those of a kind of answer, made once per kind and session
// control setting: as fields (to add a range's to) and laid out as a block.
struct KindHeaders {
  web::Headers fields;
  web::HeaderBlock block;
};

const KindHeaders& answerHeaders(int32_t kind, bool sessionControl) {
  static const auto table = [] {
    std::vector<std::array<KindHeaders, 2>> headers;
    headers.reserve(ManifestRequest::Unknown + 1);
    auto make = [](int32_t k, bool control) {
      web::Headers fields = standardHeaders();
      addKindHeaders(fields, k, control);
      web::HeaderBlock block(fields);
      return KindHeaders{std::move(fields), std::move(block)};
    };
    for (int32_t k = 0; k <= ManifestRequest::Unknown; ++k) headers.push_back({make(k, false), make(k, true)});
    return headers;
  }();
  if (kind < 0 || kind > ManifestRequest::Unknown) return table[ManifestRequest::Unknown][0];
  return table[kind][sessionControl ? 1 : 0];
}

// The result callback handed to the Worker. Members are destroyed in reverse order, so
// the counter's last mark is in the record before the response can be released and its
// line written.
struct ResultWriter {
  web::ResponsePtr response;
  AccessLogContextPtr context;
  std::shared_ptr<ProcessTimeCounter> counter;
  int32_t kind = ManifestRequest::Unknown;
  ByteRange range;
  bool sessionControl = false;

  void operator()(RequestProcessResult result, std::stringstream& stream) const {
    // The body leaves the stream without a copy.
    auto body = std::make_shared<std::string>(std::move(stream).str());
    const std::string_view bytes(*body);
    write(result, bytes, std::move(body));
  }

  // A body kept elsewhere (a built segment): written as a view of its bytes, which the
  // layer keeps alive until they are sent.
  void operator()(RequestProcessResult result, const SharedBody& shared) const {
    write(result, shared.bytes, shared.keeper, shared.fd);
  }

 private:
  // With a file (`fd`, the same bytes from offset 0) the body goes out by sendfile.
  void write(RequestProcessResult result, std::string_view bytes, std::shared_ptr<const void> keeper,
             int fd = -1) const {
    const int status = statusOf(result);
    if (status != 200) {
      std::string body(bytes);
      if (body.empty()) {
        body = status == 404 ? "Can't find manifest/segment" : "Failed to process manifest/segment";
      }
      LOG_DEBUG << "Server exception: " << body;
      response->write(status, std::move(body), standardHeaderBlock());
      context->recordAnswer(*response);
      return;
    }
    context->cacheState = result;
    const KindHeaders& kindHeaders = answerHeaders(kind, sessionControl);
    const uint64_t size = bytes.size();
    const RangeAnswer answer = resolveRange(range, size);
    auto body = [&](uint64_t first, uint64_t length) {
      if (fd >= 0) return std::vector<web::BodyPart>{web::BodyPart::file(fd, first, length)};
      return std::vector<web::BodyPart>{web::BodyPart::memory(bytes.substr(first, length))};
    };
    switch (answer.kind) {
      case RangeAnswer::Whole:
        response->writeParts(200, kindHeaders.block, body(0, size), std::move(keeper));
        break;
      case RangeAnswer::Unsatisfiable: {
        web::Headers headers = kindHeaders.fields;
        headers.set("Content-Range", "bytes */" + std::to_string(size));
        response->write(416, {}, headers);
        break;
      }
      case RangeAnswer::Part: {
        web::Headers headers = kindHeaders.fields;
        headers.set("Content-Range", "bytes " + std::to_string(answer.first) + "-" + std::to_string(answer.last) +
                                         "/" + std::to_string(size));
        response->writeParts(206, headers, body(answer.first, answer.last - answer.first + 1), std::move(keeper));
        break;
      }
    }
    context->recordAnswer(*response);
  }
};

}  // namespace

ByteRange parseRange(const std::string* value) {
  ByteRange range;
  if (value == nullptr || value->size() < 7 || value->compare(0, 6, "bytes=") != 0) return range;
  const std::string spec = value->substr(6);
  // Several ranges: the server may ignore the header (RFC 9110 14.2) and send the whole
  // body with 200, which every client takes; one part of the set answered as if it were
  // all would be a 206 that is not what was asked.
  if (spec.find(',') != std::string::npos) return range;
  std::vector<std::string> parts;
  boost::algorithm::split(parts, spec, boost::algorithm::is_any_of("-"), boost::algorithm::token_compress_on);
  if (parts.empty()) return range;
  try {
    range.first = boost::lexical_cast<int64_t>(parts[0]);
    if (parts.size() >= 2 && !parts[1].empty()) range.last = boost::lexical_cast<int64_t>(parts[1]);
  } catch (const boost::bad_lexical_cast&) {
    LOG_ERROR << "Bad range: " << spec;
    range.last = -1;
  }
  return range;
}

RangeAnswer resolveRange(const ByteRange& range, uint64_t size) {
  RangeAnswer answer;
  if (range.first < 0) return answer;
  // A last byte before the first makes the range invalid; it is ignored.
  if (range.last >= 0 && range.last < range.first) return answer;
  const auto first = static_cast<uint64_t>(range.first);
  if (first >= size) {
    answer.kind = RangeAnswer::Unsatisfiable;
    return answer;
  }
  answer.kind = RangeAnswer::Part;
  answer.first = first;
  answer.last = (range.last >= 0 && static_cast<uint64_t>(range.last) < size) ? static_cast<uint64_t>(range.last)
                                                                              : size - 1;
  return answer;
}

const web::Headers& standardHeaders() {
  static const web::Headers headers{
      {"Server", versionString},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, OPTIONS"},
      {"Access-Control-Expose-Headers", "Server, range, X-Run-Time, Content-Length, Location"},
      {"Access-Control-Allow-Headers", kAllowedRequestHeaders},
  };
  return headers;
}

const web::HeaderBlock& standardHeaderBlock() {
  static const web::HeaderBlock block(standardHeaders());
  return block;
}

StreamingServer::StreamingServer(uint16_t port, unsigned threads, std::string configPath,
                                 std::shared_ptr<Worker> worker, std::shared_ptr<statistics::Statistics> statistics,
                                 std::shared_ptr<admin::BasicAuthenticator> authenticator,
                                 std::function<void()> reloadCallback, std::function<void()> fatalErrorCallback,
                                 size_t maxConnections, std::chrono::milliseconds keepAliveTimeout)
    : configPath(std::move(configPath)),
      worker(std::move(worker)),
      statistics(std::move(statistics)),
      authenticator(std::move(authenticator)),
      reloadCallback(std::move(reloadCallback)),
      fatalErrorCallback(std::move(fatalErrorCallback)) {
  web::ServerOptions options;
  options.port = port;
  options.threads = threads;
  options.maxConnections = maxConnections;
  options.keepAliveTimeout = keepAliveTimeout;
  server = std::make_unique<web::Server>(options);
  registerHandlers();
  try {
    server->listen();
  } catch (const std::exception& e) {
    LOG_ERROR << "Web server failed: " << e.what();
    if (this->fatalErrorCallback) this->fatalErrorCallback();
    return;
  }
  boundPort = server->port();
  thread = std::thread([this] { run(); });
}

StreamingServer::~StreamingServer() { stop(); }

void StreamingServer::stop() {
  server->stop();
  if (thread.joinable()) thread.join();
}

void StreamingServer::run() {
  concurrency::nameThisThread("http_srv");
  try {
    server->start();
  } catch (const std::exception& e) {
    LOG_ERROR << "Web server failed: " << e.what();
    if (fatalErrorCallback) fatalErrorCallback();
  }
}

void StreamingServer::registerHandlers() {
  admin::AdminRoutes routes;
  routes.authenticator = authenticator;
  routes.statistics = [stats = statistics](const std::function<void(bool, std::stringstream&)>& reply) {
    stats->getStatistics(reply);
  };
  routes.configPath = configPath;
  routes.loader = [configPath = routes.configPath](const std::string& text, std::string& reason) {
    // Checked under the name of the file it replaces, so its lines name that file.
    config::Config candidate(configPath);
    const bool loaded = candidate.loadText(text);
    reason = candidate.failure();
    return loaded;
  };
  routes.onConfigInstalled = reloadCallback;
  routes.logPeer = false;
  routes.configBodyLimit = kConfigBodyLimit;
  routes.answerHeaders = standardHeaders();
  routes.servePing = false;
  routes.headAsGet = true;
  routes.onRequest = [](const web::ResponsePtr& response, const web::RequestPtr& request) {
    currentAdminRequest.context = createAccessLogContext(response, *request);
    currentAdminRequest.counter = std::make_unique<ProcessTimeCounter>(currentAdminRequest.context);
  };
  routes.onAnswered = finishAdminRequest;
  routes.onRefused = finishAdminRequest;
  admin::registerAdminRoutes(*server, routes);

  auto bind = [this](void (StreamingServer::*handler)(const web::ResponsePtr&, const web::RequestPtr&)) {
    return [this, handler](const web::ResponsePtr& response, const web::RequestPtr& request) {
      (this->*handler)(response, request);
    };
  };
  // These handlers never block: the Worker answers at once or from its pool, so they run
  // on the I/O thread of their connection.
  web::RouteOptions quick;
  quick.onIoThread = true;
  server->onMethod("GET", bind(&StreamingServer::defaultGetResource), quick);
  server->onMethod("HEAD", bind(&StreamingServer::defaultHeadResource), quick);
  server->onMethod("POST", bind(&StreamingServer::defaultPostResource), quick);
  server->onMethod("OPTIONS", bind(&StreamingServer::defaultOptionsResource), quick);
  server->setFallback(bind(&StreamingServer::unsupportedMethodResource), quick);
}

void StreamingServer::defaultGetResource(const web::ResponsePtr& response, const web::RequestPtr& request) {
  const ByteRange range = parseRange(request->header("Range"));
  // Exact names; of several equal names the first wins. Only the headers the request
  // parser reads are copied.
  ManifestRequest::Headers headers;
  for (const auto& [name, value] : request->headers()) {
    for (std::string_view wanted : ManifestRequest::kHeaderNames) {
      if (name == wanted) headers.emplace(name, value);
    }
  }
  auto context = createAccessLogContext(response, *request);
  auto counter = std::make_shared<ProcessTimeCounter>(context);

  std::optional<ManifestRequest> parsed;
  try {
    parsed.emplace(request->path(), request->query(), headers);
  } catch (const std::exception& e) {
    answerFailure(response, *context, 404, e.what());
    return;
  }
  // Session ids are keys the server keeps for a while: one a player names ("uuid", the
  // "X-Playback-Session-Id" header) may not be long, and one made from other text (a token,
  // the client with its User-Agent) is kept short.
  using session::SessionManager;
  const bool named = parsed->sessionId.empty() ? !context->session.empty() : parsed->params.count("uuid") != 0;
  if (parsed->sessionId.empty()) {
    parsed->sessionId = !context->session.empty() ? context->session : context->client + "/" + context->userAgent;
  }
  if (!named) {
    parsed->sessionId = SessionManager::shortKey(parsed->sessionId);
  } else if (parsed->sessionId.size() > SessionManager::kMaxSessionIdSize) {
    context->session.clear();
    answerFailure(response, *context, 400, "Session id too long");
    return;
  }
  context->session = parsed->sessionId;
  // What a playlist copies into its lines is bounded: the token, and the query of playlists.
  if (parsed->token.size() > ManifestRequest::kMaxTokenSize) {
    answerFailure(response, *context, 400, "Token too long");
    return;
  }
  if (parsed->copiesQuery() && parsed->rawQuery.size() > ManifestRequest::kMaxCopiedQuerySize) {
    answerFailure(response, *context, 400, "Query too long");
    return;
  }

  try {
    ResultWriter writer{response, context, counter, parsed->kind, range, clientSessionControl.load()};
    worker->process(std::move(*parsed), ResultCallback(std::move(writer)), [context] { context->markTime(); });
  } catch (const std::exception& e) {
    answerFailure(response, *context, 500, e.what());
  }
}

void StreamingServer::defaultHeadResource(const web::ResponsePtr& response, const web::RequestPtr& request) {
  response->setHeadOnly(true);
  defaultGetResource(response, request);
}

void StreamingServer::defaultPostResource(const web::ResponsePtr& response, const web::RequestPtr& request) {
  // "/api/config.json" is an admin route; nothing else takes a POST.
  answerNotSupported(response, *request);
}

void StreamingServer::defaultOptionsResource(const web::ResponsePtr& response, const web::RequestPtr& request) {
  auto context = createAccessLogContext(response, *request);
  ProcessTimeCounter counter(context);
  response->write(200, {}, standardHeaderBlock());
  context->recordAnswer(*response);
}

void StreamingServer::unsupportedMethodResource(const web::ResponsePtr& response, const web::RequestPtr& request) {
  answerNotSupported(response, *request);
}

}  // namespace edgecast::server
