/*
 * Starts named threads and gives their bodies a stoppable wait, along with a count of usable
 * cores.
 */
#include "common/concurrency/named_thread.h"

#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace concurrency {

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // Reached when the affinity call fails; hardware_concurrency may itself return 0 when the count
  // is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

void nameThisThread(const char* name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

std::jthread startNamedThread(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
    nameThisThread(name.c_str());
    body(std::move(stop));
  });
}

bool waitForStop(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock<std::mutex> lock(mutex);
  // Nothing notifies this local condition, so only a stop request or the timeout ends the wait; a
  // stop requested earlier returns true at once.
  return woken.wait_for(lock, stop, period, [&stop] { return stop.stop_requested(); });
}

}  // namespace concurrency
