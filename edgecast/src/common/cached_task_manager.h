#pragma once
// Joins concurrent requests for one result: while a task for a key runs, later callers for
// that key wait for it instead of starting their own, and every caller gets its result.
//
//   CachedTaskManager<std::string, Playlist> builds(Playlist::failed());
//   builds.runTask(key,
//       [](auto const& complete) { postToWorkerPool([complete] { complete(buildPlaylist()); }); },
//       [](bool first, Playlist const& p) { answer(p); });
//
// The task gets a completion function that it must call once, on any thread. A completion
// that is dropped without being called still answers every waiter, with the "lost" result
// given at construction, so no caller waits forever for a task that died.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "common/logger.h"
#include "edgecast/src/common/answer_once.h"

namespace edgecast::common {

template <typename Key, typename Result>
class CachedTaskManager {
 public:
  using Completion = std::function<void(Result const&)>;
  using Task = std::function<void(Completion const&)>;
  using Callback = std::function<void(bool first, Result const&)>;

  explicit CachedTaskManager(Result lostResult = Result{}) : lostResult_(std::move(lostResult)) {}

  void runTask(Key const& key, Task const& task, Callback const& callback) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      auto it = state_->tasks.find(key);
      if (it != state_->tasks.end()) {
        it->second.push_back(callback);
        return;
      }
      state_->tasks[key].push_back(callback);
    }
    // The guard lives as long as any copy of the completion; whichever comes first, a call
    // or the last copy going away, completes the key once.
    auto guard = std::make_shared<Guard>(state_, key, lostResult_);
    Completion completion = [guard](Result const& result) { guard->complete(result); };
    task(completion);
  }

  // Keys whose task is running (for tests and statistics).
  size_t running() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tasks.size();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::unordered_map<Key, std::list<Callback>> tasks;

    void completeTask(Key const& key, Result const& result) {
      std::list<Callback> callbacks;
      {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = tasks.find(key);
        if (it == tasks.end()) {
          std::ostringstream name;
          name << key;
          LOG_ERROR << "Task callback for: " << name.str() << " not found!";
          return;
        }
        callbacks = std::move(it->second);
        tasks.erase(it);
      }
      bool first = true;
      for (auto& callback : callbacks) {
        callback(first, result);
        first = false;
      }
    }
  };

  // The completion's one answer; dropped unanswered, it answers the lost result.
  class Guard {
   public:
    Guard(std::weak_ptr<State> state, Key key, Result lost)
        : state_(state), key_(key), once_([state, key, lost = std::move(lost)] {
            if (auto alive = state.lock()) alive->completeTask(key, lost);
          }) {}
    void complete(Result const& result) {
      auto state = state_.lock();
      if (!state) return;  // the manager is gone: its waiters went with it
      if (!once_.claim()) {
        std::ostringstream name;
        name << key_;
        LOG_ERROR << "Task callback for: " << name.str() << " not found!";
        return;
      }
      state->completeTask(key_, result);
    }

   private:
    std::weak_ptr<State> state_;
    Key key_;
    AnswerOnce once_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  Result lostResult_;
};

}  // namespace edgecast::common
