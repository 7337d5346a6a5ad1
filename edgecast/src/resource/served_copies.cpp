#include "edgecast/src/resource/served_copies.h"

#include <chrono>
#include <iterator>

namespace edgecast::resource {

uint64_t ServedCopies::now() const {
  if (clock_) return clock_();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void ServedCopies::trimLocked(uint64_t at, Entries& dropped) {
  while (!entries_.empty()) {
    Entry& oldest = entries_.back();
    if (bytes_ <= byteLimit_ && oldest.served + keepSeconds_ >= at) break;
    bytes_ -= oldest.copy.bytes.size();
    byKey_.erase(oldest.key);
    dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
  }
}

void ServedCopies::keep(const std::string& key, std::shared_ptr<const void> keeper, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > byteLimit_ / 4) return;
  Entries dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  const uint64_t at = now();
  if (auto found = byKey_.find(key); found != byKey_.end()) {
    bytes_ -= found->second->copy.bytes.size();
    dropped.splice(dropped.end(), entries_, found->second);
    byKey_.erase(found);
  }
  entries_.push_front(Entry{key, Copy{std::move(keeper), bytes}, at});
  byKey_[key] = entries_.begin();
  bytes_ += bytes.size();
  trimLocked(at, dropped);
}

std::optional<ServedCopies::Copy> ServedCopies::find(const std::string& key) {
  Entries dropped;
  std::lock_guard lock(mutex_);
  const uint64_t at = now();
  trimLocked(at, dropped);
  auto found = byKey_.find(key);
  if (found == byKey_.end()) return std::nullopt;
  found->second->served = at;
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->copy;
}

bool ServedCopies::holds(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = byKey_.find(key);
  return found != byKey_.end() && found->second->served + keepSeconds_ >= now();
}

void ServedCopies::clear() {
  Entries dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(entries_);
  byKey_.clear();
  bytes_ = 0;
}

size_t ServedCopies::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

size_t ServedCopies::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace edgecast::resource
