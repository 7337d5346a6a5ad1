#pragma once
// What the main thread of every service does between start-up and exit, written once:
// the 100 ms loop over the stop and reload requests of common/signals.h, the reload of the
// configuration file, the thread that runs an HTTP server, and the last line of the stop.
//
//   service::Reload<config::StorageConfig> reload;
//   reload.logTarget = [](const auto& c) { return service::LogTarget{c.logFolder, c.logRotationSize}; };
//   reload.setLogFiles = [](const service::LogTarget& t) { ... };
//   reload.apply = [&](const config::StorageConfig& fresh) { ... hand the settings over ... };
//   auto http = service::startServerThread("http_srv", [&] { server->start(); });
//   service::runMainLoop([&] { return reload.run(running); });
//   ... ordered stop ...
//   return service::finish();
//
// The pieces that differ between the services (start-up messages and exit codes, which
// objects a reload touches, the order of the stop) stay in each service's main.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "common/logger.h"

namespace service {

// Where a service writes its log files: a folder (empty: standard output) and the size
// at which a file is rotated.
struct LogTarget {
  std::string folder;
  uint32_t rotationSize = 0;
};

// True when a reload has to set the log files again: a rotation size of 0 sets them on
// every reload; otherwise only another folder does. A changed size alone is not applied.
bool logFilesChanged(const LogTarget& running, const LogTarget& fresh);

// The reload of a configuration file, for a record type with a constructor from the path,
// a `path` member, bool load() and bool isSame(const Config&):
//   Info "Reloading configuration"; a new record from the running path is loaded (on
//   failure: Error "Config is incorrect. Can't reload." and nothing changes); the log files
//   are set again when logFilesChanged says so; a file with the same text ends the reload
//   with Debug "New config is the same. Skipping."; otherwise apply hands the new settings
//   to the running objects and the running record takes every field of the new one.
template <typename Config>
struct Reload {
  std::function<LogTarget(const Config&)> logTarget;
  std::function<void(const LogTarget&)> setLogFiles;
  std::function<void(const Config& fresh)> apply;
  // Optional: called with the running record when the file text is unchanged, for work a
  // reload must redo even then (a data model that could not be made is tried again).
  std::function<void(const Config& running)> unchanged;

  // false when the new file did not load.
  bool run(Config& running) const {
    LOG_INFO << "Reloading configuration";
    Config fresh(running.path);
    if (!fresh.load()) {
      LOG_ERROR << "Config is incorrect. Can't reload.";
      return false;
    }
    const LogTarget target = logTarget(fresh);
    if (logFilesChanged(logTarget(running), target)) setLogFiles(target);
    if (fresh.isSame(running)) {
      LOG_DEBUG << "New config is the same. Skipping.";
      if (unchanged) unchanged(running);
      return true;
    }
    apply(fresh);
    running = fresh;
    return true;
  }
};

// What a service's main says at its start.
struct StartTexts {
  const char* program;       // the program's name, as the usage names it
  const char* optionsError;  // logged when the command line does not parse
  const char* versionLine;   // written before the version for --version
  std::ostream* versionOut;  // where --version writes
};

// The start every service's main shares: installs the signal handler and reads the command
// line. The main thread keeps the name the program was started with, so that ps, top and
// pgrep find the service by it. Gives the configuration path, or (exitCode set) the code to
// end with: 0 after --help (the usage on standard output) or --version; 2 when the command
// line does not parse (the parser's line and the usage on standard error); 1 when the
// handler can't be installed or no configuration is named ("Config file path was not
// provided").
struct Start {
  int exitCode = -1;  // -1: go on
  std::string configPath;
};
Start startService(int argc, char* argv[], const StartTexts& texts);

// Sleeps 100 ms; a sleep cut short by a signal goes on for the time that remains.
void sleepStep();

// The main loop: returns once stopRequested is set. A set reloadRequested is cleared and
// reload called; requests that arrive while one runs make one more reload. After a reload
// whose file did not load (reload returned false) the stop request is tested again at
// once; otherwise the loop sleeps one step between two tests.
void runMainLoop(const std::function<bool()>& reload);

// Starts a thread named `name` (at most 15 characters; empty: the thread keeps its
// inherited name) that runs body, usually an HTTP server's blocking start(). An exception
// that leaves body is logged as Error "Web server failed: " followed by its text, and the
// service is told to stop with errors (exitWithErrors, then stopRequested).
std::thread startServerThread(const std::string& name, std::function<void()> body);

// The last step of an ordered stop: Debug "Exited with errors." when exitWithErrors is
// set, else "Exited successfully."; returns the exit code (1 or 0).
int finish();

}  // namespace service
