#pragma once
// The one way edgecast asks a storage with a deadline. First, a storage that a read does not
// have to wait for: another storage than the one serving a resource (whether it holds what
// fills a hole, a fuller copy of a short segment, whether its feed went on), or a question
// whose answer only improves a build (the main track of a resource); these must hold no
// player up for long, whatever the asked storage does (kWait). Then the storage serving a
// live window, and every storage a read turns to after the first of its turn failed or
// lacked what was asked (StorageManager::readInTurn): a player holds no longer than about a
// target duration for it (StorageManager::answerWait), or, for a storage whose answers take
// longer now, about as long as they take (StorageManager::patience), then gets another
// storage's answer or the window built before. One other kind of question keeps asks of its
// own: the stored time line before a window (source sessions and holes, for the discontinuity count), which
// storage::readStoredHistory (session_history.h) asks every storage at once on jobs of its
// own, waiting for the others than the serving one at most its own kOtherStorageWait (as long
// as kWait) and not at all for a stalled one.
//
// Each question runs as a job of its own (never on the caller's thread) and the caller waits
// for its answer until a deadline it chooses (not at all for a storage that did not answer
// its last request, or that keeps a question unanswered longer than the caller's patience,
// kWait unless it names one). A question asked again while it is under way is not asked
// twice: every caller joins the one under way; an answer that comes after its caller went on
// is kept, so that later builds use it. A storage that did not answer is still asked (its
// answer, when it comes, ends its stall): it is never left out for good. The questions a
// player's answer waits for (a live window of the serving storage, a segment asked for by its
// time) are asked so too, with a patience of the storage's own (StorageManager::patience), so
// that a storage that answers slowly is waited for as long as its answers take and is asked
// one question at a time however many builds wait for it. `start` runs a read a player's
// answer waits for (a segment's bytes: each caller its own, its answer not kept) the
// same way, a job of its own waited for until a deadline, and again, longer, when no other
// storage served (StorageManager::readInTurn).
//
//   storage::StorageAsks asks([](auto job) { common::postToWorkerPool(job); });
//   auto told = asks.ask(reader, StorageAsks::Kind::Time, body, {deadline, 2s, 10s});
//   if (told.state == StorageAsks::State::Answered) ... told.answer ...
//   auto read = asks.start<Bytes>(reader, [reader] { return read(*reader); });
//   if (auto bytes = read->wait(deadline)) ... else if (auto later = read->wait(longer)) ...
//
// Thread-safe; the jobs share the state and may outlive the object.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/logger.h"
#include "edgecast/src/storage/storage_reader.h"

namespace edgecast::storage {

class StorageAsks {
 public:
  using Clock = std::chrono::steady_clock;
  using Post = std::function<void(std::function<void()>)>;
  // The longest a build waits for a storage it does not read from.
  static constexpr std::chrono::milliseconds kWait{500};

  // "/time", "/mediainfo" answer their body; "/data" answers whether bytes came ("" when
  // the storage answered none, "bytes" otherwise): the bytes themselves are not kept.
  enum class Kind { Time, MediaInfo, Data };
  enum class State {
    Answered,  // `answer` holds the storage's answer
    Failed,    // the storage gave no answer (a failure, or a time-out of its request)
    NotYet,    // not told by the deadline (it is still asked; a later call may find it)
  };
  struct Told {
    State state = State::NotYet;
    std::string answer;
    Clock::time_point at;  // when it was told (Answered, Failed)
  };
  struct Options {
    Clock::time_point deadline;  // how long the caller waits (now or earlier: not at all)
    // An answer told within `fresh` is answered without asking again.
    Clock::duration fresh = std::chrono::seconds(2);
    // The same for a failure or an empty answer, when given (what is not there yet may come).
    std::optional<Clock::duration> freshEmpty;
    // Not told by the deadline: an answer told within `usable` is answered instead.
    Clock::duration usable = std::chrono::seconds(2);
    // The storage is not waited for at all when a question to it has been under way longer
    // than this (kWait when none).
    std::optional<Clock::duration> patience;
    // A player's answer waits for it: the question runs on the reads' threads (see the
    // constructor), not on the worker pool its caller may hold.
    bool forPlayer = false;
    // When given, a question under way is joined only while it was asked within this (about
    // as long as the storage's answers take): an older one is taken as lost and asked again,
    // and every caller waiting for it hears the new one's answer.
    std::optional<Clock::duration> joinWithin;
  };
  // Called on the job's thread with the answer (none: no answer) when a question this call
  // started is told; for what must outlive the call (a late answer taken into account).
  using OnTold = std::function<void(const std::optional<std::string>&)>;

  // `post` runs a job on a thread of its own; empty: a thread is started for each. `readPost`
  // runs the reads of `start` and the questions asked for a player (empty: as `post`): their
  // callers wait on the worker pool, so they run on threads that never wait for anything but
  // a storage.
  explicit StorageAsks(Post post = {}, Post readPost = {});

  Told ask(const std::shared_ptr<StorageReader>& reader, Kind kind, const std::string& body, const Options& options,
           const OnTold& onTold = {});
  // Whether a question or read to `reader` has been under way longer than `patience`.
  bool overdue(const StorageReader& reader, Clock::duration patience);

  // A read started by `start`: what it answered, once it ended.
  template <typename T>
  class Read {
   public:
    // Waits for its end until `deadline`: what it answered (taken out: a later call answers
    // none), or none when it did not end by then or ended without an answer (it threw).
    std::optional<T> wait(Clock::time_point deadline) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait_until(lock, deadline, [&] { return ended_; });
      return std::exchange(value_, std::nullopt);
    }
    bool ended() {
      std::lock_guard<std::mutex> lock(mutex_);
      return ended_;
    }

   private:
    friend class StorageAsks;
    std::mutex mutex_;
    std::condition_variable done_;
    bool ended_ = false;
    std::optional<T> value_;
  };
  // Runs `read` (of `reader`) as a job of its own. Its answer is not kept beyond the Read:
  // `read` must own what it captures, since it may run on after its callers went on (until
  // its storage's own time limits); until it ends, it counts as under way for overdue().
  template <typename T>
  std::shared_ptr<Read<T>> start(const std::shared_ptr<StorageReader>& reader, std::function<T()> read) {
    auto slot = std::make_shared<Read<T>>();
    const uint64_t ticket = startRead(reader.get());
    readPost_([slot, read = std::move(read), shared = shared_, reader, ticket] {
      std::optional<T> value;
      try {
        value = read();
      } catch (const std::exception& e) {
        LOG_ERROR << "Reading storage " << reader->address() << " failed: " << e.what();
      }
      endRead(*shared, reader.get(), ticket);
      {
        std::lock_guard<std::mutex> lock(slot->mutex_);
        slot->value_ = std::move(value);
        slot->ended_ = true;
      }
      slot->done_.notify_all();
    });
    return slot;
  }
  // Questions under way, for tests.
  size_t underWay();

 private:
  struct Question;
  struct Shared;
  uint64_t startRead(const StorageReader* reader);
  static void endRead(Shared& shared, const StorageReader* reader, uint64_t ticket);
  using Key = std::tuple<const StorageReader*, Kind, std::string>;
  std::shared_ptr<Shared> shared_;
  Post post_;
  Post readPost_;
};

}  // namespace edgecast::storage
