/*
 * Carries a service's main thread from start-up through its request loop to the exit code. Shared
 * flags link the steps: a server thread that fails sets exitWithErrors and stopRequested, which
 * ends runMainLoop() and makes finish() return 1. startService() belongs first, since it installs
 * the signal handlers.
 */
#include "common/service/skeleton.h"

#include <time.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <utility>

#include "common/command_line.h"
#include "common/concurrency/named_thread.h"
#include "common/signals.h"

namespace service {

namespace {
// The exit code of a command line that does not parse, as command-line tools give it.
constexpr int kUsageExitCode = 2;
}  // namespace

Start startService(int argc, char* argv[], const StartTexts& texts) {
  Start start;
  // Holds for the early returns that set no code of their own; -1 replaces it once a configuration
  // path is known.
  start.exitCode = 1;
  if (!installSignalHandlers()) {
    LOG_ERROR << "Can't install the signal handler";
    return start;
  }
  auto options = makeOption(argc, argv);
  if (!options) {
    std::cerr << usageText(texts.program) << std::flush;
    LOG_ERROR << texts.optionsError;
    start.exitCode = kUsageExitCode;
    return start;
  }
  if (options->showHelp) {
    std::cout << usageText(texts.program) << std::flush;
    start.exitCode = 0;
    return start;
  }
  if (options->showVersion) {
    *texts.versionOut << texts.versionLine << VEXA_VERSION << std::endl;
    start.exitCode = 0;
    return start;
  }
  if (options->configPath.empty()) {
    LOG_ERROR << "Config file path was not provided";
    return start;
  }
  start.exitCode = -1;
  start.configPath = options->configPath;
  return start;
}

bool logFilesChanged(const LogTarget& running, const LogTarget& fresh) {
  return fresh.rotationSize == 0 || fresh.folder != running.folder;
}

void sleepStep() {
  timespec request{0, 100 * 1000 * 1000};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

void runMainLoop(const std::function<bool()>& reload) {
  while (!stopRequested.load()) {
    // The request is cleared before reload() runs, so one arriving meanwhile is not lost.
    if (reloadRequested.exchange(0) && !reload()) continue;
    sleepStep();
  }
}

std::thread startServerThread(const std::string& name, std::function<void()> body) {
  return std::thread([name, body = std::move(body)] {
    if (!name.empty()) concurrency::nameThisThread(name.c_str());
    // An exception leaving a thread's function would end the whole process through std::terminate,
    // skipping the ordered stop.
    try {
      body();
    } catch (const std::exception& e) {
      LOG_ERROR << "Web server failed: " << e.what();
      // Set before stopRequested, because the main thread may leave its loop at once and finish()
      // must then find the error.
      exitWithErrors.store(1);
      stopRequested.store(1);
    }
  });
}

int finish() {
  const bool failed = exitWithErrors.load() != 0;
  if (failed) {
    LOG_DEBUG << "Exited with errors.";
  } else {
    LOG_DEBUG << "Exited successfully.";
  }
  Logger::flushAll();  // records other threads took over are on file before the process ends
  return failed ? 1 : 0;
}

}  // namespace service
