#pragma once
// The one way edgecast asks a storage with a deadline. First, a storage that a read does not
// have to wait for: another storage than the one serving a resource (whether it holds what
// fills a hole, a fuller copy of a short segment, whether its feed went on), or a question
// whose answer only improves a build (the main track of a resource); these must hold no
// player up for long, whatever the asked storage does (kWait). Then the storage serving a
// live window, and every storage a read turns to after the first of its turn failed or
// lacked what was asked (StorageManager::readInTurn): a player holds no longer than about a
// target duration for it (StorageManager::answerWait), then gets another storage's answer or
// the window built before. One other kind of question keeps asks of its own: the stored time
// line before a window (source sessions and holes, for the discontinuity count), which
// storage::readStoredHistory (session_history.h) asks every storage at once on jobs of its
// own, waiting for the others than the serving one at most its own kOtherStorageWait (as long
// as kWait) and not at all for a stalled one.
//
// Each question runs as a job of its own (never on the caller's thread) and the caller waits
// for its answer until a deadline it chooses (not at all for a storage that did not answer
// its last request, or that keeps a question unanswered longer than kWait). A question asked
// again while it is under way is not asked twice; an answer that comes after its caller went
// on is kept, so that later builds use it. A storage that did not answer is still asked (its
// answer, when it comes, ends its stall): it is never left out for good. `within` runs a read
// a player's answer waits for (the serving storage's window, a segment's bytes: each caller
// its own, its answer not kept) the same way, a job of its own waited for until a deadline;
// the caller leaves out a storage whose reads are overdue by its own measure (overdue()).
//
//   storage::StorageAsks asks([](auto job) { common::postToWorkerPool(job); });
//   auto told = asks.ask(reader, StorageAsks::Kind::Time, body, {deadline, 2s, 10s});
//   if (told.state == StorageAsks::State::Answered) ... told.answer ...
//   std::optional<Bytes> bytes = asks.within<Bytes>(reader, deadline, [reader] { return read(*reader); });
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
  };
  // Called on the job's thread with the answer (none: no answer) when a question this call
  // started is told; for what must outlive the call (a late answer taken into account).
  using OnTold = std::function<void(const std::optional<std::string>&)>;

  // `post` runs a job on a thread of its own; empty: a thread is started for each. `readPost`
  // runs the reads of `within` (empty: as `post`): callers of `within` wait on the worker pool,
  // so their reads run on threads that never wait for anything but a storage.
  explicit StorageAsks(Post post = {}, Post readPost = {});

  Told ask(const std::shared_ptr<StorageReader>& reader, Kind kind, const std::string& body, const Options& options,
           const OnTold& onTold = {});
  // Whether `reader` is not to be waited for now: it did not answer its last request, or a
  // question or read to it has been under way longer than `patience` (a question's caller
  // leaves out overdue reads: only its questions count there).
  bool slow(const StorageReader& reader, Clock::duration patience = kWait);
  // Whether a question or read to `reader` has been under way longer than `patience`.
  bool overdue(const StorageReader& reader, Clock::duration patience);

  // Runs `read` (of `reader`) as a job of its own and waits for it until `deadline`: what it
  // answered, or none when it did not end by then. Its answer is not kept: `read` must own
  // what it captures, since it may run on after this returns (until its storage's own time
  // limits); until it ends, it counts as under way for slow() and overdue().
  template <typename T>
  std::optional<T> within(const std::shared_ptr<StorageReader>& reader, Clock::time_point deadline,
                          std::function<T()> read) {
    struct Slot {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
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
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->value = std::move(value);
      }
      slot->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(slot->mutex);
    slot->done.wait_until(lock, deadline, [&] { return slot->value.has_value(); });
    return std::move(slot->value);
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
