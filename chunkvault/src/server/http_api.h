#pragma once
// The routes of the storage server's HTTP port, in this order:
//   GET  ^/api/stat.json$   statistics document (statistics credentials)
//   GET  ^/api/config.json$ configuration file (admin credentials)
//   POST ^/api/config.json$ replace the configuration file (admin credentials)
//   GET  ^/ping             "pong"
//   GET  ^/list             stored resources
//   POST ^/mediainfo        media information of a resource at a time
//   POST ^/time             index entries of one or more tracks for a time window
//   POST ^/data             bytes of a track for a time window
// Every request gets a profiler record (server/profiler.h).

#include <cstddef>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "web/server.h"

namespace admin {
class BasicAuthenticator;
}  // namespace admin

namespace chunkvault::resource {
class ResourceManager;
}  // namespace chunkvault::resource

namespace chunkvault::server {

// Request bodies above these sizes are answered 413.
inline constexpr size_t kStorageBodyLimit = size_t{1} << 20;
inline constexpr size_t kConfigBodyLimit = size_t{16} << 20;

struct HttpApi {
  std::shared_ptr<resource::ResourceManager> resources;
  std::shared_ptr<admin::BasicAuthenticator> authenticator;
  // Hands the last statistics document to the callback.
  std::function<void(const std::function<void(bool, std::stringstream&)>&)> statistics;
  std::string configPath;
  // Called after a posted configuration was installed.
  std::function<void()> onConfigInstalled;
};

// The four storage routes alone.
void registerStorageRoutes(web::Server& server, std::shared_ptr<resource::ResourceManager> resources);
// Every route of the table above. Call before the server starts.
void registerRoutes(web::Server& server, const HttpApi& api);

}  // namespace chunkvault::server
