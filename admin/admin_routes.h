#pragma once
// The admin routes of a service on its HTTP server, in this order:
//   GET  ^/api/stat.json$    statistics document (statistics rule)
//   GET  ^/api/config.json$  configuration file (admin rule)
//   POST ^/api/config.json$  replace the configuration file (admin rule)
//   GET  ^/ping              "pong", no credentials (unless servePing is off)
// Credentials: admin::checkAuthorization (header value), for a configuration post on its
// head, before its body is read; a refused request gets 401 (403
// for a cross-origin request to a configuration route), then the refused hook instead of
// the answered one.

#include <cstddef>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "admin/basic_authenticator.h"
#include "admin/config_file.h"
#include "web/server.h"

namespace admin {

struct AdminRoutes {
  std::shared_ptr<BasicAuthenticator> authenticator;
  // Hands the last statistics document to the callback (ok flag, document).
  std::function<void(const std::function<void(bool, std::stringstream&)>&)> statistics;
  // The configuration file and the service's loader that accepts a posted text.
  std::string configPath;
  ConfigFile::Loader loader;
  // Called after a posted configuration was installed (sets the service's reload flag).
  std::function<void()> onConfigInstalled;
  // Log refusals with " from " and the peer address.
  bool logPeer = true;
  // Largest posted configuration; a bigger body is answered 413. 0: the server's limit.
  size_t configBodyLimit = 0;
  // Optional: called first for every request of these routes, and after each answer
  // that was written (not after a 401).
  std::function<void(const web::ResponsePtr&, const web::RequestPtr&)> onRequest;
  std::function<void(const web::ResponsePtr&)> onAnswered;
  // Optional: called after a 401 answer was written.
  std::function<void(const web::ResponsePtr&)> onRefused;
  // Header fields added to every answer of these routes, the 401 included.
  web::Headers answerHeaders;
  // Whether "/ping" is served.
  bool servePing = true;
  // Whether HEAD requests of the GET routes get the GET answer without its body.
  bool headAsGet = false;
};

// True when a browser sent the request from a page of another origin: an "Origin" header
// whose host and port are not the request's "Host" (or that names no host at all).
bool crossOriginRequest(const web::Request& request);

// The credential test of one request on the web layer: writes the refusal itself and
// returns false when the request is refused. The peer is judged by its TCP address. On an
// admin route a cross-origin request is refused first (403): with an empty admin password
// a loopback peer needs no credentials, and a browser would attach cached ones, so a web
// page must neither read nor post the configuration. Tools such as curl send no "Origin".
bool checkAuthorization(bool adminRoute, const BasicAuthenticator& authenticator,
                        const web::ResponsePtr& response, const web::RequestPtr& request,
                        bool logPeer, const web::Headers& answerHeaders = {});

// Registers the four routes. Call before the server starts.
void registerAdminRoutes(web::Server& server, const AdminRoutes& routes);

}  // namespace admin
