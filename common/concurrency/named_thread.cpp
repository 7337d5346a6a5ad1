#include "common/concurrency/named_thread.h"

#include <sys/prctl.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace concurrency {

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
  return woken.wait_for(lock, stop, period, [&stop] { return stop.stop_requested(); });
}

}  // namespace concurrency
