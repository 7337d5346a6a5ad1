// chunkvault: the storage server. Receives pushed fragments on "tcp_port", files them
// into its data models, announces new entries on "http_port" + 1 and answers the storage
// and admin HTTP API on "http_port". Driven by its JSON configuration (-c), reloaded on
// SIGHUP or on a POST of a new configuration, stopped by SIGINT or SIGTERM.


#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "admin/basic_authenticator.h"
#include "common/command_line.h"
#include "common/concurrency/named_thread.h"
#include "common/descriptor_limit.h"
#include "common/logger.h"
#include "common/relay/frp_relay.h"
#include "common/service/skeleton.h"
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
// Profiler lines are written in batches, at most this late.
constexpr std::chrono::milliseconds kLogBatchDelay{100};

// Both logs go into the same folder and share one rotation size. An empty folder passes empty file
// names instead of paths at the file system root.
void setLogFiles(const std::string& folder, uint32_t rotationSize) {
  Logger::setMainLogFile(folder.empty() ? std::string() : folder + "/storage.log", rotationSize);
  Logger::setProfilerLogFile(folder.empty() ? std::string() : folder + "/storage_profiler.log", rotationSize);
}

// The configuration counts seconds and the worker takes milliseconds; chrono converts on return,
// so the default 30 becomes 30000 ms. Used at start-up and on reload so both agree.
std::chrono::milliseconds idleTimeout(const config::StorageConfig& config) {
  return std::chrono::seconds(config.pushIdleTimeout);
}

// The objects a reload reconfigures in place. run() builds them and apply() changes them through
// their own methods without replacing a pointer, so the copies other objects hold stay valid.
struct Components {
  std::shared_ptr<storage::DataModelManager> dataModels;
  std::shared_ptr<admin::BasicAuthenticator> authenticator;
  std::shared_ptr<resource::ResourceManager> resources;
  std::shared_ptr<storage::ForwardingManager> forwarding;
  std::shared_ptr<storage::StorageWorker> worker;
};

// A failure is logged and not returned: the server goes on without models, and an unchanged reload
// tries again while the manager reports failures.
void configureDataModels(storage::DataModelManager& manager, const std::list<config::DataModelConfig>& list) {
  if (!manager.configure(list)) {
    LOG_ERROR << "Could not create any data model: " << manager.describeFailures() << "; nothing received is stored";
  }
}

// Hands a changed configuration to the running objects. Listening ports and the relay
// stay as started.
void apply(const config::StorageConfig& fresh, Components& components) {
  // The level is set first, so the summary printed next already follows the new setting.
  Logger::getMainLogger()->setLevel(fresh.logLevel);
  fresh.print(LOG_DEBUG);
  configureDataModels(*components.dataModels, fresh.dataModels);
  server::profilerEnabled().store(fresh.profiler);
  // The flag is true here and false at start-up, the one difference between the two calls. The
  // data models are configured before this, since the resource manager works on top of them.
  components.resources->configure(fresh.resources, fresh.indexOptimizeDelay, true, fresh.keptResources);
  // A lowered memory limit is enforced now rather than at the next cleaner cycle.
  components.resources->wakeCleaner();
  components.authenticator->setPasswords(fresh.adminPassword, fresh.statPassword);
  admin::warnWhenAdminIsLoopbackOnly(fresh.adminPassword);
  components.forwarding->configure(fresh.forwardNodes);
  components.worker->setIdleTimeout(idleTimeout(fresh));
}

// Runs the whole life of the process on the calling thread: load the configuration, build the
// components, index, open the ports, loop until asked to stop, then take everything down. Once the
// components exist, a port that cannot be opened does not return early but goes through the same
// shutdown as a normal stop.
int run(int argc, char* argv[]) {
  common::openStandardDescriptors();
  Logger::initMainLogger();
  Logger::initProfilerLogger();
  const service::Start start = service::startService(
      argc, argv, {"chunkvault", "Can't create command options", "Chunkvault version: ", &std::cout});
  // A negative code means go on; zero or more means the process ends here with that code.
  if (start.exitCode >= 0) return start.exitCode;
  config::StorageConfig running(start.configPath);
  if (!running.load()) {
    LOG_ERROR << "Config is incorrect";
    return 1;
  }

  // The lines logged before this point, those of loading the configuration included, come out at
  // the logger's initial level.
  Logger::getMainLogger()->setLevel(running.logLevel);
  Logger::getProfilerLogger()->setBatchDelay(kLogBatchDelay);
  LOG_INFO << "Starting Chunkvault version: " << kVersion;
  running.print(LOG_DEBUG);
  server::profilerEnabled().store(running.profiler);
  if (!running.logFolder.empty()) setLogFiles(running.logFolder, running.logRotationSize);
  LOG_INFO << "Storage initializing...";
  // Kept because the HTTP connection limit further down is worked out from the descriptors
  // available now.
  const common::DescriptorLimit descriptors = common::raiseDescriptorLimit();

  auto statistics = std::make_shared<statistics::Statistics>();
  auto platform = std::make_unique<statistics::PlatformStatistics>(
      std::static_pointer_cast<statistics::StatisticsApi>(statistics));

  Components components;
  components.dataModels = std::make_shared<storage::DataModelManager>(statistics);
  configureDataModels(*components.dataModels, running.dataModels);
  components.authenticator =
      std::make_shared<admin::BasicAuthenticator>(running.adminPassword, running.statPassword);
  admin::warnWhenAdminIsLoopbackOnly(running.adminPassword);
  components.resources = std::make_shared<resource::ResourceManager>(components.dataModels, statistics);
  components.resources->configure(running.resources, running.indexOptimizeDelay, false, running.keptResources);

  // Everything stored is indexed before any port opens.
  components.resources->indexDataModels();

  // messagePort is httpPort + 1 in 16 bits: 8080 gives 8081, while 65535 wraps to 0, which skips
  // the start and counts as success.
  auto messages = std::make_shared<storage::MessageServer>();
  // A notification port another process holds ends the start-up like a taken push or HTTP
  // port: streaming servers would otherwise hear of new entries from the other process.
  const bool messagesListening =
      running.messagePort == 0 || messages->start(running.messagePort, running.messageConnectionLimit);
  // Only logged here. The failure is acted on after the worker is built, so the shutdown below
  // finds every component in place.
  if (!messagesListening) {
    LOG_ERROR << "Can't listen for notification clients on port " << running.messagePort;
  }

  // The queue size is handed over here alone; a reload passes the node list and leaves the size as
  // started.
  components.forwarding = std::make_shared<storage::ForwardingManager>(running.forwardNodes, running.forwardQueueBytes);

  storage::StorageWorker::Options workerOptions;
  workerOptions.idleTimeout = idleTimeout(running);
  workerOptions.maxConnections = running.pushConnectionLimit;
  // The callback holds its own shared pointer to the forwarding manager, so the manager lives at
  // least as long as the worker that calls it.
  components.worker = std::make_shared<storage::StorageWorker>(
      components.resources, messages,
      [forwarding = components.forwarding](const ::resource::Fragment& fragment) { forwarding->forward(fragment); },
      running.tcpPort, statistics, workerOptions);
  // These stay empty when a port cannot be opened. The shutdown relies on that: it tests
  // joinable() and the server pointer before using them.
  std::thread workerThread;
  std::unique_ptr<web::Server> httpServer;
  std::thread httpThread;
  std::unique_ptr<relay::FrpRelay> relayClient;

  if (!messagesListening) {
    // Sets the flags instead of returning, so that the exit code reports an error and the common
    // shutdown still runs.
    exitWithErrors.store(1);
    stopRequested.store(1);
  } else if (!components.worker->Init()) {
    LOG_ERROR << "Can't listen for pushed fragments on port " << running.tcpPort;
    exitWithErrors.store(1);
    stopRequested.store(1);
  } else {
    // Init has already succeeded on the main thread, so a taken port is noticed before a thread
    // exists.
    workerThread = std::thread([worker = components.worker] {
      concurrency::nameThisThread("storage_worker");
      worker->Run();
    });

    // Two threads per usable core but at least four: 1 core gives 4, 8 cores give 16.
    web::ServerOptions serverOptions;
    serverOptions.port = running.httpPort;
    // Handlers that block (files of the data models) run on a pool sized to the cores;
    // the quick routes run on the I/O threads.
    serverOptions.threads = std::max(4u, 2 * concurrency::usableCores());
    serverOptions.bodyLimit = server::kStorageBodyLimit;
    // Takes both the configured limit and the descriptor count, so it must come after
    // raiseDescriptorLimit.
    serverOptions.maxConnections = common::httpConnectionLimit(running.httpConnectionLimit, descriptors.now);
    httpServer = std::make_unique<web::Server>(serverOptions);
    server::HttpApi api;
    api.resources = components.resources;
    api.authenticator = components.authenticator;
    api.statistics = [statistics](const std::function<void(bool, std::stringstream&)>& reply) {
      statistics->getStatistics(reply);
    };
    api.configPath = start.configPath;
    // The handler just raises a flag. The reload itself is the function given to runMainLoop, so a
    // request does not reconfigure the components from inside its own handler.
    api.onConfigInstalled = [] { reloadRequested.store(1); };
    server::registerRoutes(*httpServer, api);
    // The thread gets a raw pointer, so httpServer must not be reset before this thread is joined.
    // Routes are registered before it starts.
    httpThread = service::startServerThread("http_srv", [server = httpServer.get()] { server->start(); });

    // Started after the HTTP server because it is given that server's port. The relay text is used
    // here alone, so a changed relay file needs a restart.
    relayClient = relay::startRelay(running.relayText, running.httpPort,
                                    [](const std::string& line) { LOG_INFO << line; });
    LOG_INFO << "Storage started.";
  }

  service::Reload<config::StorageConfig> reload;
  reload.logTarget = [](const config::StorageConfig& c) {
    return service::LogTarget{c.logFolder, c.logRotationSize};
  };
  reload.setLogFiles = [](const service::LogTarget& t) { setLogFiles(t.folder, t.rotationSize); };
  // Captures components by reference, which holds because the loop ends before run() releases
  // them.
  reload.apply = [&components](const config::StorageConfig& fresh) { apply(fresh, components); };
  reload.unchanged = [&components](const config::StorageConfig& unchanged) {
    // A model whose directory was missing is made once the directory is there.
    if (!components.dataModels->hasFailures()) return;
    LOG_INFO << "Trying again the data models that could not be made";
    configureDataModels(*components.dataModels, unchanged.dataModels);
  };
  service::runMainLoop([&] { return reload.run(running); });

  LOG_DEBUG << "Exiting application...";
  LOG_DEBUG << "Stopping relay...";
  // The relay goes first, since it depends on the HTTP port that is closed further down.
  relayClient.reset();
  messages->stop();
  LOG_DEBUG << "Stopping storage worker...";
  // Also reached when Init failed or was not called, so Stop has to accept a worker that never
  // ran. It must come before the join, which waits for Run to return.
  components.worker->Stop();
  if (workerThread.joinable()) workerThread.join();
  LOG_DEBUG << "Stopping HTTP server...";
  if (httpServer) httpServer->stop();
  if (httpThread.joinable()) httpThread.join();
  platform.reset();

  // The exit code is taken while the components still exist, before they are released one by one.
  const int exitCode = service::finish();
  // Users are released before what they use: the server and worker first, then forwarding,
  // messages and resources, with the data models and statistics last. Keep this order when adding
  // a component, because each reset only drops this function's reference and the object dies with
  // its last holder.
  httpServer.reset();
  components.worker.reset();
  components.forwarding.reset();
  messages.reset();
  components.resources.reset();
  components.authenticator.reset();
  components.dataModels.reset();
  statistics.reset();
  return exitCode;
}

}  // namespace
}  // namespace chunkvault

int main(int argc, char* argv[]) { return chunkvault::run(argc, argv); }
