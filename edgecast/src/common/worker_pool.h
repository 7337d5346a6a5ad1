#pragma once
// The pool on which the streaming server runs its slow work: storage queries, key loads,
// playlist and manifest builds, segment fetches and muxing. HTTP threads only post.
//
//   common::postToWorkerPool([record] { muxAndAnswer(record); });
//   common::postToWorkerPoolAfter(500ms, [once] { answerAnyway(once); });
//   ...
//   common::releaseWorkerPool();  // at stop: every job, and every job it posts, runs first
//
// The process-wide pool is made on the first post. A job that throws is logged and the
// pool goes on; a job never runs on the thread that posted it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace boost::asio {
class thread_pool;
}

namespace edgecast::common {

inline constexpr size_t kWorkerPoolThreads = 100;

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads = kWorkerPoolThreads) : threads_(threads) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a copy of the job, making the threads on first use. After release() the job is
  // dropped with an Error line.
  void post(const std::function<void()>& job);
  // The same once `delay` has passed (a timer of the pool: release() waits for it too).
  void postAfter(std::chrono::milliseconds delay, const std::function<void()>& job);

  // Waits until every queued and running job, including jobs they post meanwhile, has
  // finished, then joins the threads. Later posts are dropped.
  void release();

 private:
  // The pool, made on first use; null (logged) once released.
  std::shared_ptr<boost::asio::thread_pool> open();

  const size_t threads_;
  std::mutex mutex_;
  std::shared_ptr<boost::asio::thread_pool> pool_;
  bool released_ = false;
};

// The process-wide pool of kWorkerPoolThreads threads.
void postToWorkerPool(const std::function<void()>& job);
void postToWorkerPoolAfter(std::chrono::milliseconds delay, const std::function<void()>& job);
void releaseWorkerPool();

}  // namespace edgecast::common
