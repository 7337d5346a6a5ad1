#pragma once
// A thread-safe map that keeps at most `capacity` entries (0: unbounded) and lets the least
// recently used one go first. peek reads without refreshing; get and put refresh. A new
// capacity takes effect at the next insertion of a new key.
//
// Entries may also carry a weight (bytes, say) with a limit on their sum (0: none): an
// insertion, or a new weight given to an entry (reweigh), that takes the sum past the limit
// lets the least recently used entries go until it is within it again.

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
  explicit LruCache(uint64_t capacity = 0, uint64_t weightLimit = 0) : capacity(capacity), weightLimit(weightLimit) {}

  bool peek(const Key& key, Value& value) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(key);
    if (it == map.end()) return false;
    value = it->second.value;
    return true;
  }

  bool get(const Key& key, Value& value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(key);
    if (it == map.end()) return false;
    order.splice(order.begin(), order, it->second.position);
    value = it->second.value;
    return true;
  }

  void put(const Key& key, Value value, uint64_t weight = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(key);
    if (it != map.end()) {
      it->second.value = std::move(value);
      total = total - it->second.weight + weight;
      it->second.weight = weight;
      order.splice(order.begin(), order, it->second.position);
      trim(false);
      return;
    }
    order.push_front(key);
    map.emplace(key, Entry{std::move(value), order.begin(), weight});
    total += weight;
    trim(true);
  }

  // Gives the entry of `key` a new weight when it holds a value that `same` accepts (the
  // entry may have been replaced meanwhile); its place in the order stays. False when
  // there is no such entry.
  bool reweigh(const Key& key, uint64_t weight, const std::function<bool(const Value&)>& same) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(key);
    if (it == map.end() || !same(it->second.value)) return false;
    total = total - it->second.weight + weight;
    it->second.weight = weight;
    trim(false);
    return true;
  }

  void erase(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(key);
    if (it == map.end()) return;
    total -= it->second.weight;
    order.erase(it->second.position);
    map.erase(it);
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    map.clear();
    order.clear();
    total = 0;
  }

  // Calls test with the least recently used entry, when there is one, and removes that
  // entry when test returns true. Returns the number of entries left.
  uint64_t removeOldestIf(const std::function<bool(const Key&, const Value&)>& test) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!order.empty()) {
      auto it = map.find(order.back());
      if (test(it->first, it->second.value)) {
        total -= it->second.weight;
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

  // Takes effect at the next insertion or reweigh.
  void setWeightLimit(uint64_t newLimit) {
    std::lock_guard<std::mutex> lock(mutex);
    weightLimit = newLimit;
  }

  uint64_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return map.size();
  }

  // The sum of the weights of the entries held.
  uint64_t weight() const {
    std::lock_guard<std::mutex> lock(mutex);
    return total;
  }

 private:
  struct Entry {
    Value value;
    typename std::list<Key>::iterator position;
    uint64_t weight = 0;
  };

  // The count bound applies only when a new key comes in.
  void trim(bool newKey) {
    while (!order.empty() && ((newKey && capacity != 0 && map.size() > capacity) ||
                              (weightLimit != 0 && total > weightLimit))) {
      auto it = map.find(order.back());
      total -= it->second.weight;
      map.erase(it);
      order.pop_back();
    }
  }

  uint64_t capacity;
  uint64_t weightLimit;
  uint64_t total = 0;
  mutable std::mutex mutex;
  std::list<Key> order;  // most recent first
  std::unordered_map<Key, Entry> map;
};

}  // namespace cache
