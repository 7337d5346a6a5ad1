// feedtap: reads MPEG-TS sources, cuts them into segments and pushes the segments to
// storage servers. Driven by its JSON configuration (-c), reloaded on SIGHUP or on a
// POST to the admin endpoint, stopped by SIGINT or SIGTERM.

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "admin/admin_routes.h"
#include "admin/basic_authenticator.h"
#include "common/descriptor_limit.h"
#include "common/logger.h"
#include "common/relay/frp_relay.h"
#include "common/service/skeleton.h"
#include "common/signals.h"
#include "common/statistics/platform_statistics.h"
#include "common/statistics/statistics.h"
#include "feedtap/src/config/config.h"
#include "feedtap/src/resource/resource_manager.h"
#include "feedtap/src/storage/forwarding_manager.h"
#include "web/server.h"

namespace feedtap {
namespace {

constexpr char kLogFileName[] = "/feedtap.log";
// How long a stop waits for the pushers to deliver what is queued.
constexpr std::chrono::milliseconds kStopDrainLimit{5000};

void applyLogFile(const std::string& folder, uint32_t rotationSize) {
  Logger::setMainLogFile(folder.empty() ? std::string() : folder + kLogFileName, rotationSize);
}

int run(int argc, char* argv[]) {
  common::openStandardDescriptors();
  Logger::initMainLogger();
  const service::Start start = service::startService(
      argc, argv, {"feedtap", "Can't parse command options", "Feedtap version: ", &std::cout});
  if (start.exitCode >= 0) return start.exitCode;

  config::IngestConfig running(start.configPath);
  if (!running.load()) {
    LOG_ERROR << "Config is incorrect";
    return 1;
  }
  Logger::getMainLogger()->setLevel(running.logLevel);
  if (!running.logFolder.empty()) applyLogFile(running.logFolder, running.logRotationSize);
  const common::DescriptorLimit descriptors = common::raiseDescriptorLimit();

  auto statistics = std::make_shared<statistics::JsonStatistics>();
  auto platform = std::make_shared<statistics::PlatformStatistics>(
      std::static_pointer_cast<statistics::JsonStatisticsApi>(statistics));
  auto forwarding = std::make_shared<storage::ForwardingManager>(running.nodes);
  auto resources = std::make_unique<resource::ResourceManager>(running, forwarding, statistics);
  // The first document is made when the registry starts, before any collector is there;
  // make one with every section now rather than after the first period.
  statistics->collect();

  const bool adminServer = running.httpPort != 0;
  std::shared_ptr<admin::BasicAuthenticator> authenticator;
  std::unique_ptr<web::Server> server;
  std::thread adminThread;
  std::unique_ptr<relay::FrpRelay> relayClient;
  if (adminServer) {
    authenticator = std::make_shared<admin::BasicAuthenticator>(running.adminPassword,
                                                                         running.statPassword);
    admin::warnWhenAdminIsLoopbackOnly(running.adminPassword);
    web::ServerOptions serverOptions;
    serverOptions.port = static_cast<uint16_t>(running.httpPort);
    serverOptions.threads = 2;
    serverOptions.maxConnections = common::httpConnectionLimit(running.httpConnectionLimit, descriptors.now);
    server = std::make_unique<web::Server>(serverOptions);

    admin::AdminRoutes routes;
    routes.authenticator = authenticator;
    routes.statistics = [statistics](const std::function<void(bool, std::stringstream&)>& reply) {
      statistics->getStatistics(reply);
    };
    routes.configPath = start.configPath;
    routes.loader = [configPath = routes.configPath](const std::string& text, std::string& reason) {
      // Checked under the name of the file it replaces, so its lines name that file. A
      // resource entry it would leave out refuses it: that source would stop.
      config::IngestConfig candidate(configPath);
      const bool loaded = candidate.loadText(text, config::IngestConfig::ResourceFaults::FailLoad);
      reason = candidate.failure();
      return loaded;
    };
    routes.onConfigInstalled = [] { reloadRequested.store(1); };
    routes.logPeer = false;
    admin::registerAdminRoutes(*server, routes);

    adminThread = service::startServerThread("", [&server] { server->start(); });
    if (!running.relay.empty()) {
      relayClient = relay::startRelay(running.relay, running.httpPort,
                                      [](const std::string& text) { LOG_INFO << text; });
    }
  }

  service::Reload<config::IngestConfig> reload;
  reload.logTarget = [](const config::IngestConfig& c) {
    return service::LogTarget{c.logFolder, c.logRotationSize};
  };
  reload.setLogFiles = [](const service::LogTarget& t) { applyLogFile(t.folder, t.rotationSize); };
  reload.apply = [&](const config::IngestConfig& fresh) {
    Logger::getMainLogger()->setLevel(fresh.logLevel);
    resources->configure(fresh);
    forwarding->configure(fresh.nodes);
    // New passwords take effect at once; the admin port and the relay stay as started.
    if (authenticator) authenticator->setPasswords(fresh.adminPassword, fresh.statPassword);
  };
  // The ready line: the signal handlers are in place and every part has started.
  LOG_INFO << "Feedtap started.";
  service::runMainLoop([&] { return reload.run(running); });

  if (stopSignal.load() != 0) LOG_INFO << "Interrupt process";
  if (adminServer) {
    LOG_DEBUG << "Stopping relay...";
    relayClient.reset();
    server->stop();
    adminThread.join();
  }
  // Producers first: the readers stop and hand over their open segments, which the
  // pushers then get a bounded time to deliver.
  resources.reset();
  forwarding->drain(kStopDrainLimit);
  forwarding.reset();
  const int exitCode = service::finish();
  server.reset();
  platform.reset();
  statistics.reset();
  return exitCode;
}

}  // namespace
}  // namespace feedtap

int main(int argc, char* argv[]) { return feedtap::run(argc, argv); }
