#pragma once
// What edgecast has served of a resource that only its storage can give again (init
// segments, subtitle segments), kept by the name of the request so that players are answered
// while no storage answers: a live playlist held through a storage restart lists them, and a
// player that joins or starts over then asks for them again. The content of one name never
// changes (names carry the time of what they hold), so a kept copy is always the right one
// for as long as the resource's configuration stands.
//
//   ServedCopies copies;                                 // in the process-wide store
//   copies.keep("init/1/1700000000/0", keeper, bytes);   // after a successful answer
//   if (auto copy = copies.find("init/1/1700000000/0")) answerWith(copy->keeper, copy->bytes);
//
// Every resource's copies live in one store (ServedCopyStore::process(): 64 MiB, 10
// minutes), so that the bound holds for all of them together however many resources are
// served. Bounded: a copy goes once it has not been served (kept or found) for `keepSeconds`,
// and the least recently served of the whole store go first when the copies would weigh
// more than its byte limit; a copy larger than a quarter of the limit is not kept.
// Thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace edgecast::resource {

class ServedCopyStore {
 public:
  static constexpr size_t kDefaultByteLimit = size_t{64} << 20;
  static constexpr uint64_t kDefaultKeepSeconds = 600;

  struct Copy {
    std::shared_ptr<const void> keeper;  // keeps `bytes` alive
    std::string_view bytes;
  };

  explicit ServedCopyStore(size_t byteLimit = kDefaultByteLimit, uint64_t keepSeconds = kDefaultKeepSeconds)
      : byteLimit_(byteLimit), keepSeconds_(keepSeconds) {}
  ServedCopyStore(const ServedCopyStore&) = delete;
  ServedCopyStore& operator=(const ServedCopyStore&) = delete;

  // The store every resource keeps its copies in.
  static std::shared_ptr<ServedCopyStore> process();

  // The copies of one owner (a resource's ServedCopies) under `key`.
  void keep(uint64_t owner, const std::string& key, std::shared_ptr<const void> keeper, std::string_view bytes);
  std::optional<Copy> find(uint64_t owner, const std::string& key);
  bool holds(uint64_t owner, const std::string& key) const;
  // Drops every copy of the owner.
  void clear(uint64_t owner);

  // Of one owner.
  size_t size(uint64_t owner) const;
  size_t bytes(uint64_t owner) const;
  // Of the whole store.
  size_t totalBytes() const;

  // Test seam: the clock, in whole seconds (a steady clock by default).
  void setClockForTesting(uint64_t (*clock)()) { clock_ = clock; }

 private:
  struct Entry {
    uint64_t owner = 0;
    std::string key;
    Copy copy;
    uint64_t served = 0;  // seconds, when last kept or found
  };
  using Entries = std::list<Entry>;  // the most recently served first
  struct Owned {
    size_t count = 0;
    size_t bytes = 0;
  };

  uint64_t now() const;
  static std::string fullKey(uint64_t owner, const std::string& key);
  // Takes one entry out; under mutex_.
  void dropLocked(Entries::iterator entry, Entries& dropped);
  // Drops what has expired and what is over the byte limit, from the back; under mutex_.
  void trimLocked(uint64_t now, Entries& dropped);

  const size_t byteLimit_;
  const uint64_t keepSeconds_;
  mutable std::mutex mutex_;
  Entries entries_;
  std::unordered_map<std::string, Entries::iterator> byKey_;
  std::unordered_map<uint64_t, Owned> owned_;
  size_t bytes_ = 0;
  uint64_t (*clock_)() = nullptr;
};

// One resource's copies in a store.
class ServedCopies {
 public:
  using Copy = ServedCopyStore::Copy;

  // In the process-wide store.
  ServedCopies() : ServedCopies(ServedCopyStore::process()) {}
  // In a store of its own.
  ServedCopies(size_t byteLimit, uint64_t keepSeconds)
      : ServedCopies(std::make_shared<ServedCopyStore>(byteLimit, keepSeconds)) {}
  explicit ServedCopies(std::shared_ptr<ServedCopyStore> store);
  ~ServedCopies();
  ServedCopies(const ServedCopies&) = delete;
  ServedCopies& operator=(const ServedCopies&) = delete;

  // Keeps (or replaces) the copy of `key`; empty bytes keep nothing.
  void keep(const std::string& key, std::shared_ptr<const void> keeper, std::string_view bytes) {
    store_->keep(owner_, key, std::move(keeper), bytes);
  }
  // The copy of `key`, which counts as served now; nothing when none is kept.
  std::optional<Copy> find(const std::string& key) { return store_->find(owner_, key); }
  // Whether a copy of `key` is kept (it does not count as served).
  bool holds(const std::string& key) const { return store_->holds(owner_, key); }
  void clear() { store_->clear(owner_); }

  size_t size() const { return store_->size(owner_); }
  size_t bytes() const { return store_->bytes(owner_); }

  // Test seam: the clock of the store.
  void setClockForTesting(uint64_t (*clock)()) { store_->setClockForTesting(clock); }

 private:
  const std::shared_ptr<ServedCopyStore> store_;
  const uint64_t owner_;
};

}  // namespace edgecast::resource
