#include "chunkvault/src/server/http_api.h"

#include <list>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "admin/admin_routes.h"
#include "chunkvault/src/api/storage_request.h"
#include "common/logger.h"
#include "chunkvault/src/config/storage_config.h"
#include "chunkvault/src/resource/manager.h"
#include "chunkvault/src/resource/resource.h"
#include "chunkvault/src/server/profiler.h"

namespace chunkvault::server {

namespace {

using ResourceManagerPtr = std::shared_ptr<resource::ResourceManager>;

constexpr char kNotJson[] = "Request body is not JSON\n";

// The request's profiler record between the two hooks of an admin route (both run on
// the handler's thread, one right after the other).
thread_local ProfileLogContextPtr adminContext;

// Reads the JSON body into a request record; answers 400 and gives nullptr when it
// does not parse.
template <typename Request>
std::unique_ptr<Request> parseBody(const web::ResponsePtr& res, const web::RequestPtr& req) {
  try {
    return std::make_unique<Request>(req->body());
  } catch (const std::exception& e) {
    LOG_ERROR << "Bad request body: " << e.what();
    res->write(400, kNotJson);
    return nullptr;
  }
}

void listRoute(const ResourceManagerPtr& resources, const web::ResponsePtr& res, const web::RequestPtr& req) {
  auto context = createProfilerContext(res, req);
  boost::property_tree::ptree list;
  for (const auto& [rid, resource] : resources->list()) {
    if (!resource || resource->blocked() || rid == "default" || resource->itemCount() == 0) continue;
    list.push_back({"", boost::property_tree::ptree(rid)});
  }
  boost::property_tree::ptree document;
  document.add_child("resources", list);
  std::ostringstream out;
  boost::property_tree::write_json(out, document, true);
  res->write(200, out.str());
  context->addCheckpoint();
}

void notFound(const web::ResponsePtr& res, const std::string& body) {
  LOG_WARN << body;
  res->write(404, body);
}

void mediaInfoRoute(const ResourceManagerPtr& resources, const web::ResponsePtr& res, const web::RequestPtr& req) {
  auto context = createProfilerContext(res, req);
  auto request = parseBody<api::MediaInfoRequest>(res, req);
  if (!request) return;
  request->print();
  auto resource = resources->find(request->resource_id);
  if (!resource) return notFound(res, "Can't find resource with resource id = " + request->resource_id + "\n");
  context->addCheckpoint();
  std::string json = resource->getMediaInfo(request->time);
  LOG_DEBUG << json;
  res->write(200, std::move(json));
  context->addCheckpoint();
}

void timeRoute(const ResourceManagerPtr& resources, const web::ResponsePtr& res, const web::RequestPtr& req) {
  auto context = createProfilerContext(res, req);
  auto request = parseBody<api::StorageRequest>(res, req);
  if (!request) return;
  request->print("TimeRequest");
  LOG_TRACE << req->body();
  auto resource = resources->find(request->resource_id);
  context->addCheckpoint();
  if (!resource) return notFound(res, "Can't find resource with resource id = " + request->resource_id + "\n");
  auto checkpoint = [context] { context->addCheckpoint(); };
  std::string json =
      request->track_ids.empty()
          ? resource::timeResponseForTrack(*resource, request->track_id, request->round_sequence,
                                           request->round_count, request->time, request->duration, checkpoint)
          : resource::timeResponseForTracks(*resource, request->track_ids, request->round_sequence,
                                            request->round_count, request->time, request->duration, checkpoint);
  res->write(200, std::move(json));
  context->addCheckpoint();
}

// What a "/data" answer is made of; held by the layer until the bytes are sent.
struct DataBody {
  std::vector<uint8_t> init;
  resource::DataList data;
};

void dataRoute(const ResourceManagerPtr& resources, const web::ResponsePtr& res, const web::RequestPtr& req) {
  auto context = createProfilerContext(res, req);
  auto request = parseBody<api::StorageRequest>(res, req);
  if (!request) return;
  request->print("DataRequest");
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

  std::vector<std::string_view> pieces;
  size_t total = 0;
  if (request->has_init) {
    body->init = found.stream->initData();
    // A one-byte init is the MPEG-TS marker, not data.
    if (body->init.size() >= 2) {
      pieces.emplace_back(reinterpret_cast<const char*>(body->init.data()), body->init.size());
      total = body->init.size();
    }
  }
  context->addCheckpoint();
  // The data list holds the bytes of the entries in entry order; an entry whose bytes
  // could not be loaded is missing from it, and then nothing is sent.
  auto data = body->data.begin();
  for (const auto& entry : found.entries) {
    if (data == body->data.end() || !*data || (*data)->size() != entry->dataSize) {
      LOG_ERROR << "No data loaded for entry: " << entry->syncTime;
      pieces.clear();
      total = 0;
      break;
    }
    pieces.emplace_back(reinterpret_cast<const char*>((*data)->data()), (*data)->size());
    total += (*data)->size();
    ++data;
  }
  if (total == 0 || pieces.empty()) return notFound(res, missing);
  res->writePieces(200, {}, std::move(pieces), body);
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
  server.routeRegex("GET", "^/list", storageHandler(resources, listRoute), limit);
  server.routeRegex("POST", "^/mediainfo", storageHandler(resources, mediaInfoRoute), limit);
  server.routeRegex("POST", "^/time", storageHandler(resources, timeRoute), limit);
  server.routeRegex("POST", "^/data", storageHandler(resources, dataRoute), limit);
}

void registerRoutes(web::Server& server, const HttpApi& api) {
  admin::AdminRoutes routes;
  routes.authenticator = api.authenticator;
  routes.statistics = api.statistics;
  routes.configPath = api.configPath;
  routes.loader = [](const std::string& path) {
    config::StorageConfig candidate(path);
    return candidate.load();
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
