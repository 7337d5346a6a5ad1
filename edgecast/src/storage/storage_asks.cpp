#include "edgecast/src/storage/storage_asks.h"

#include <thread>
#include <utility>

#include "common/logger.h"

namespace edgecast::storage {

struct StorageAsks::Question {
  std::weak_ptr<StorageReader> reader;  // the reader the answers are of (an address may be reused)
  bool underWay = false;
  Clock::time_point askedAt;
  uint64_t asked = 0;  // the number of the last question sent
  uint64_t told = 0;   // the number of the question `last` answers
  std::optional<Told> last;
};

struct StorageAsks::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, Question> questions;

  // Whether a question to `reader` has waited longer than kWait; under mutex.
  bool overdueLocked(const StorageReader* reader, Clock::time_point now) const {
    for (auto it = questions.lower_bound(Key{reader, Kind::Time, std::string()});
         it != questions.end() && std::get<0>(it->first) == reader; ++it) {
      if (it->second.underWay && now - it->second.askedAt > kWait) return true;
    }
    return false;
  }

  // Lets go of answers nobody asked for in a while; under mutex.
  void pruneLocked(Clock::time_point now) {
    constexpr size_t kPruneSize = 1024;
    constexpr auto kKept = std::chrono::minutes(1);
    if (questions.size() < kPruneSize) return;
    for (auto it = questions.begin(); it != questions.end();) {
      const Question& q = it->second;
      const bool old = !q.underWay && (!q.last || now - q.last->at > kKept || q.reader.expired());
      it = old ? questions.erase(it) : std::next(it);
    }
  }
};

StorageAsks::StorageAsks(Post post) : shared_(std::make_shared<Shared>()), post_(std::move(post)) {
  if (!post_) post_ = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

bool StorageAsks::slow(const StorageReader& reader) {
  if (reader.stalled()) return true;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->overdueLocked(&reader, Clock::now());
}

size_t StorageAsks::underWay() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  size_t count = 0;
  for (const auto& [key, q] : shared_->questions) count += q.underWay ? 1 : 0;
  return count;
}

StorageAsks::Told StorageAsks::ask(const std::shared_ptr<StorageReader>& reader, Kind kind, const std::string& body,
                                   const Options& options, const OnTold& onTold) {
  if (!reader) return Told{State::Failed, {}, Clock::now()};
  const Key key{reader.get(), kind, body};
  std::unique_lock<std::mutex> lock(shared_->mutex);
  const auto now = Clock::now();
  shared_->pruneLocked(now);
  // Not waited for: it did not answer its last request, or keeps a question unanswered.
  const bool slow = reader->stalled() || shared_->overdueLocked(reader.get(), now);
  Question& q = shared_->questions[key];
  if (q.reader.lock() != reader) {
    // A new question, or one to a storage whose reader was made again: nothing told yet.
    q.reader = reader;
    q.last.reset();
  }
  if (q.last && now - q.last->at <= options.fresh) return *q.last;
  if (!q.underWay) {
    q.underWay = true;
    q.askedAt = now;
    const uint64_t number = ++q.asked;
    auto job = [shared = shared_, reader, kind, body, key, number, onTold] {
      std::optional<std::string> answer;
      try {
        switch (kind) {
          case Kind::Time:
            answer = reader->getInfo(body);
            break;
          case Kind::MediaInfo:
            answer = reader->getMediaInfo(body);
            break;
          case Kind::Data:
            if (auto bytes = reader->getBinary(body)) answer = bytes->empty() ? std::string() : std::string("bytes");
            break;
        }
      } catch (const std::exception& e) {
        LOG_ERROR << "Asking storage " << reader->address() << " failed: " << e.what();
      }
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        auto it = shared->questions.find(key);
        if (it != shared->questions.end() && it->second.asked == number) {
          it->second.underWay = false;
          it->second.told = number;
          it->second.last = Told{answer ? State::Answered : State::Failed, answer.value_or(std::string()),
                                 Clock::now()};
        }
      }
      shared->changed.notify_all();
      if (onTold) onTold(answer);
    };
    lock.unlock();
    post_(std::move(job));
    lock.lock();
  }
  const uint64_t awaited = q.asked;
  if (!slow) shared_->changed.wait_until(lock, options.deadline, [&] { return q.told >= awaited; });
  if (q.told >= awaited && q.last) return *q.last;
  if (q.last && Clock::now() - q.last->at <= options.usable) return *q.last;
  return Told{};
}

}  // namespace edgecast::storage
