#include "chunkvault/src/server/http_api.h"

#include <algorithm>
#include <list>
#include <stop_token>
#include <thread>
#include <vector>

#include "admin/admin_routes.h"
#include "common/concurrency/named_thread.h"
#include "common/concurrency/sync_queue.h"
#include "common/logger.h"
#include "chunkvault/src/config/storage_config.h"
#include "chunkvault/src/resource/manager.h"
#include "chunkvault/src/resource/resource.h"
#include "chunkvault/src/server/profiler.h"
#include "transport/api/list_answer.h"
#include "transport/api/storage_request.h"

namespace chunkvault::server {

namespace {

using ResourceManagerPtr = std::shared_ptr<resource::ResourceManager>;

constexpr char kNotJson[] = "Request body is not JSON\n";

// The request's profiler record between the two hooks of an admin route (both run on
// the handler's thread, one right after the other).
thread_local ProfileLogContextPtr adminContext;

// Reads the JSON body into a request record and logs every value that was set aside;
// answers 400 and gives nothing when the body does not parse.
template <typename Request>
std::optional<Request> parseBody(api::ReadResult<Request> (*read)(std::string_view), const web::ResponsePtr& res,
                                 const web::RequestPtr& req) {
  api::ReadResult<Request> result = read(req->body());
  for (const auto& note : result.notes) LOG_ERROR << note;
  if (!result) {
    LOG_ERROR << "Bad request body: " << result.error;
    res->write(400, kNotJson);
  }
  return std::move(result.value);
}

void printRequest(const api::MediaInfoRequest& r) {
  LOG_DEBUG << "MediaInfoRequest : " << "resource_id = " << r.resource_id << ", time = " << r.time;
}

void printRequest(const api::StorageRequest& r, const char* tag) {
  LOG_DEBUG << tag << " : " << "resource_id = " << r.resource_id << ", has_init = " << (r.has_init ? 1 : 0)
            << ", round_sequence = " << (r.round_sequence ? 1 : 0) << ", round_count = " << r.round_count
            << ", track_id = " << r.track_id << ", time = " << r.time << ", duration = " << r.duration;
}

void listRoute(const ResourceManagerPtr& resources, const web::ResponsePtr& res, const web::RequestPtr& req) {
  auto context = createProfilerContext(res, req);
  res->write(200, resources->listAnswer());
  context->addCheckpoint();
}

void notFound(const web::ResponsePtr& res, const std::string& body) {
  LOG_WARN << body;
  res->write(404, body);
}

void mediaInfoRoute(const ResourceManagerPtr& resources, const web::ResponsePtr& res, const web::RequestPtr& req) {
  auto context = createProfilerContext(res, req);
  LOG_DEBUG << req->body();
  auto request = parseBody(&api::readMediaInfoRequest, res, req);
  if (!request) return;
  printRequest(*request);
  auto resource = resources->find(request->resource_id);
  if (!resource) return notFound(res, "Can't find resource with resource id = " + request->resource_id + "\n");
  context->addCheckpoint();
  std::string json = resource->getMediaInfo(request->time);
  LOG_DEBUG << json;
  res->write(200, std::move(json));
  context->addCheckpoint();
}

// The threads that answer the time lookups needing an item's index from disk, so the I/O
// threads never wait for a disk read. One per core: such reads are rare (the first use of
// an item after a start or after the cleaner unloaded it) and short.
class IndexLoads {
 public:
  IndexLoads() {
    const unsigned count = std::max(2u, concurrency::usableCores());
    for (unsigned i = 0; i < count; ++i) {
      threads_.push_back(concurrency::startNamedThread("cv_index_load", [this](std::stop_token stop) {
        std::function<void()> work;
        while (queue_.pop(work, stop)) {
          work();
          work = nullptr;
        }
      }));
    }
  }
  ~IndexLoads() {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();  // joins; work still queued is dropped (its responses close their connections)
    queue_.clear();
  }
  void post(std::function<void()> work) { queue_.push(std::move(work)); }

 private:
  concurrency::SyncQueue<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
};

void answerTime(resource::StorageResource& resource, const api::StorageRequest& request,
                const web::ResponsePtr& res, const ProfileLogContextPtr& context) {
  auto checkpoint = [context] { context->addCheckpoint(); };
  auto text = std::make_shared<resource::TimeAnswerText>(
      request.track_ids.empty()
          ? resource::timeAnswerForTrack(resource, request.track_id, request.round_sequence, request.round_count,
                                         request.time, request.duration, checkpoint)
          : resource::timeAnswerForTracks(resource, request.track_ids, request.round_sequence, request.round_count,
                                          request.time, request.duration, checkpoint));
  // The blocks of the text go out as they are, held until sent.
  auto pieces = text->pieces();
  res->writePieces(200, {}, std::move(pieces), std::move(text));
  context->addCheckpoint();
}

// Runs on the I/O thread that read the request. A lookup that finds every index it needs in
// memory is answered right here; one that needs an index from disk stops before changing
// anything and is answered again on the index load threads.
void timeRoute(const ResourceManagerPtr& resources, const std::shared_ptr<IndexLoads>& loads,
               const web::ResponsePtr& res, const web::RequestPtr& req) {
  auto context = createProfilerContext(res, req);
  auto request = parseBody(&api::readStorageRequest, res, req);
  if (!request) return;
  printRequest(*request, "TimeRequest");
  LOG_TRACE << req->body();
  auto resource = resources->find(request->resource_id);
  context->addCheckpoint();
  if (!resource) return notFound(res, "Can't find resource with resource id = " + request->resource_id + "\n");
  try {
    resource::IndexLoadsRefused here;
    answerTime(*resource, *request, res, context);
    return;
  } catch (const resource::IndexOnDisk&) {
  }
  loads->post([resource, request = std::move(*request), res, context] {
    try {
      answerTime(*resource, request, res, context);
    } catch (const std::exception& e) {
      LOG_ERROR << "Time request for " << request.resource_id << " failed: " << e.what();
    }
  });
}

// What a "/data" answer is made of; held by the layer until the bytes are sent.
struct DataBody {
  std::vector<uint8_t> init;
  resource::DataList data;
};

void dataRoute(const ResourceManagerPtr& resources, const web::ResponsePtr& res, const web::RequestPtr& req) {
  auto context = createProfilerContext(res, req);
  auto request = parseBody(&api::readStorageRequest, res, req);
  if (!request) return;
  printRequest(*request, "DataRequest");
  auto body = std::make_shared<DataBody>();
  resource::StreamEntries found =
      resources->getEntriesForTime(request->resource_id, request->track_id, request->round_sequence,
                                   request->round_count, request->time, request->duration, &body->data);
  context->addCheckpoint();
  const std::string missing = "Can't find any data for resource with resource id = " + request->resource_id + "\n";
  if (!found.stream ||
      (found.entries.empty() && request->has_init && (request->round_sequence || request->duration != 0))) {
    return notFound(res, missing);
  }

  std::vector<web::BodyPart> parts;
  size_t total = 0;
  if (request->has_init) {
    body->init = found.stream->initData();
    // A one-byte init is the MPEG-TS marker, not data.
    if (body->init.size() >= 2) {
      parts.push_back(web::BodyPart::memory({reinterpret_cast<const char*>(body->init.data()), body->init.size()}));
      total = body->init.size();
    }
  }
  context->addCheckpoint();
  // The data list holds where the bytes of the entries are, in entry order: memory, or a
  // stretch of a data model file that goes out with sendfile. An entry whose bytes could
  // not be found is missing from it, and then nothing is sent.
  auto data = body->data.begin();
  for (const auto& entry : found.entries) {
    if (data == body->data.end() || data->size() != entry->dataSize) {
      LOG_ERROR << "No data loaded for entry: " << entry->syncTime;
      parts.clear();
      total = 0;
      break;
    }
    if (data->bytes) {
      parts.push_back(web::BodyPart::memory({reinterpret_cast<const char*>(data->bytes->data()), data->bytes->size()}));
    } else {
      parts.push_back(web::BodyPart::file(data->file.fd, data->file.offset, data->file.size));
    }
    total += data->size();
    ++data;
  }
  if (total == 0 || parts.empty()) return notFound(res, missing);
  res->writeParts(200, {}, std::move(parts), body);
  context->addCheckpoint();
}

template <typename Route>
web::Handler storageHandler(const ResourceManagerPtr& resources, Route route) {
  return [resources, route](const web::ResponsePtr& res, const web::RequestPtr& req) { route(resources, res, req); };
}

}  // namespace

void registerStorageRoutes(web::Server& server, std::shared_ptr<resource::ResourceManager> resources) {
  web::RouteOptions limit;
  limit.bodyLimit = kStorageBodyLimit;
  // The list is built from memory and never blocks: it is answered on the I/O thread.
  web::RouteOptions quick = limit;
  quick.onIoThread = true;
  server.routeRegex("GET", "^/list", storageHandler(resources, listRoute), quick);
  server.routeRegex("POST", "^/mediainfo", storageHandler(resources, mediaInfoRoute), limit);
  // A time lookup is answered on the I/O thread that read it, without a hop to the handler
  // pool and back, unless it needs an index from disk (see timeRoute).
  auto loads = std::make_shared<IndexLoads>();
  server.routeRegex("POST", "^/time",
                    [resources, loads](const web::ResponsePtr& res, const web::RequestPtr& req) {
                      timeRoute(resources, loads, res, req);
                    },
                    quick);
  server.routeRegex("POST", "^/data", storageHandler(resources, dataRoute), limit);
}

void registerRoutes(web::Server& server, const HttpApi& api) {
  admin::AdminRoutes routes;
  routes.authenticator = api.authenticator;
  routes.statistics = api.statistics;
  routes.configPath = api.configPath;
  routes.loader = [configPath = routes.configPath](const std::string& text, std::string& reason) {
    // Checked under the name of the file it replaces, so its lines name that file.
    config::StorageConfig candidate(configPath);
    const bool loaded = candidate.loadText(text);
    reason = candidate.failure();
    return loaded;
  };
  routes.onConfigInstalled = api.onConfigInstalled;
  routes.logPeer = true;
  routes.configBodyLimit = kConfigBodyLimit;
  routes.onRequest = [](const web::ResponsePtr& res, const web::RequestPtr& req) {
    adminContext = createProfilerContext(res, req);
  };
  routes.onAnswered = [](const web::ResponsePtr&) {
    if (adminContext) adminContext->addCheckpoint();
    adminContext.reset();
  };
  admin::registerAdminRoutes(server, routes);
  registerStorageRoutes(server, api.resources);
}

}  // namespace chunkvault::server
