// edgecast: the streaming server. Answers players (playlists, manifests, segments,
// previews) and operators ("/api/stat.json", "/api/config.json") on "http_port".
// Driven by its JSON configuration (-c), reloaded on SIGHUP or on a POST of a new
// configuration, stopped by SIGINT or SIGTERM.

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "admin/basic_authenticator.h"
#include "common/descriptor_limit.h"
#include "common/logger.h"
#include "common/relay/frp_relay.h"
#include "common/service/skeleton.h"
#include "common/signals.h"
#include "common/statistics/platform_statistics.h"
#include "common/statistics/statistics.h"
#include "edgecast/src/common/worker_pool.h"
#include "edgecast/src/config/config.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/server/streaming_server.h"
#include "edgecast/src/server/worker.h"
#include "edgecast/src/session/session_manager.h"
#include "edgecast/src/storage/storage_manager.h"

namespace edgecast {
namespace {

constexpr unsigned kHttpThreads = 50;
constexpr std::chrono::seconds kStatisticsPeriod{30};
constexpr std::chrono::milliseconds kLogBatchDelay{100};

// An empty folder gives empty file names, not "/edgecast.log" at the root of the file system.
void setLogFiles(const std::string& folder, uint32_t rotationSize) {
  Logger::setMainLogFile(folder.empty() ? std::string() : folder + "/edgecast.log", rotationSize);
  Logger::setAccessLogFile(folder.empty() ? std::string() : folder + "/access.log", rotationSize);
}

// Everything run() builds, declared in order of dependence. Members are destroyed in reverse, so
// if an exception leaves run() they go in the same order as its explicit resets: relay and server
// first, statistics last.
struct Components {
  std::shared_ptr<::statistics::Statistics> statistics;
  std::unique_ptr<::statistics::PlatformStatistics> platform;
  std::shared_ptr<storage::StorageManager> storages;
  std::shared_ptr<resource::ResourceManager> resources;
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<admin::BasicAuthenticator> authenticator;
  std::shared_ptr<server::Worker> worker;
  std::unique_ptr<server::StreamingServer> server;
  std::unique_ptr<relay::FrpRelay> relay;
};

// Hands a changed configuration to the running objects. The listening port, the relay,
// the statistics and the session store stay as started.
void apply(const config::Config& fresh, const config::Config& running, Components& c) {
  Logger::getMainLogger()->setLevel(fresh.log_level);
  fresh.print(LOG_DEBUG);
  c.authenticator->setPasswords(fresh.admin_password, fresh.stat_password);
  admin::warnWhenAdminIsLoopbackOnly(fresh.admin_password);
  c.storages->updateStorages(fresh.storages, fresh.storage_refresh_period);
  c.storages->setLiveHold(fresh.live_hold_period);
  c.resources->update(fresh.resources, true, fresh.resourceDefaults);
  c.server->clientSessionControl = fresh.client_session_control;
  // Comes after the storages and resources have been updated; cleared earlier, the cache could be
  // filled again under the old settings by requests answered in between.
  c.worker->clearSegmentCache();
  if (fresh.segment_cache_size != running.segment_cache_size) c.worker->setSegmentCacheSize(fresh.segment_cache_size);
  c.worker->setSegmentCacheBytes(fresh.segment_cache_bytes);
}

// Builds the components from the bottom up, blocks in the main loop, then takes them down from the
// top. The return value is the exit code of the process.
int run(int argc, char* argv[]) {
  ::common::openStandardDescriptors();
  Logger::initMainLogger();
  Logger::initAccessLogger();
  const service::Start start = service::startService(
      argc, argv, {"edgecast", "Can't parse command options", "Edgecast version: ", &std::cout});
  // A code of zero or more means the process ends here with it; a negative one means startup goes
  // on.
  if (start.exitCode >= 0) return start.exitCode;
  config::Config running(start.configPath);
  if (!running.load()) {
    LOG_ERROR << "Config is incorrect";
    return 1;
  }
  Logger::getMainLogger()->setLevel(running.log_level);
  // Access lines are written in batches: at most kLogBatchDelay late, one write for many.
  Logger::getAccessLogger()->setBatchDelay(kLogBatchDelay);
  if (!running.log_folder.empty()) setLogFiles(running.log_folder, running.log_rotation_size);
  LOG_INFO << "Starting Edgecast version: " << server::versionString;
  running.print(LOG_DEBUG);
  // Raised before the storages and the server exist, and the resulting limit is used below to
  // bound the number of HTTP connections.
  const ::common::DescriptorLimit descriptors = ::common::raiseDescriptorLimit();

  Components c;
  c.statistics = std::make_shared<::statistics::Statistics>(kStatisticsPeriod);
  c.platform = std::make_unique<::statistics::PlatformStatistics>(
      std::static_pointer_cast<::statistics::StatisticsApi>(c.statistics));
  storage::StorageLimits storageLimits;
  storageLimits.maxDataBytes = static_cast<size_t>(running.max_segment_size);
  // The storage manager gets a factory that makes a reader for an address. The limits are captured
  // by value, so every reader made by it, also for storages added on a reload, has the size limit
  // read at startup.
  c.storages = std::make_shared<storage::StorageManager>(
      running.storages, running.storage_refresh_period, c.statistics,
      [storageLimits](const std::string& address) {
        return std::make_shared<storage::StorageReader>(address, storageLimits);
      });
  c.storages->setLiveHold(running.live_hold_period);
  encrypting::WvEndpoints keyService;
  keyService.production = running.wv_server;
  keyService.test = running.wv_test_server;
  c.resources = std::make_shared<resource::ResourceManager>(running.resources, keyService,
                                                          running.resourceDefaults);
  c.sessions = std::make_shared<session::SessionManager>();
  c.authenticator = std::make_shared<admin::BasicAuthenticator>(running.admin_password, running.stat_password);
  admin::warnWhenAdminIsLoopbackOnly(running.admin_password);
  c.worker = std::make_shared<server::Worker>(c.storages, c.resources, c.sessions, c.statistics,
                                              running.segment_cache_size);
  c.worker->setSegmentCacheBytes(running.segment_cache_bytes);
  // The two callbacks only store flags; reloading and stopping are left to the main loop on this
  // thread, so the server is not torn down from inside one of its own callbacks.
  c.server = std::make_unique<server::StreamingServer>(
      running.http_port, kHttpThreads, running.path, c.worker, c.statistics, c.authenticator,
      [] { reloadRequested.store(1); },
      [] {
        // Set before stopRequested, so that whoever sees the stop also sees that it came from an
        // error.
        exitWithErrors.store(1);
        stopRequested.store(1);
      },
      ::common::httpConnectionLimit(static_cast<size_t>(running.http_connection_limit), descriptors.now),
      std::chrono::seconds(running.keepalive_timeout));
  c.server->clientSessionControl = running.client_session_control;
  // A stop may already be requested by now, by a signal or by the server's own callback, and then
  // no listening line is written.
  if (!stopRequested.load()) LOG_INFO << "Listening on port " << c.server->port();
  c.relay = relay::startRelay(running.relayText, running.http_port, [](const std::string& line) { LOG_INFO << line; });

  service::Reload<config::Config> reload;
  reload.logTarget = [](const config::Config& config) {
    return service::LogTarget{config.log_folder, config.log_rotation_size};
  };
  reload.setLogFiles = [](const service::LogTarget& t) { setLogFiles(t.folder, t.rotationSize); };
  // Captures `running` and `c` by reference; both are declared before `reload` in this function
  // and outlive it.
  reload.apply = [&](const config::Config& fresh) { apply(fresh, running, c); };
  service::runMainLoop([&] { return reload.run(running); });

  LOG_DEBUG << "Stopping relay...";
  // The relay and the HTTP server go first, so that no new requests arrive while the objects
  // behind them are released.
  c.relay.reset();
  LOG_DEBUG << "Stopping HTTP server...";
  c.server->stop();
  c.server.reset();
  LOG_DEBUG << "Stopping worker pool...";
  // Runs once the server can hand out no more work and before the worker and storages are let go,
  // as pool tasks may still be using them.
  common::releaseWorkerPool();
  LOG_DEBUG << "Stopping worker...";
  // This and the shared pointers below drop only the reference held here; an object lives on until
  // its last holder lets go.
  c.worker.reset();
  LOG_DEBUG << "Stopping services...";
  c.authenticator.reset();
  c.sessions.reset();
  c.resources.reset();
  c.storages.reset();
  // Has to go before the statistics, which it was given at construction.
  c.platform.reset();
  c.statistics.reset();
  return service::finish();
}

}  // namespace
}  // namespace edgecast

// jemalloc's settings, read at its start: pages freed go back to the system within a second
// (a background thread purges them) instead of staying resident for ten, so the bursts of
// segment-sized buffers (storage answers, builds) do not keep the process large after them.
extern "C" {
extern const char* malloc_conf;
// jemalloc finds this string by its global symbol name, so renaming the variable would silently
// bring back the default settings. It is read while the allocator initialises, which can be before
// main, so it must stay a constant initialiser and not be computed at run time. The zero for muzzy
// pages skips the stage in which freed pages are only lazily given back.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

int main(int argc, char* argv[]) { return edgecast::run(argc, argv); }
