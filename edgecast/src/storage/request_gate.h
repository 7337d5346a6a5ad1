#pragma once
// How many requests one storage server may keep waiting. Storage requests block the
// worker-pool thread that sends them, and the pool is shared by every storage: a storage
// that takes requests and never answers them would hold every pool thread, and the players
// of the other storages would wait behind it. So a storage may hold at most `limit`
// requests without an answer: once that many wait and the storage has answered nothing
// since the oldest of them was sent, a further request waits for an answer for at most
// `patience` from the oldest one's sending (a burst of requests to a storage that answers
// in time); once that has passed it is refused (a storage error for its player), and so
// is every request beyond the limit, at once, until the storage answers again. A storage that answers, however slowly, takes every
// request sent to it.
//
//   RequestGate gate(RequestGate::kDefaultLimit, RequestGate::kDefaultPatience);
//   RequestGate::Entry entry = gate.enter();
//   if (!entry.admitted) return std::nullopt;  // entry.firstRefusal: log the stall once
//   ... send the request and wait for the answer ...
//   if (gate.leave(entry.ticket, answered)) ...  // true: the first answer after a stall
//
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace edgecast::storage {

class RequestGate {
 public:
  // A fifth of the worker pool.
  static constexpr size_t kDefaultLimit = 20;
  static constexpr std::chrono::milliseconds kDefaultPatience{1000};

  struct Entry {
    bool admitted = false;
    bool firstRefusal = false;  // the first refusal since the storage last answered
    uint64_t ticket = 0;        // for leave(), when admitted
  };

  explicit RequestGate(size_t limit = kDefaultLimit, std::chrono::milliseconds patience = kDefaultPatience)
      : limit_(limit == 0 ? 1 : limit), patience_(patience) {}

  Entry enter();
  // An admitted request is done; `answered`: an HTTP answer came back, whatever its status.
  // True when that answer ends a stall during which requests were refused.
  bool leave(uint64_t ticket, bool answered);

  // Requests sent and not answered yet.
  size_t waiting() const;
  // Requests that wait in enter() to be admitted.
  size_t queued() const;

 private:
  using Clock = std::chrono::steady_clock;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // an answer came, or a request left
  const size_t limit_;
  const std::chrono::milliseconds patience_;
  uint64_t events_ = 0;      // counts sends and answers, in their order
  uint64_t lastAnswer_ = 0;  // the event of the last answer
  std::map<uint64_t, Clock::time_point> waiting_;  // ticket -> when it was sent
  bool refusing_ = false;
  size_t queued_ = 0;
};

}  // namespace edgecast::storage
