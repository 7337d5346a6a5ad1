/*
 * Turns signals into atomic flags, leaving the real work to the code that polls them.
 */
#include "common/signals.h"

#include <csignal>

// A lock taken inside a handler could deadlock with the code it interrupted.
static_assert(std::atomic<int>::is_always_lock_free, "the signal flags must be lock-free");

std::atomic<int> reloadRequested{0};
std::atomic<int> stopRequested{0};
std::atomic<int> exitWithErrors{0};
std::atomic<int> stopSignal{0};

void handleSignal(int sig) {
  switch (sig) {
    case SIGHUP:
      reloadRequested.store(1);
      break;
    case SIGINT:
    case SIGTERM:
      std::signal(SIGINT, SIG_DFL);
      // Stored before stopRequested, so whoever sees the stop can read its signal.
      stopSignal.store(sig);
      stopRequested.store(1);
      break;
    default:
      break;
  }
}

bool installSignalHandlers() {
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    if (std::signal(sig, handleSignal) == SIG_ERR) return false;
  }
  return true;
}
