#pragma once
// How many requests one storage server may keep waiting. Storage requests block the
// worker-pool thread that sends them, and the pool is shared by every storage: a storage
// that takes requests and never answers them would hold every pool thread, and the players
// of the other storages would wait behind it. So a storage may hold at most `limit`
// requests without an answer: once that many wait and the storage has answered nothing
// since the oldest of them was sent, further requests are refused at once (a storage error
// for their players, without a wait) until it answers again. A storage that answers,
// however slowly, takes every request sent to it.
//
//   RequestGate gate(RequestGate::kDefaultLimit);
//   RequestGate::Entry entry = gate.enter();
//   if (!entry.admitted) return std::nullopt;  // entry.firstRefusal: log the stall once
//   ... send the request and wait for the answer ...
//   if (gate.leave(entry.ticket, answered)) ...  // true: the first answer after a stall
//
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace edgecast::storage {

class RequestGate {
 public:
  // A fifth of the worker pool.
  static constexpr size_t kDefaultLimit = 20;

  struct Entry {
    bool admitted = false;
    bool firstRefusal = false;  // the first refusal since the storage last answered
    uint64_t ticket = 0;        // for leave(), when admitted
  };

  explicit RequestGate(size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}

  Entry enter();
  // An admitted request is done; `answered`: an HTTP answer came back, whatever its status.
  // True when that answer ends a stall during which requests were refused.
  bool leave(uint64_t ticket, bool answered);

  size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  const size_t limit_;
  uint64_t events_ = 0;      // counts sends and answers, in their order
  uint64_t lastAnswer_ = 0;  // the event of the last answer
  std::set<uint64_t> waiting_;
  bool refusing_ = false;
};

}  // namespace edgecast::storage
