#include "edgecast/src/storage/request_gate.h"

namespace edgecast::storage {

RequestGate::Entry RequestGate::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry entry;
  // Fewer than the limit wait, or the storage answered since the oldest waiting one was
  // sent: it is answering, and the waits are its load.
  if (waiting_.size() < limit_ || lastAnswer_ > *waiting_.begin()) {
    entry.admitted = true;
    entry.ticket = ++events_;
    waiting_.insert(entry.ticket);
    return entry;
  }
  entry.firstRefusal = !refusing_;
  refusing_ = true;
  return entry;
}

bool RequestGate::leave(uint64_t ticket, bool answered) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.erase(ticket);
  if (!answered) return false;
  lastAnswer_ = ++events_;
  const bool recovered = refusing_;
  refusing_ = false;
  return recovered;
}

size_t RequestGate::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

}  // namespace edgecast::storage
