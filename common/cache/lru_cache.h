#pragma once
// A thread-safe map that keeps at most `capacity` entries (0: unbounded) and lets the least
// recently used one go first. peek reads without refreshing; get and put refresh. A new
// capacity takes effect at the next insertion of a new key.

#include <cstdint>
#include <functional>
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

  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    map.clear();
    order.clear();
  }

  // Calls test with the least recently used entry, when there is one, and removes that
  // entry when test returns true. Returns the number of entries left.
  uint64_t removeOldestIf(const std::function<bool(const Key&, const Value&)>& test) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!order.empty()) {
      auto it = map.find(order.back());
      if (test(it->first, it->second.first)) {
        map.erase(it);
        order.pop_back();
      }
    }
    return map.size();
  }

  void setCapacity(uint64_t newCapacity) {
    std::lock_guard<std::mutex> lock(mutex);
    capacity = newCapacity;
  }

  uint64_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return map.size();
  }

 private:
  uint64_t capacity;
  mutable std::mutex mutex;
  std::list<Key> order;  // most recent first
  std::unordered_map<Key, std::pair<Value, typename std::list<Key>::iterator>> map;
};

}  // namespace cache
