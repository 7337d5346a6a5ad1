#pragma once
// How edgecast asks a storage a question that a read does not have to wait for: another
// storage than the one serving a resource (whether it holds what fills a hole, a fuller copy
// of a short segment, whether its feed went on), or a question whose answer only improves a
// build (the main track of a resource). The serving storage's answer is enough to answer a
// player; these questions must hold no player up for long, whatever the asked storage does.
// One other kind of question keeps asks of its own: the stored time line before a window
// (source sessions and holes, for the discontinuity count), which storage::readStoredHistory
// (session_history.h) asks every storage at once on jobs of its own, waiting for the others
// than the serving one at most its own kOtherStorageWait (as long as kWait) and not at all
// for a stalled one. The serving storage's own reads (segments, data, media information)
// go through StorageManager and StorageReader, bounded by their request time-out.
//
// Each question runs as a job of its own (never on the caller's thread) and the caller waits
// for its answer until a deadline it chooses (at most kWait from the start of its build; not
// at all for a storage that did not answer its last request, or that keeps a question
// unanswered longer than kWait). A question asked again while it is under way is not asked
// twice; an answer that comes after its caller went on is kept, so that later builds use it.
// A storage that did not answer is still asked (its answer, when it comes, ends its stall):
// it is never left out for good.
//
//   storage::StorageAsks asks([](auto job) { common::postToWorkerPool(job); });
//   auto told = asks.ask(reader, StorageAsks::Kind::Time, body, {deadline, 2s, 10s});
//   if (told.state == StorageAsks::State::Answered) ... told.answer ...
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
    // Not told by the deadline: an answer told within `usable` is answered instead.
    Clock::duration usable = std::chrono::seconds(2);
  };
  // Called on the job's thread with the answer (none: no answer) when a question this call
  // started is told; for what must outlive the call (a late answer taken into account).
  using OnTold = std::function<void(const std::optional<std::string>&)>;

  // `post` runs a job on a thread of its own; empty: a thread is started for each.
  explicit StorageAsks(Post post = {});

  Told ask(const std::shared_ptr<StorageReader>& reader, Kind kind, const std::string& body, const Options& options,
           const OnTold& onTold = {});
  // Whether `reader` is not to be waited for now: it did not answer its last request, or a
  // question to it has waited longer than kWait.
  bool slow(const StorageReader& reader);
  // Questions under way, for tests.
  size_t underWay();

 private:
  struct Question;
  struct Shared;
  using Key = std::tuple<const StorageReader*, Kind, std::string>;
  std::shared_ptr<Shared> shared_;
  Post post_;
};

}  // namespace edgecast::storage
