/*
 * Keeps recently served byte ranges in one list shared by several owners, newest use at the front,
 * with a map from owner and key to the list entry. Storing or finding an entry moves it to the
 * front and trims from the back, by age and by total bytes. Each owner's count and bytes change
 * with the list under the same mutex, and an owner's entries go when its handle is destroyed.
 */
#include "edgecast/src/resource/served_copies.h"

#include <chrono>
#include <iterator>

namespace edgecast::resource {

std::shared_ptr<ServedCopyStore> ServedCopyStore::process() {
  static const std::shared_ptr<ServedCopyStore> store = std::make_shared<ServedCopyStore>();
  return store;
}

uint64_t ServedCopyStore::now() const {
  if (clock_) return clock_();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The decimal owner holds no newline, so the first one ends it: owner 1 with key "2a" and owner 12
// with key "a" stay apart.
std::string ServedCopyStore::fullKey(uint64_t owner, const std::string& key) {
  return std::to_string(owner) + '\n' + key;
}

// Takes the iterator by value because erasing from byKey_ destroys the element it may have been
// read from.
void ServedCopyStore::dropLocked(Entries::iterator entry, Entries& dropped) {
  bytes_ -= entry->copy.bytes.size();
  if (auto owned = owned_.find(entry->owner); owned != owned_.end()) {
    owned->second.bytes -= entry->copy.bytes.size();
    if (--owned->second.count == 0) owned_.erase(owned);
  }
  byKey_.erase(fullKey(entry->owner, entry->key));
  dropped.splice(dropped.end(), entries_, entry);
}

void ServedCopyStore::trimLocked(uint64_t at, Entries& dropped) {
  while (!entries_.empty()) {
    Entry& oldest = entries_.back();
    // With keepSeconds_ 30, an entry served at 100 stays at 130 and goes at 131. Entries further
    // forward were served no earlier, so the loop can stop here.
    if (bytes_ <= byteLimit_ && oldest.served + keepSeconds_ >= at) break;
    dropLocked(std::prev(entries_.end()), dropped);
  }
}

void ServedCopyStore::keep(uint64_t owner, const std::string& key, std::shared_ptr<const void> keeper,
                           std::string_view bytes) {
  if (bytes.empty() || bytes.size() > byteLimit_ / 4) return;
  // Declared before the lock, so the last references to keepers are released after the mutex is
  // unlocked.
  Entries dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  const uint64_t at = now();
  const std::string full = fullKey(owner, key);
  if (auto found = byKey_.find(full); found != byKey_.end()) dropLocked(found->second, dropped);
  entries_.push_front(Entry{owner, key, Copy{std::move(keeper), bytes}, at});
  byKey_[full] = entries_.begin();
  bytes_ += bytes.size();
  Owned& owned = owned_[owner];
  ++owned.count;
  owned.bytes += bytes.size();
  trimLocked(at, dropped);
}

std::optional<ServedCopyStore::Copy> ServedCopyStore::find(uint64_t owner, const std::string& key) {
  Entries dropped;
  std::lock_guard lock(mutex_);
  const uint64_t at = now();
  // Trimming first means an expired entry is not found and revived.
  trimLocked(at, dropped);
  auto found = byKey_.find(fullKey(owner, key));
  if (found == byKey_.end()) return std::nullopt;
  found->second->served = at;
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->copy;
}

bool ServedCopyStore::holds(uint64_t owner, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = byKey_.find(fullKey(owner, key));
  // Checks the age itself, since this lookup neither trims nor refreshes.
  return found != byKey_.end() && found->second->served + keepSeconds_ >= now();
}

void ServedCopyStore::clear(uint64_t owner) {
  Entries dropped;
  std::lock_guard lock(mutex_);
  if (owned_.count(owner) == 0) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken first, as dropLocked moves the node into the other list.
    auto next = std::next(it);
    if (it->owner == owner) dropLocked(it, dropped);
    it = next;
  }
}

size_t ServedCopyStore::size(uint64_t owner) const {
  std::lock_guard lock(mutex_);
  auto owned = owned_.find(owner);
  return owned == owned_.end() ? 0 : owned->second.count;
}

size_t ServedCopyStore::bytes(uint64_t owner) const {
  std::lock_guard lock(mutex_);
  auto owned = owned_.find(owner);
  return owned == owned_.end() ? 0 : owned->second.bytes;
}

size_t ServedCopyStore::totalBytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

namespace {
std::atomic<uint64_t> nextOwner{1};
}  // namespace

ServedCopies::ServedCopies(std::shared_ptr<ServedCopyStore> store)
    : store_(std::move(store)), owner_(nextOwner.fetch_add(1)) {}

ServedCopies::~ServedCopies() { store_->clear(owner_); }

}  // namespace edgecast::resource
