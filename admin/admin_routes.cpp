#include "admin/admin_routes.h"

#include "common/logger.h"

namespace admin {

namespace {

void answer(const web::ResponsePtr& response, const Reply& reply) {
  web::Headers headers;
  for (const auto& [name, value] : reply.headers) headers.set(name, value);
  response->write(reply.status, reply.body, headers);
}

}  // namespace

bool checkAuthorization(bool adminRoute, const BasicAuthenticator& authenticator,
                        const web::ResponsePtr& response, const web::RequestPtr& request,
                        bool logPeer) {
  const std::string* value = request->header("Authorization");
  auto result = checkAuthorization(adminRoute, authenticator,
                                                   value ? *value : std::string(),
                                                   request->peer().rawAddress, logPeer);
  if (!result.allowed) {
    response->write(401, kUnauthorizedBody,
                    {{"WWW-Authenticate", result.wwwAuthenticate}});
  }
  return result.allowed;
}

void registerAdminRoutes(web::Server& server, const AdminRoutes& routes) {
  auto shared = std::make_shared<AdminRoutes>(routes);
  auto file = std::make_shared<ConfigFile>(routes.configPath, routes.loader);

  auto begin = [shared](const web::ResponsePtr& res, const web::RequestPtr& req) {
    if (shared->onRequest) shared->onRequest(res, req);
  };
  auto answered = [shared](const web::ResponsePtr& res) {
    if (shared->onAnswered) shared->onAnswered(res);
  };

  server.routeRegex("GET", "^/api/stat.json$", [=](const web::ResponsePtr& res, const web::RequestPtr& req) {
    begin(res, req);
    if (!checkAuthorization(false, *shared->authenticator, res, req, shared->logPeer)) return;
    shared->statistics([&](bool ok, std::stringstream& document) {
      if (ok) {
        res->write(200, document.str(), {{"Content-Type", "application/json"}});
      } else {
        res->write(400, document.str());
      }
    });
    answered(res);
  });

  server.routeRegex("GET", "^/api/config.json$", [=](const web::ResponsePtr& res, const web::RequestPtr& req) {
    begin(res, req);
    if (!checkAuthorization(true, *shared->authenticator, res, req, shared->logPeer)) return;
    answer(res, file->get());
    answered(res);
  });

  server.routeRegex("POST", "^/api/config.json$", [=](const web::ResponsePtr& res, const web::RequestPtr& req) {
    begin(res, req);
    if (!checkAuthorization(true, *shared->authenticator, res, req, shared->logPeer)) return;
    answer(res, file->post(req->body(), req->peer().rawAddress, shared->onConfigInstalled));
    answered(res);
  }, web::RouteOptions{routes.configBodyLimit});

  server.routeRegex("GET", "^/ping", [=](const web::ResponsePtr& res, const web::RequestPtr& req) {
    begin(res, req);
    LOG_DEBUG << "ping...";
    res->write(200, "pong");
    answered(res);
  });
}

}  // namespace admin
