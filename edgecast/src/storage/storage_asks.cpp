#include "edgecast/src/storage/storage_asks.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "common/logger.h"

namespace edgecast::storage {

struct StorageAsks::Question {
  std::weak_ptr<StorageReader> reader;  // the reader the answers are of (an address may be reused)
  bool underWay = false;
  Clock::time_point askedAt;  // when the oldest question under way was sent (how overdue it is)
  Clock::time_point sentAt;   // when the last one was sent (whether it is joined)
  uint64_t asked = 0;  // the number of the last question sent
  uint64_t told = 0;   // the number of the question `last` answers
  std::optional<Told> last;
  Clock::duration kept{};  // how long `last` is kept for its callers
};

struct StorageAsks::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, Question> questions;
  // Reads under way (`within`): by reader and ticket, when each began.
  std::map<std::pair<const StorageReader*, uint64_t>, Clock::time_point> reads;
  uint64_t tickets = 0;

  // Whether a question (with `withReads`, or a read) to `reader` has waited longer than
  // `patience`; under mutex. A read a player waits for (a segment's bytes) may take its time:
  // it holds up no question of another's.
  bool overdueLocked(const StorageReader* reader, Clock::time_point now, Clock::duration patience,
                     bool withReads) const {
    for (auto it = questions.lower_bound(Key{reader, Kind::Time, std::string()});
         it != questions.end() && std::get<0>(it->first) == reader; ++it) {
      if (it->second.underWay && now - it->second.askedAt > patience) return true;
    }
    if (!withReads) return false;
    for (auto it = reads.lower_bound({reader, 0}); it != reads.end() && it->first.first == reader; ++it) {
      if (now - it->second > patience) return true;
    }
    return false;
  }

  Clock::time_point pruned{};

  // Lets go of answers no caller uses any more (at most once a second); under mutex.
  void pruneLocked(Clock::time_point now) {
    constexpr size_t kPruneSize = 1024;
    if (questions.size() < kPruneSize || now - pruned < std::chrono::seconds(1)) return;
    pruned = now;
    for (auto it = questions.begin(); it != questions.end();) {
      const Question& q = it->second;
      const bool old = !q.underWay && (!q.last || now - q.last->at > q.kept || q.reader.expired());
      it = old ? questions.erase(it) : std::next(it);
    }
  }
};

StorageAsks::StorageAsks(Post post, Post readPost)
    : shared_(std::make_shared<Shared>()), post_(std::move(post)), readPost_(std::move(readPost)) {
  if (!post_) post_ = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  if (!readPost_) readPost_ = post_;
}

bool StorageAsks::overdue(const StorageReader& reader, Clock::duration patience) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->overdueLocked(&reader, Clock::now(), patience, true);
}

uint64_t StorageAsks::startRead(const StorageReader* reader) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  const uint64_t ticket = ++shared_->tickets;
  shared_->reads.emplace(std::make_pair(reader, ticket), Clock::now());
  return ticket;
}

void StorageAsks::endRead(Shared& shared, const StorageReader* reader, uint64_t ticket) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.reads.erase({reader, ticket});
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
  const bool slow =
      reader->stalled() || shared_->overdueLocked(reader.get(), now, options.patience.value_or(kWait), false);
  Question& q = shared_->questions[key];
  // A minute at least: a caller that waited for it may still be about to read it.
  q.kept = std::max<Clock::duration>({options.fresh, options.usable,
                                      options.freshEmpty.value_or(Clock::duration::zero()), std::chrono::minutes(1)});
  if (q.reader.lock() != reader) {
    // A new question, or one to a storage whose reader was made again: nothing told yet.
    q.reader = reader;
    q.last.reset();
  }
  if (q.last) {
    const bool empty = q.last->state != State::Answered || q.last->answer.empty();
    if (now - q.last->at <= (empty ? options.freshEmpty.value_or(options.fresh) : options.fresh)) return *q.last;
  }
  if (!q.underWay || (options.joinWithin && now - q.sentAt > *options.joinWithin)) {
    if (!q.underWay) q.askedAt = now;
    q.underWay = true;
    q.sentAt = now;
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
    (options.forPlayer ? readPost_ : post_)(std::move(job));
    lock.lock();
  }
  const uint64_t awaited = q.asked;
  if (!slow) shared_->changed.wait_until(lock, options.deadline, [&] { return q.told >= awaited; });
  if (q.told >= awaited && q.last) return *q.last;
  if (q.last && Clock::now() - q.last->at <= options.usable) return *q.last;
  return Told{};
}

}  // namespace edgecast::storage
