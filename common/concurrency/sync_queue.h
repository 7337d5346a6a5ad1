#pragma once
// A mutex and condition-variable queue with a timed pop: producers never wait, the one
// consumer waits at most a given time so that its loop can test a stop flag between waits.
// Deadlines are taken on the steady clock, so a change of the wall clock does not stretch
// or shorten a wait.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

namespace concurrency {

template <typename T>
class SyncQueue {
 public:
  // Appends the item and wakes one waiting pop; returns the number of items queued after it.
  size_t push(T&& item) {
    size_t count;
    {
      std::lock_guard<std::mutex> lock(mutex);
      items.push_back(std::move(item));
      count = items.size();
    }
    condition.notify_one();
    return count;
  }

  // Waits up to timeoutMs for an item. true: the oldest item was moved into out and removed;
  // false: the queue stayed empty and out is unchanged.
  bool pop(T& out, unsigned timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!condition.wait_until(lock, deadline, [this] { return !items.empty(); })) return false;
    out = std::move(items.front());
    items.pop_front();
    return true;
  }

  void clear() {
    std::list<T> gone;
    std::lock_guard<std::mutex> lock(mutex);
    gone.swap(items);
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
  }

 private:
  std::list<T> items;
  mutable std::mutex mutex;
  std::condition_variable condition;
};

}  // namespace concurrency
