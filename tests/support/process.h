#pragma once
// A service run as a child process: started from an argument vector (no shell) with its
// standard output and error appended to a log file, signalled, and waited for with a limit.
// The process leads a process group of its own; when the object goes, a process still
// running is killed with its group, and a test program that crashes kills it too
// (children.h). In a sanitizer build the process writes its reports into the build
// directory, and each one fails the test (sanitizer.h).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/children.h"
#include "tests/support/sanitizer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace testsupport {

class Process {
 public:
  Process(std::vector<std::string> argv, std::string logPath)
      : logPath_(std::move(logPath)), reportPrefix_(newSanitizerReportPrefix(argv.at(0))) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(logPath_, ec);
    logStart_ = ec ? 0 : static_cast<size_t>(size);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // No other descriptor of the test is handed down (children.h says why).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Children get the default signal dispositions and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = childEnvironment(reportPrefix_, environ);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    listChild(pid_);
  }
  ~Process() {
    if (running()) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
    unlistChild(pid_);
    for (const auto& [path, text] : reportsOf(reportPrefix_))
      ADD_FAILURE() << "sanitizer report of " << logPath_ << " (kept in " << path << "):\n" << text;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      unlistChild(pid_);
      return false;
    }
    return r == 0;
  }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  // The exit code (128 + signal when killed by one), or nothing when still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    waitUntil([&] { return !running(); }, limit, std::chrono::milliseconds(5));
    if (!status_) return std::nullopt;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    if (WIFSIGNALED(*status_)) return 128 + WTERMSIG(*status_);
    return -1;
  }
  // The whole log file (earlier runs that wrote to the same file included).
  std::string log() const { return readFile(logPath_); }
  // What this process wrote.
  std::string ownLog() const {
    const std::string all = log();
    return all.size() > logStart_ ? all.substr(logStart_) : std::string();
  }
  // Waits until `text` occurs `count` times in the log file.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit, size_t count = 1) {
    return waitUntil([&] { return countOf(log(), text) >= count; }, limit);
  }
  const std::string& logPath() const { return logPath_; }

 private:
  std::string logPath_;
  std::string reportPrefix_;
  size_t logStart_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end with its output in a log file; its exit code (-1 when it
// outlived `limit` and was killed) and that output.
inline std::pair<int, std::string> runLogged(const std::vector<std::string>& argv, const std::string& logPath,
                                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Process p(argv, logPath);
  auto code = p.wait(limit);
  return {code.value_or(-1), p.ownLog()};
}

// Where a program of this build is; empty when it is not built. VEXA_PROGRAM_DIR, when set,
// names another tree laid out as a build's (<dir>/<name>/<name>), so that the same test runs
// against the programs of another build, for example the one before a change.
inline std::string programPath(const std::string& name) {
  const char* other = std::getenv("VEXA_PROGRAM_DIR");
  std::filesystem::path base = other && *other ? std::filesystem::path(other) : std::filesystem::path(VEXA_BINARY_DIR);
  std::filesystem::path p = base / name / name;
  return std::filesystem::exists(p) ? p.string() : std::string();
}

// Whether a service log tells that a port could not be bound: the web server's failure
// ends a service, and chunkvault names the push and notification ports it cannot listen on.
inline bool logSaysPortTaken(const std::string& log) {
  return log.find("Web server failed: ") != std::string::npos || log.find("Can't listen for ") != std::string::npos;
}

// Starts a service on ports picked just before (see ports.h) and waits until it is ready
// (`ready`: a ready line, a port that answers). A port found free can be taken by another
// test before the service binds it; when `portTaken` then holds, the process is ended and
// `repickPorts` (which chooses fresh ports and writes the configuration again) runs before
// the next start, at most `attempts` starts in all. Whatever else happens is returned as it
// is, for the test to report.
inline std::unique_ptr<Process> startService(
    const std::function<std::unique_ptr<Process>()>& launch, const std::function<bool(Process&)>& ready,
    const std::function<void()>& repickPorts,
    const std::function<bool(Process&)>& portTaken = [](Process& p) { return logSaysPortTaken(p.ownLog()); },
    std::chrono::milliseconds limit = std::chrono::seconds(10), int attempts = 5) {
  for (int attempt = 1;; ++attempt) {
    auto p = launch();
    waitUntil([&] { return portTaken(*p) || !p->running() || ready(*p); }, limit);
    if (!portTaken(*p) || attempt >= attempts) return p;
    p.reset();
    repickPorts();
  }
}

}  // namespace testsupport
