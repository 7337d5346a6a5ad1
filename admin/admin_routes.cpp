/*
 * Connects the four HTTP routes to the credential test, the configuration file and the service's
 * hooks. Registration copies the settings once into shared storage that the handlers capture, so
 * the caller's struct may go away afterwards. A handler runs the request hook, tests the
 * credentials where its route asks for them, writes the answer and then runs the answered hook; a
 * refusal ends with the refused hook instead. A configuration post is tested twice, on its head
 * and again in its handler.
 */
#include "admin/admin_routes.h"

#include "common/logger.h"

namespace admin {

namespace {

void answer(const web::ResponsePtr& response, const Reply& reply, const web::Headers& answerHeaders) {
  web::Headers headers = answerHeaders;
  for (const auto& [name, value] : reply.headers) headers.set(name, value);
  response->write(reply.status, reply.body, headers);
}

}  // namespace

bool crossOriginRequest(const web::Request& request) {
  const std::string* origin = request.header("Origin");
  if (origin == nullptr) return false;
  const std::string host = request.headers().get("Host");
  const auto scheme = origin->find("://");
  if (scheme == std::string::npos || host.empty()) return true;
  return !web::iequals(std::string_view(*origin).substr(scheme + 3), host);
}

bool checkAuthorization(bool adminRoute, const BasicAuthenticator& authenticator,
                        const web::ResponsePtr& response, const web::RequestPtr& request,
                        bool logPeer, const web::Headers& answerHeaders) {
  if (adminRoute && crossOriginRequest(*request)) {
    LOG_WARN << "Cross-origin admin request refused";
    response->write(403, "Cross-origin request refused\n", answerHeaders);
    return false;
  }
  const std::string* value = request->header("Authorization");
  // A missing header is passed on as an empty text, not refused here: an empty stat password, or
  // an empty admin password with a loopback peer, still lets such a request through.
  auto result = checkAuthorization(adminRoute, authenticator,
                                                   value ? *value : std::string(),
                                                   request->peer().rawAddress, logPeer);
  if (!result.allowed) {
    web::Headers headers = answerHeaders;
    headers.set("WWW-Authenticate", result.wwwAuthenticate);
    response->write(401, kUnauthorizedBody, headers);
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
  // The credential test of a route; a refusal has been answered when it returns false.
  auto allowed = [shared](bool adminRoute, const web::ResponsePtr& res, const web::RequestPtr& req) {
    // The copied settings point to the same authenticator as the service, so passwords replaced
    // through setPasswords apply from the next request on. The pointer must not be null.
    if (checkAuthorization(adminRoute, *shared->authenticator, res, req, shared->logPeer, shared->answerHeaders)) {
      return true;
    }
    if (shared->onRefused) shared->onRefused(res);
    return false;
  };

  const web::Handler stat = [=](const web::ResponsePtr& res, const web::RequestPtr& req) {
    begin(res, req);
    if (!allowed(false, res, req)) return;
    // The callback captures by reference and the answered hook runs right after this call, so
    // statistics has to invoke it before returning, not keep it for later.
    shared->statistics([&](bool ok, std::stringstream& document) {
      web::Headers headers = shared->answerHeaders;
      if (ok) {
        headers.set("Content-Type", "application/json");
        res->write(200, document.str(), headers);
      } else {
        res->write(400, document.str(), headers);
      }
    });
    answered(res);
  };
  const web::Handler getConfig = [=](const web::ResponsePtr& res, const web::RequestPtr& req) {
    begin(res, req);
    if (!allowed(true, res, req)) return;
    answer(res, file->get(), shared->answerHeaders);
    answered(res);
  };
  server.routeRegex("GET", "^/api/stat.json$", stat);
  server.routeRegex("GET", "^/api/config.json$", getConfig);
  if (routes.headAsGet) {
    server.routeRegex("HEAD", "^/api/stat.json$", stat);
    server.routeRegex("HEAD", "^/api/config.json$", getConfig);
  }

  // The credentials of a post are checked on its head: a refused one is answered at once,
  // and its body is never read. The handler checks them again (a reload may have changed
  // the passwords meanwhile).
  web::RouteOptions postOptions;
  postOptions.bodyLimit = routes.configBodyLimit;
  postOptions.admit = [=](const web::ResponsePtr& res, const web::RequestPtr& req) {
    const std::string* value = req->header("Authorization");
    // Uses authorized, which does not log, so a passing post leaves no trace here and its request
    // hook is left to the handler. The refusing path below repeats the test through allowed, which
    // logs, answers and runs the refused hook.
    if (!crossOriginRequest(*req) &&
        authorized(true, *shared->authenticator, value ? *value : std::string(), req->peer().rawAddress)) {
      return true;
    }
    begin(res, req);
    allowed(true, res, req);  // answers the refusal
    return false;
  };
  server.routeRegex("POST", "^/api/config.json$", [=](const web::ResponsePtr& res, const web::RequestPtr& req) {
    begin(res, req);
    if (!allowed(true, res, req)) return;
    // The installed hook runs inside post, so it comes before the answer is written.
    answer(res, file->post(req->body(), req->peer().rawAddress, shared->onConfigInstalled), shared->answerHeaders);
    answered(res);
  }, postOptions);

  if (!routes.servePing) return;
  server.routeRegex("GET", "^/ping", [=](const web::ResponsePtr& res, const web::RequestPtr& req) {
    begin(res, req);
    LOG_DEBUG << "ping...";
    res->write(200, "pong");
    answered(res);
  });
}

}  // namespace admin
