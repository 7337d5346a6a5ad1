#pragma once
// The guard that lets exactly one answer out of a request or a cache call whose work may
// end on several paths (a result, a failure thrown after the answer went out, a job the
// pool dropped): the first caller of claim() gives the answer, every later one stays
// silent. An optional fallback answers when the last copy of the guard goes away
// unclaimed, so that no caller waits forever for work that died.
//
//   auto once = std::make_shared<common::AnswerOnce>([callback] { callback(std::nullopt); });
//   common::postToWorkerPool([once, callback] {
//     ...
//     if (once->claim()) callback(result);   // the answer
//   });

#include <atomic>
#include <exception>
#include <functional>
#include <utility>

#include "common/logger.h"

namespace edgecast::common {

class AnswerOnce {
 public:
  AnswerOnce() = default;
  explicit AnswerOnce(std::function<void()> fallback) : fallback_(std::move(fallback)) {}
  ~AnswerOnce() {
    if (!fallback_ || !claim()) return;
    try {
      fallback_();
    } catch (const std::exception& e) {
      LOG_ERROR << "Callback of an unanswered request failed: " << e.what();
    } catch (...) {
      LOG_ERROR << "Callback of an unanswered request failed";
    }
  }
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;

  // True for the first caller only: that caller gives the answer.
  bool claim() { return !answered_.exchange(true); }
  // Whether an answer was claimed.
  bool claimed() const { return answered_.load(); }

 private:
  std::function<void()> fallback_;
  std::atomic<bool> answered_{false};
};

}  // namespace edgecast::common
