#pragma once
// Running an outside program (ffmpeg, ffprobe, openssl, curl, ...) to its end: started from
// an argument vector (no shell), its output captured, its exit status returned, and killed
// when it outlives its time limit (with its process group: see children.h).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/children.h"
#include "tests/support/wait.h"

extern char** environ;

namespace testsupport {

struct ToolResult {
  int exitCode = -1;      // 128 + signal when killed by one; -1 when it could not be started
  std::string out;        // standard output (and standard error when asked for)
  bool timedOut = false;  // killed at the time limit
  bool ok() const { return exitCode == 0; }
};

struct ToolOptions {
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  bool withStderr = false;  // else standard error goes to the test's own
};

inline ToolResult runTool(const std::vector<std::string>& argv, ToolOptions options = {}) {
  ToolResult result;
  if (argv.empty()) return result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (options.withStderr) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no other descriptor: children.h
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return result;
  }
  ChildGuard guard(pid);
  const auto end = std::chrono::steady_clock::now() + scaled(options.limit);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The output is closed: the program ends now or soon; a program that closed its output
  // and went on running is killed at the limit.
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return result;
    if (std::chrono::steady_clock::now() >= end) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  guard.dismiss();
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
  if (result.timedOut) result.exitCode = -1;
  return result;
}

// What a program run to its end wrote, standard output and error together (a tool whose
// silence is the check: `ffmpeg -v error ... -f null -` writes nothing when all is well).
inline std::string toolOutput(const std::vector<std::string>& argv) {
  return runTool(argv, {.withStderr = true}).out;
}

// Whether an executable of that name is on PATH.
inline bool haveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The programs among `names` that are not on PATH, in one line; empty when all are there.
// `make deps` installs every outside tool the tests use, so a test fails on a missing one:
//   ASSERT_EQ(missingTools({"ffmpeg", "curl"}), "");
inline std::string missingTools(const std::vector<std::string>& names) {
  std::string missing;
  for (const auto& name : names)
    if (!haveTool(name)) missing += (missing.empty() ? "" : " ") + name;
  return missing.empty() ? missing : "not on PATH (make deps installs them): " + missing;
}

}  // namespace testsupport
