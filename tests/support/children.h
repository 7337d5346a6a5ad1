#pragma once
// The child processes of a test program, so that none outlives it. Each child a test starts
// through Process (process.h) or runTool (tool.h) leads a process group of its own and is
// listed here until it has been reaped. Destructors end the children of a test that fails
// or throws; a test program that dies of a signal runs no destructors, so the first child
// also installs handlers for the fatal and terminating signals (a crash inside a test, an
// abort, SIGTERM or SIGINT from whoever runs the tests) that kill every listed group before
// the signal takes its usual course. A program killed with SIGKILL (ctest at its time-out)
// is covered by ctest itself, which kills the whole process tree.
//
// Code that starts a child some other way keeps the same promise with
//   testsupport::ChildGuard guard(pid);   // the group of `pid` is killed with the guard
//
// A child gets standard input, output and error and no other descriptor of the test: not
// every socket in a test program is opened close-on-exec, and a child holding a copy of a
// test server's connection keeps it open after the server has closed it (a client of that
// server then waits for an answer that never comes instead of seeing the close).

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

namespace testsupport {

namespace children_detail {

inline constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT, SIGQUIT, SIGHUP};

// Slots are written with atomics only: the signal handler reads them at any moment.
inline std::array<std::atomic<pid_t>, 512> listed{};
inline struct sigaction previous[64];
inline pid_t owner = 0;  // a forked copy of the program (a death test) has none to end

inline void killListed() {
  if (::getpid() != owner) return;
  for (auto& slot : listed) {
    const pid_t pid = slot.load();
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
}

inline void onSignal(int sig) {
  killListed();
  // The handler that was there before takes over. A fault recurs when this handler returns
  // and reaches it; any other signal is raised again (blocked until this handler returns).
  ::sigaction(sig, &previous[sig], nullptr);
  if (sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGILL) ::raise(sig);
}

inline void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    owner = ::getpid();
    for (int sig : kSignals) {
      struct sigaction action {};
      action.sa_handler = onSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      struct sigaction old {};
      ::sigaction(sig, nullptr, &old);
      // A signal the program ignores stays ignored.
      if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
      previous[sig] = old;
      ::sigaction(sig, &action, nullptr);
    }
  });
}

}  // namespace children_detail

// Lists `pid` (the leader of its own process group) as a child to end with the program.
inline void listChild(pid_t pid) {
  if (pid <= 0) return;
  children_detail::installHandlers();
  for (auto& slot : children_detail::listed) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// Takes `pid` off the list (once it has been reaped).
inline void unlistChild(pid_t pid) {
  if (pid <= 0) return;
  for (auto& slot : children_detail::listed) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

// Ends and reaps a child started by other means (fork, a library) when it goes out of
// scope, and lists it meanwhile.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) { listChild(pid_); }
  ~ChildGuard() { release(true); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // Forgets the child (after the test reaped it itself).
  void dismiss() { release(false); }

 private:
  void release(bool end) {
    if (pid_ <= 0) return;
    if (end && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    unlistChild(pid_);
    pid_ = -1;
  }
  pid_t pid_;
};

}  // namespace testsupport
