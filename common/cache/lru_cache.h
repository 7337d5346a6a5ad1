#pragma once
// A thread-safe map that keeps at most `capacity` entries (0: unbounded) and lets the least
// recently used one go first. peek reads without refreshing; get and put refresh.

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace cache {

template <typename Key, typename Value>
class LruCache {
 public:
  explicit LruCache(uint64_t capacity = 0) : capacity(capacity) {}

  bool peek(const Key& key, Value& value) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(key);
    if (it == map.end()) return false;
    value = it->second.first;
    return true;
  }

  bool get(const Key& key, Value& value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(key);
    if (it == map.end()) return false;
    order.splice(order.begin(), order, it->second.second);
    value = it->second.first;
    return true;
  }

  void put(const Key& key, Value value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(key);
    if (it != map.end()) {
      it->second.first = std::move(value);
      order.splice(order.begin(), order, it->second.second);
      return;
    }
    order.push_front(key);
    map.emplace(key, std::make_pair(std::move(value), order.begin()));
    while (capacity != 0 && map.size() > capacity) {
      map.erase(order.back());
      order.pop_back();
    }
  }

  void erase(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(key);
    if (it == map.end()) return;
    order.erase(it->second.second);
    map.erase(it);
  }

  uint64_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return map.size();
  }

 private:
  const uint64_t capacity;
  mutable std::mutex mutex;
  std::list<Key> order;  // most recent first
  std::unordered_map<Key, std::pair<Value, typename std::list<Key>::iterator>> map;
};

}  // namespace cache
