#include "edgecast/src/encrypting/cenc_key_store.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "common/concurrency/named_thread.h"
#include "common/logger.h"
#include "edgecast/src/common/worker_pool.h"

namespace edgecast::encrypting {

namespace {

using Keys = std::shared_ptr<const CencKeyProvider::DrmKeys>;
using Clock = std::chrono::steady_clock;

// A waiting caller's callback, run with its own guard: one caller's failure must not keep
// the others from their answer.
void deliver(const CencKeyProvider::KeysCallback& callback, const Keys& keys) {
  try {
    callback(keys);
  } catch (const std::exception& e) {
    LOG_ERROR << "CENC key callback failed: " << e.what();
  }
}

}  // namespace

struct CencKeyStore::State {
  State(std::shared_ptr<const EncryptConfig> config, WvEndpoints endpoints, std::chrono::milliseconds backoff)
      : config(std::move(config)), endpoints(std::move(endpoints)), backoff(backoff) {}

  // Ends the exchange in flight: keeps its keys or starts the back-off, and hands back the
  // callers that waited for it.
  std::vector<CencKeyProvider::KeysCallback> land(const Keys& got) {
    std::lock_guard<std::mutex> lock(mutex);
    inFlight = false;
    if (got) {
      if (!keys) keys = got;
    } else {
      retryAfter = Clock::now() + backoff;
    }
    return std::exchange(waiters, {});
  }

  const std::shared_ptr<const EncryptConfig> config;
  const WvEndpoints endpoints;
  const std::chrono::milliseconds backoff;
  std::mutex mutex;  // guards the members below
  Keys keys;         // once set, never replaced
  bool inFlight = false;
  Clock::time_point retryAfter{};
  std::vector<CencKeyProvider::KeysCallback> waiters;

  // The exchange job's hold on the store: when the job never runs (the pool stopped) or
  // ends without landing, the waiters are still answered, with no keys.
  struct Flight {
    explicit Flight(std::shared_ptr<State> state) : state(std::move(state)) {}
    ~Flight() {
      if (landed) return;
      for (const auto& waiter : state->land(nullptr)) deliver(waiter, nullptr);
    }
    std::shared_ptr<State> state;
    bool landed = false;
  };
};

CencKeyStore::CencKeyStore(std::shared_ptr<const EncryptConfig> config, WvEndpoints endpoints)
    : state_(std::make_shared<State>(std::move(config), endpoints, endpoints.retryBackoff)) {}

void CencKeyStore::getKeys(const CencKeyProvider::KeysCallback& callback) {
  Keys kept;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->keys) {
      kept = state_->keys;
    } else if (state_->inFlight) {
      state_->waiters.push_back(callback);
      return;
    } else if (Clock::now() >= state_->retryAfter) {
      state_->inFlight = true;
      state_->waiters.push_back(callback);
    } else {
      lock.unlock();
      LOG_DEBUG << "WV keys of resource " << state_->config->resourceId << " are asked again after a back-off";
      return callback(nullptr);
    }
  }
  if (kept) return callback(kept);

  auto flight = std::make_shared<State::Flight>(state_);
  common::postToWorkerPool([flight] {
    concurrency::nameThisThread("p_ld_cenc");
    State& state = *flight->state;
    Keys got;
    try {
      WVCloudKeyProvider provider({state.config->wvProvider, state.config->wvKey, state.config->wvIv},
                                  state.endpoints);
      provider.getDrmKeys(*state.config, {"AUDIO", "HD", "SD"}, [&got](const Keys& keys) { got = keys; });
    } catch (const std::exception& e) {
      LOG_ERROR << "WV key exchange failed: " << e.what();
      got = nullptr;
    }
    if (got) {
      LOG_INFO << "WV keys provided for resource: " << state.config->resourceId;
    } else {
      LOG_ERROR << "Request WV keys failed for resource: " << state.config->resourceId;
    }
    std::vector<CencKeyProvider::KeysCallback> waiters = state.land(got);
    flight->landed = true;
    Keys keys;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      keys = state.keys;  // the first keys kept
    }
    // The first waiter goes on here; each other one on a pool thread of its own, so that
    // their builds run side by side.
    for (size_t i = 1; i < waiters.size(); ++i)
      common::postToWorkerPool([waiter = std::move(waiters[i]), keys] { deliver(waiter, keys); });
    if (!waiters.empty()) deliver(waiters.front(), keys);
  });
}

}  // namespace edgecast::encrypting
