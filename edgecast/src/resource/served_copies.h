#pragma once
// What edgecast has served of a resource that only its storage can give again (init
// segments, subtitle segments), kept by the name of the request so that players are answered
// while no storage answers: a live playlist held through a storage restart lists them, and a
// player that joins or starts over then asks for them again. The content of one name never
// changes (names carry the time of what they hold), so a kept copy is always the right one
// for as long as the resource's configuration stands.
//
//   ServedCopies copies;                                 // 1 MB, 10 minutes by default
//   copies.keep("init/1/1700000000/0", keeper, bytes);   // after a successful answer
//   if (auto copy = copies.find("init/1/1700000000/0")) answerWith(copy->keeper, copy->bytes);
//
// Bounded: a copy goes once it has not been served (kept or found) for `keepSeconds`, and the
// least recently served go first when the copies would weigh more than `byteLimit`; a copy
// larger than a quarter of the limit is not kept. Thread-safe.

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

class ServedCopies {
 public:
  static constexpr size_t kDefaultByteLimit = 1024 * 1024;
  static constexpr uint64_t kDefaultKeepSeconds = 600;

  struct Copy {
    std::shared_ptr<const void> keeper;  // keeps `bytes` alive
    std::string_view bytes;
  };

  explicit ServedCopies(size_t byteLimit = kDefaultByteLimit, uint64_t keepSeconds = kDefaultKeepSeconds)
      : byteLimit_(byteLimit), keepSeconds_(keepSeconds) {}
  ServedCopies(const ServedCopies&) = delete;
  ServedCopies& operator=(const ServedCopies&) = delete;

  // Keeps (or replaces) the copy of `key`; empty bytes keep nothing.
  void keep(const std::string& key, std::shared_ptr<const void> keeper, std::string_view bytes);
  // The copy of `key`, which counts as served now; nothing when none is kept.
  std::optional<Copy> find(const std::string& key);
  // Whether a copy of `key` is kept (it does not count as served).
  bool holds(const std::string& key) const;
  void clear();

  size_t size() const;
  size_t bytes() const;

  // Test seam: the clock, in whole seconds (a steady clock by default).
  void setClockForTesting(uint64_t (*clock)()) { clock_ = clock; }

 private:
  struct Entry {
    std::string key;
    Copy copy;
    uint64_t served = 0;  // seconds, when last kept or found
  };
  using Entries = std::list<Entry>;  // the most recently served first

  uint64_t now() const;
  // Drops what has expired and what is over the byte limit, from the back; under mutex_.
  void trimLocked(uint64_t now, Entries& dropped);

  const size_t byteLimit_;
  const uint64_t keepSeconds_;
  mutable std::mutex mutex_;
  Entries entries_;
  std::unordered_map<std::string, Entries::iterator> byKey_;
  size_t bytes_ = 0;
  uint64_t (*clock_)() = nullptr;
};

}  // namespace edgecast::resource
