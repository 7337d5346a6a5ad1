#pragma once
// A mutex and condition-variable queue: producers never wait; the consumer waits for an item
// until its thread is asked to stop (pop with a stop token), or at most a given time.
// Deadlines are taken on the steady clock, so a change of the wall clock does not stretch
// or shorten a wait.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <stop_token>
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

  // Waits until an item is there or stop is requested. true: the oldest item was moved into
  // out and removed; false: stop was requested while the queue was empty; out is unchanged.
  bool pop(T& out, std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!condition.wait(lock, stop, [this] { return !items.empty(); })) return false;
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
  std::condition_variable_any condition;  // _any: it also waits on a stop token
};

}  // namespace concurrency
