#include "edgecast/src/storage/request_gate.h"

namespace edgecast::storage {

RequestGate::Entry RequestGate::enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  Entry entry;
  while (true) {
    // Fewer than the limit wait, or the storage answered since the oldest waiting one was
    // sent: it is answering, and the waits are its load.
    if (waiting_.size() < limit_ || lastAnswer_ > waiting_.begin()->first) {
      entry.admitted = true;
      entry.ticket = ++events_;
      waiting_.emplace(entry.ticket, Clock::now());
      return entry;
    }
    // A storage already found silent is not waited for again until it answers.
    const Clock::time_point due = waiting_.begin()->second + patience_;
    if (refusing_ || Clock::now() >= due) break;
    ++queued_;
    changed_.wait_until(lock, due);
    --queued_;
  }
  entry.firstRefusal = !refusing_;
  refusing_ = true;
  return entry;
}

bool RequestGate::leave(uint64_t ticket, bool answered) {
  bool recovered = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(ticket);
    if (answered) {
      lastAnswer_ = ++events_;
      recovered = refusing_;
      refusing_ = false;
    }
  }
  changed_.notify_all();
  return recovered;
}

size_t RequestGate::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_;
}

size_t RequestGate::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

}  // namespace edgecast::storage
