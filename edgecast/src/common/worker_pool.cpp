#include "edgecast/src/common/worker_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>

#include "common/logger.h"

namespace edgecast::common {
namespace {

void runGuarded(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    LOG_ERROR << "Worker pool job failed: " << e.what();
  } catch (...) {
    LOG_ERROR << "Worker pool job failed with an unknown exception";
  }
}

WorkerPool& processPool() {
  static WorkerPool* pool = new WorkerPool();  // never destroyed: jobs may still post at exit
  return *pool;
}

}  // namespace

WorkerPool::~WorkerPool() { release(); }

std::shared_ptr<boost::asio::thread_pool> WorkerPool::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_) {
    LOG_ERROR << "Worker pool released, job dropped";
    return nullptr;
  }
  if (!pool_) pool_ = std::make_shared<boost::asio::thread_pool>(threads_);
  return pool_;
}

void WorkerPool::post(const std::function<void()>& job) {
  if (auto pool = open()) boost::asio::post(*pool, [job] { runGuarded(job); });
}

void WorkerPool::postAfter(std::chrono::milliseconds delay, const std::function<void()>& job) {
  auto pool = open();
  if (!pool) return;
  // The timer is kept by its own handler; a waiting timer is work of the pool, so join()
  // in release() waits for it.
  auto timer = std::make_shared<boost::asio::steady_timer>(pool->get_executor(), delay);
  timer->async_wait([timer, job](const boost::system::error_code&) { runGuarded(job); });
}

void WorkerPool::release() {
  std::shared_ptr<boost::asio::thread_pool> pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    pool = pool_;
  }
  // join() without stop(): the threads run out of work, follow-up posts included, then end.
  if (pool) pool->join();
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  pool_.reset();
}

void postToWorkerPool(const std::function<void()>& job) { processPool().post(job); }

void postToWorkerPoolAfter(std::chrono::milliseconds delay, const std::function<void()>& job) {
  processPool().postAfter(delay, job);
}

void releaseWorkerPool() { processPool().release(); }

}  // namespace edgecast::common
