// chunkvault: the storage server. Receives pushed fragments on "tcp_port", files them
// into its data models, announces new entries on "http_port" + 1 and answers the storage
// and admin HTTP API on "http_port". Driven by its JSON configuration (-c), reloaded on
// SIGHUP or on a POST of a new configuration, stopped by SIGINT or SIGTERM.

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "admin/basic_authenticator.h"
#include "common/command_line.h"
#include "common/logger.h"
#include "common/relay/frp_relay.h"
#include "common/signals.h"
#include "common/statistics/platform_statistics.h"
#include "common/statistics/statistics.h"
#include "chunkvault/src/config/storage_config.h"
#include "chunkvault/src/resource/manager.h"
#include "chunkvault/src/server/http_api.h"
#include "chunkvault/src/server/profiler.h"
#include "chunkvault/src/storage/data_model_manager.h"
#include "chunkvault/src/storage/forwarding_manager.h"
#include "chunkvault/src/storage/message_server.h"
#include "chunkvault/src/storage/storage.h"
#include "web/server.h"

namespace chunkvault {
namespace {

constexpr char kVersion[] = VEXA_VERSION;
constexpr unsigned kHttpThreads = 100;

void setLogFiles(const std::string& folder, uint32_t rotationSize) {
  Logger::setMainLogFile(folder.empty() ? std::string() : folder + "/storage.log", rotationSize);
  Logger::setProfilerLogFile(folder.empty() ? std::string() : folder + "/storage_profiler.log", rotationSize);
}

void sleepStep() {
  timespec request{0, 100 * 1000 * 1000};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

std::chrono::milliseconds idleTimeout(const config::StorageConfig& config) {
  return std::chrono::seconds(config.pushIdleTimeout);
}

struct Service {
  std::shared_ptr<storage::DataModelManager> dataModels;
  std::shared_ptr<admin::BasicAuthenticator> authenticator;
  std::shared_ptr<resource::ResourceManager> resources;
  std::shared_ptr<storage::ForwardingManager> forwarding;
  std::shared_ptr<storage::StorageWorker> worker;
};

// Reads the configuration file again and hands a changed configuration to the running
// objects. Listening ports and the relay stay as started.
void reload(config::StorageConfig& running, Service& service) {
  LOG_INFO << "Reloading configuration";
  config::StorageConfig fresh(running.path);
  if (!fresh.load()) {
    LOG_ERROR << "Config is incorrect. Can't reload.";
    return;
  }
  if (fresh.logRotationSize == 0 || fresh.logFolder != running.logFolder) {
    setLogFiles(fresh.logFolder, fresh.logRotationSize);
  }
  if (fresh.isSame(running)) {
    LOG_DEBUG << "New config is the same. Skipping.";
    return;
  }
  fresh.print(LOG_DEBUG);
  if (!service.dataModels->configure(fresh.dataModels)) LOG_ERROR << "Could not create any data model";
  server::profilerEnabled().store(fresh.profiler);
  service.resources->configure(fresh.resources, fresh.indexOptimizeDelay, true);
  service.authenticator->setPasswords(fresh.adminPassword, fresh.statPassword);
  if (fresh.adminPassword.empty()) {
    LOG_WARN << "admin_password is empty: the admin routes answer loopback clients only";
  }
  service.forwarding->configure(fresh.forwardNodes);
  service.worker->setIdleTimeout(idleTimeout(fresh));
  running = fresh;
}

int run(int argc, char* argv[]) {
  Logger::initMainLogger();
  Logger::initProfilerLogger();
  if (!installSignalHandlers()) {
    LOG_ERROR << "Can't install the signal handler";
    return 1;
  }
  ::prctl(PR_SET_NAME, "main", 0, 0, 0);

  auto options = makeOption(argc, argv);
  if (!options) {
    LOG_ERROR << "Can't create command options";
    return 1;
  }
  if (options->showVersion) {
    std::cout << "Chunkvault version: " << kVersion << std::endl;
    return 0;
  }
  if (options->configPath.empty()) {
    LOG_ERROR << "Config file path was not provided";
    return 1;
  }
  config::StorageConfig running(options->configPath);
  if (!running.load()) {
    LOG_ERROR << "Config is incorrect";
    return 1;
  }

  LOG_INFO << "Starting Chunkvault version: " << kVersion;
  running.print(LOG_DEBUG);
  server::profilerEnabled().store(running.profiler);
  if (!running.logFolder.empty()) setLogFiles(running.logFolder, running.logRotationSize);
  LOG_INFO << "Storage initializing...";

  auto statistics = std::make_shared<statistics::Statistics>();
  auto platform = std::make_unique<statistics::PlatformStatistics>(
      std::static_pointer_cast<statistics::StatisticsApi>(statistics));

  Service service;
  service.dataModels = std::make_shared<storage::DataModelManager>(statistics);
  if (!service.dataModels->configure(running.dataModels)) LOG_ERROR << "Could not create any data model";
  service.authenticator =
      std::make_shared<admin::BasicAuthenticator>(running.adminPassword, running.statPassword);
  if (running.adminPassword.empty()) {
    LOG_WARN << "admin_password is empty: the admin routes answer loopback clients only";
  }
  service.resources = std::make_shared<resource::ResourceManager>(service.dataModels, statistics);
  service.resources->configure(running.resources, running.indexOptimizeDelay, false);

  // Everything stored is indexed before any port opens.
  service.resources->indexDataModels();

  auto messages = std::make_shared<storage::MessageServer>();
  if (running.messagePort != 0 && !messages->start(running.messagePort)) {
    LOG_ERROR << "Can't listen for notification clients on port " << running.messagePort;
  }

  service.forwarding = std::make_shared<storage::ForwardingManager>(running.forwardNodes);

  storage::StorageWorker::Options workerOptions;
  workerOptions.idleTimeout = idleTimeout(running);
  service.worker = std::make_shared<storage::StorageWorker>(
      service.resources, messages,
      [forwarding = service.forwarding](const ::resource::Fragment& fragment) { forwarding->forward(fragment); },
      running.tcpPort, statistics, workerOptions);
  std::thread workerThread;
  std::unique_ptr<web::Server> httpServer;
  std::thread httpThread;
  std::unique_ptr<relay::FrpRelay> relayClient;

  if (!service.worker->Init()) {
    LOG_ERROR << "Can't listen for pushed fragments on port " << running.tcpPort;
    exitWithErrors.store(1);
    stopRequested.store(1);
  } else {
    workerThread = std::thread([worker = service.worker] {
      ::prctl(PR_SET_NAME, "storage_worker", 0, 0, 0);
      worker->Run();
    });

    web::ServerOptions serverOptions;
    serverOptions.port = running.httpPort;
    serverOptions.threads = kHttpThreads;
    serverOptions.bodyLimit = server::kStorageBodyLimit;
    httpServer = std::make_unique<web::Server>(serverOptions);
    server::HttpApi api;
    api.resources = service.resources;
    api.authenticator = service.authenticator;
    api.statistics = [statistics](const std::function<void(bool, std::stringstream&)>& reply) {
      statistics->getStatistics(reply);
    };
    api.configPath = options->configPath;
    api.onConfigInstalled = [] { reloadRequested.store(1); };
    server::registerRoutes(*httpServer, api);
    httpThread = std::thread([server = httpServer.get()] {
      ::prctl(PR_SET_NAME, "http_srv", 0, 0, 0);
      try {
        server->start();
      } catch (const std::exception& e) {
        LOG_ERROR << "Web server failed: " << e.what();
        exitWithErrors.store(1);
        stopRequested.store(1);
      }
    });

    relayClient = relay::startRelay(running.relayText, running.httpPort,
                                    [](const std::string& line) { LOG_INFO << line; });
    LOG_INFO << "Storage started.";
  }

  while (!stopRequested.load()) {
    if (reloadRequested.exchange(0)) reload(running, service);
    sleepStep();
  }

  LOG_DEBUG << "Exiting application...";
  LOG_DEBUG << "Stopping relay...";
  relayClient.reset();
  messages->stop();
  LOG_DEBUG << "Stopping storage worker...";
  service.worker->Stop();
  if (workerThread.joinable()) workerThread.join();
  LOG_DEBUG << "Stopping HTTP server...";
  if (httpServer) httpServer->stop();
  if (httpThread.joinable()) httpThread.join();
  platform.reset();

  const bool failed = exitWithErrors.load() != 0;
  if (failed) {
    LOG_DEBUG << "Exited with errors.";
  } else {
    LOG_DEBUG << "Exited successfully.";
  }
  httpServer.reset();
  service.worker.reset();
  service.forwarding.reset();
  messages.reset();
  service.resources.reset();
  service.authenticator.reset();
  service.dataModels.reset();
  statistics.reset();
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace chunkvault

int main(int argc, char* argv[]) { return chunkvault::run(argc, argv); }
