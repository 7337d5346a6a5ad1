#pragma once
// Which storage servers hold which resource: one StorageReader per configured storage that
// answers, every resource id of its "/list" mapped to the storages that list it (in the
// order of "storages"), refreshed every refresh period; and the relay of new-entry
// notifications to one subscriber, only from the storage that serves that resource.
//
// Each storage's "/list" is read on a thread of its own ("storage_list"), and each list
// counts as soon as it comes: a storage that takes the request and never answers holds up
// only its own next read, never the lists of the others, so what only it holds is all that
// waits for its time limit. The thread "storage_manager" starts the rounds (every refresh
// period, and at once when a resource no storage is known to hold is asked for); a storage
// whose read of an earlier round still runs reads again when it ends.
//
// One storage serves a resource: the first of the list that answers, and it stays the one
// while it answers (a storage that comes back does not take its resources back, so players
// stay on one storage's media). A resource is taken by a storage when it is first served
// (a lookup), so when a later storage's list comes first its resources are served from it
// at once, and an earlier storage whose list comes after that takes none of what was
// served meanwhile; what nobody asked for meanwhile is served by the first that lists it.
// A storage that fails a read (no connection, a time-out, a server error) hands its
// resources to the next storage that lists them at once, and the lists are read again at
// once (at most once a second for one resource), without waiting for the refresh period. A
// storage that answers but whose feed stopped while another's goes on hands its resources to
// that one too, by a rule on what they hold and the wall clock (feed_rule.h, feedAhead; the
// live windows cache::SegmentCache builds ask it), and gets them back once its feed resumes.
//
//   auto storages = std::make_shared<storage::StorageManager>(config.storages, 30, statistics);
//   storages->setNewEntryCallback(subscriber);        // (resource id, sequence)
//   std::shared_ptr<storage::StorageReader> reader = storages->getStorageForResource("cam1");
//
// Lock order on the new-entry path: notification client, reader, this manager's map mutex,
// then whatever the subscriber takes; a list that is counted takes the lists' mutex, then
// a reader's (to install its relay) or the map mutex, never the other way round. A count
// swaps the maps into locals under the map mutex and lets them go after unlocking, and a
// relay never owns its reader (it compares the reader's address under the map mutex), so a
// reader is never destroyed under the map mutex nor on its own receive thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/statistics/statistics_api.h"
#include "edgecast/src/common/worker_pool.h"
#include "edgecast/src/storage/feed_rule.h"
#include "edgecast/src/storage/storage_asks.h"
#include "edgecast/src/storage/storage_reader.h"

namespace edgecast::storage {

class StorageManager {
 public:
  using NewEntryCallback = StorageReader::NewEntryCallback;
  using ReaderFactory = std::function<std::shared_ptr<StorageReader>(const std::string& address)>;
  static constexpr uint64_t kDefaultRefreshPeriod = 30;  // seconds, for a period of 0

  // startThread false leaves the refresh thread out; tests then call refreshStorages.
  StorageManager(const std::list<std::string>& addresses, uint64_t refreshPeriod,
                 std::shared_ptr<statistics::StatisticsApi> statistics, ReaderFactory factory = {},
                 bool startThread = true);
  virtual ~StorageManager();
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // The storage that serves the resource, or empty when no storage lists it.
  std::shared_ptr<StorageReader> getStorageForResource(const std::string& id);
  // Every storage that lists the resource, the one that serves it first, then the others
  // that answer, then those that failed their last request (in the order of "storages").
  // Empty when no storage lists it: the refresh thread is asked to look for it at once.
  std::vector<std::shared_ptr<StorageReader>> storagesFor(const std::string& id);
  // A read of the resource on `reader` gave no answer: when the storage failed (see
  // StorageReader::failing), the resource is served by the next storage that lists it and
  // the lists are read again at once.
  void readFailed(const std::string& id, const StorageReader& reader);
  // What one storage gave for a read of a resource: what was asked (the reads stop), an
  // answer without it (another storage may hold it: a segment one storage lost), or no
  // answer (a failure).
  enum class Read { Served, Lacks, Failed };
  struct InTurn {
    bool served = false;    // some storage gave what was asked
    bool answered = false;  // some storage answered, with it or without (else: no answer)
  };
  // What one read of one storage gave, with what it read (when Served).
  template <typename T>
  struct Got {
    Read read = Read::Failed;
    T value{};
  };
  template <typename T>
  struct Turn : InTurn {
    T value{};  // what the storage that served read
  };
  // The failover step of every read of a resource: asks `readers` (as storagesFor orders
  // them, those that do not answer now last: answering) in turn until one serves. Where
  // there are several, each is waited for at most its patience (patience(reader,
  // answerWait(id))), through the storages' bounded ask (StorageAsks::start), and one that
  // did not answer by then counts as no answer for now (the next one is asked); when no other
  // storage served, those reads are waited for on to their end (a storage that answers
  // slowly may hold what no faster one does), unless their storage stalled meanwhile. The
  // only one is read on the caller's thread (nothing else could answer). A failed read is
  // reported as readFailed reports it, so a failing storage gives up the resource to the
  // next; a storage that answered without what was asked is no failure. `read` may run on
  // after the call returned (a read not answered in time): it must own what it captures.
  template <typename T>
  Turn<T> readInTurn(const std::string& id, const std::vector<std::shared_ptr<StorageReader>>& readers,
                     const std::function<Got<T>(StorageReader&)>& read) {
    Turn<T> turn;
    const auto wait = answerWait(id);
    const bool bounded = readers.size() > 1;
    // What one storage gave: true when it served (the turn ends).
    auto take = [&](const std::shared_ptr<StorageReader>& reader, Got<T>& got) {
      switch (got.read) {
        case Read::Served:
          turn.served = turn.answered = true;
          turn.value = std::move(got.value);
          return true;
        case Read::Lacks:
          turn.answered = true;
          break;
        case Read::Failed:
          readFailed(id, *reader);
          break;
      }
      return false;
    };
    std::vector<std::pair<std::shared_ptr<StorageReader>, std::shared_ptr<StorageAsks::Read<Got<T>>>>> late;
    for (const auto& reader : answering(readers, wait)) {
      if (!reader) continue;
      Got<T> got;
      if (!bounded) {
        got = read(*reader);
      } else {
        const auto patient = patience(*reader, wait);
        const auto began = std::chrono::steady_clock::now();
        auto started = asks_.start<Got<T>>(reader, [read, reader] { return read(*reader); });
        if (auto told = started->wait(began + patient)) {
          got = std::move(*told);
        } else {
          if (!started->ended()) {
            notInTime(id, *reader, patient);
            if (answersLate(*reader, began, wait)) late.emplace_back(reader, std::move(started));
          }
          continue;
        }
      }
      if (take(reader, got)) return turn;
    }
    // Nothing served: the storages that did not answer in time but answer late may yet
    // (within their own time limits), unless they stalled meanwhile (a request of theirs got
    // no answer).
    for (auto& [reader, started] : late) {
      if (reader->stalled() && !started->ended()) continue;
      auto told = started->wait(std::chrono::steady_clock::now() + kLateReadLimit);
      if (!told) continue;
      LOG_INFO << "Storage " << reader->address() << " answered a read of resource " << id << " late";
      if (take(reader, *told)) return turn;
    }
    return turn;
  }
  // `readers` with those that do not answer now last (each group in its order): one that
  // failed its last request, or whose question or read has been under way longer than its
  // patience (patience(reader, wait): it takes requests and does not answer them).
  std::vector<std::shared_ptr<StorageReader>> answering(std::vector<std::shared_ptr<StorageReader>> readers,
                                                        std::chrono::steady_clock::duration wait);
  // How long a read a player waits for waits for `reader`, whose resource's bounded wait is
  // `wait` (answerWait): `wait`, or, for a storage whose answers take longer now
  // (StorageReader::answerTime), that time and a margin (a second and a quarter of it), at
  // most kLateReadLimit. A hung storage (it answers nothing) is waited for as its answers
  // before took, a slow one as long as its answers take now.
  static std::chrono::milliseconds patienceFor(std::chrono::milliseconds answerTime, std::chrono::milliseconds wait);
  // Whether `reader`, which did not answer a read begun at `since` within its patience, is to
  // be waited for on when no other storage serves (readInTurn's late reads, a segment's late
  // turn): a storage that answers, only late (it answered a request since then, or its answers
  // lately took half the bounded wait `wait` or more, StorageReader::answerTime) and did not
  // stall. One that answered at once before and nothing since (hung) is not: no read waits for
  // its request time-out.
  static bool answersLate(const StorageReader& reader, std::chrono::steady_clock::time_point since,
                          std::chrono::steady_clock::duration wait);
  std::chrono::milliseconds patience(const StorageReader& reader, std::chrono::steady_clock::duration wait) const;
  // The longest a read of a storage that answers is waited for: a storage request's time limit
  // (StorageLimits::request), after which the read has ended anyway.
  static constexpr std::chrono::milliseconds kLateReadLimit{StorageLimits{}.request + std::chrono::seconds(1)};
  // How long a player's answer waits for one storage of resource `id` that does not answer
  // (the serving one of a live window, or a failover read): about the hold a player bears, a
  // target duration, taken as the longest segment noted for `id` (noteSegmentLength) rounded
  // up to a whole second, from kMinAnswerWait to kMaxAnswerWait; kAnswerWait before any.
  static constexpr std::chrono::milliseconds kAnswerWait{2000};
  static constexpr std::chrono::milliseconds kMinAnswerWait{1000};
  static constexpr std::chrono::milliseconds kMaxAnswerWait{8000};
  std::chrono::milliseconds answerWait(const std::string& id);
  // The longest segment (ticks) of a live window of `id` just built.
  void noteSegmentLength(const std::string& id, uint64_t ticks);
  // Whether a live window of `id` was built (noted) since a list last named it.
  bool windowBuilt(const std::string& id);
  // The stall rule (feed_rule.h) of a live window of resource `id` that `readers.front()`,
  // the storage serving it, answered to the "/time" body `body`: its newest segment of
  // `track` ends at `servingEnd`, its longest lasts `segment` (ticks). Answers the reader (an
  // index in `readers`) the resource goes to, with its answer to `body`, or none: the serving
  // storage stays. Other storages are asked (StorageAsks, in jobs of their own) only while
  // the serving feed is late beyond its ordinary lag, and waited for at most
  // StorageAsks::kWait then (not at all where one does not answer); or, while the resource
  // is away from the storage the rule left, that storage, without waiting (to give the
  // resource back once its feed resumes). An answer told before serves for a while (a few
  // segment durations), and a storage's newest segment's bytes are asked as soon as its
  // answer is told, so that it is followed only where it serves them. While the serving
  // feed is late, the other storages' new entries of the resource are relayed too where
  // their number is ahead of the newest the serving storage announced by more than one: the
  // live playlists built before are built again as soon as another storage holds media the
  // serving one lacks.
  struct FeedAhead {
    size_t index = 0;  // in `readers`
    std::string answer;
    bool back = false;  // to the storage the rule left before (its feed resumed)
  };
  std::optional<FeedAhead> feedAhead(const std::string& id, const std::vector<std::shared_ptr<StorageReader>>& readers,
                                     uint16_t track, const std::string& body, uint64_t servingEnd, uint64_t segment);
  // Whether the stall rule moved the resource away from the storage that served it (until it
  // goes back): the live windows then list nothing that begins past the clock.
  bool followed(const std::string& id);
  // The one bounded ask of the storages (storage_asks.h).
  StorageAsks& asks() { return asks_; }
  // `reader` serves the resource from now on (feedAhead chose it), when it lists the resource
  // and answers; a Warning names both storages.
  void serveFrom(const std::string& id, const StorageReader& reader);
  // A resource that no storage is known to hold was asked for, or announced by a storage:
  // the refresh thread looks at once, at most once a second for one id (and a refresh that
  // runs meanwhile is followed by another). Never waits for the network.
  void lookFor(const std::string& id);
  // Waits for a running relay call; never call it from the subscriber.
  void setNewEntryCallback(NewEntryCallback callback);
  // On reload: the next refresh uses the new list; a shorter period ends a running wait.
  void updateStorages(const std::list<std::string>& addresses, uint64_t refreshPeriod);
  // How many storages are configured.
  size_t storageCount();
  // Whether the last list read of every configured storage succeeded (none is away now).
  bool everyStorageListed();
  // Whether every configured storage that may still hold what fills a hole lists what it
  // holds: each one's last list read succeeded, or it has answered none for longer than
  // `gone` (counted from the start for one never listed): a storage that is away for that
  // long (stopped, unreachable) is not waited for to judge holes any more.
  bool everyStorageMayTell(std::chrono::steady_clock::duration gone = kGoneAfter);
  static constexpr std::chrono::seconds kGoneAfter{60};
  // Whether a resource is stored, as the lists last read tell: some storage lists it; no
  // storage lists it and every configured storage answered its last list read (or none is
  // configured), so none holds it; or no storage lists it while one did not answer its last
  // read or was not read yet, so that one may hold it.
  enum class Holding { Listed, Unlisted, Unknown };
  Holding holding(const std::string& id);
  // Warns "No storage for resource: <id>" once while the resource has no storage: again only
  // after a list names it or every storage answers again (a storage's restart is one Warning
  // per resource asked for, not one per request).
  void warnNoStorage(const std::string& id);
  // How long a live playlist or MPD built before is answered again while no storage answers
  // for its resource ("live_hold_period", seconds).
  void setLiveHold(uint64_t seconds) { liveHold_ = seconds; }
  uint64_t liveHold() const { return liveHold_.load(); }
  // Reads every storage's list once (a storage whose read still runs reads again when it
  // ends) and returns when each of those reads has been counted: for tests, which run
  // without the refresh thread (whose rounds never wait for a storage).
  void refreshStorages();
  void collectStatistics(boost::property_tree::ptree& tree);

 private:
  using ReaderMap = std::unordered_map<std::string, std::shared_ptr<StorageReader>>;
  using ReadersMap = std::unordered_map<std::string, std::vector<std::shared_ptr<StorageReader>>>;
  using Candidates = std::vector<std::shared_ptr<StorageReader>>;
  class ListPoller;
  // A storage whose last list was read: its reader and the ids it listed.
  struct Listed {
    std::shared_ptr<StorageReader> reader;
    std::vector<std::string> ids;
  };
  using Reads = std::vector<std::pair<std::shared_ptr<ListPoller>, uint64_t>>;

  void run(std::stop_token stop);
  // Asks every configured storage for its list (making and retiring list pollers after a
  // reload); never waits for the network. The reads asked for, by poller.
  Reads startRound();
  // One read of a storage's list on its poller's thread: `reader` is made when empty and
  // emptied when the read fails. The ids listed, or none when the read failed.
  std::optional<std::vector<std::string>> readList(const std::string& address, std::shared_ptr<StorageReader>& reader);
  // A poller's read ended: its storage's list counts from now on (or, failed, no longer).
  void counted(const ListPoller& poller, const std::shared_ptr<StorageReader>& reader,
               std::optional<std::vector<std::string>> ids);
  // Builds the maps again from lists_ in the order of "storages" and puts them in place;
  // under listsMutex_. `published`: the storage whose list changed (its duplicates are
  // logged).
  void publishLocked(const std::string& published);
  // The storage that serves `id` among its candidates: the one it is served by while that
  // answers, else the first that answers, else the one it had (or the first), to be asked
  // again. Under mapsMutex_; records nothing.
  std::shared_ptr<StorageReader> chosenLocked(const std::string& id, const Candidates& candidates) const;
  // The same, kept as the one that serves `id` from now on (a lookup serves it).
  std::shared_ptr<StorageReader> servingLocked(const std::string& id, const Candidates& candidates);
  void relay(const StorageReader* reader, const std::string& id, unsigned sequence);
  // A failover read of `id` on `reader` was not answered within `wait` (logged).
  void notInTime(const std::string& id, const StorageReader& reader, std::chrono::milliseconds wait);

  std::list<std::string> addresses_;
  std::mutex addressesMutex_;
  std::atomic<uint64_t> refreshPeriod_;
  std::atomic<uint64_t> liveHold_{30};
  ReaderMap readersByAddress_;
  ReadersMap readersByResource_;
  // The storage each resource is served by (compared by address, never dereferenced).
  std::unordered_map<std::string, const StorageReader*> serving_;
  // The resources warned of as having no storage, since a list last named them.
  std::unordered_set<std::string> warnedUnserved_;
  // Per resource, the newest number each storage announced (readers compared by address,
  // never dereferenced).
  std::unordered_map<std::string, std::unordered_map<const StorageReader*, uint32_t>> announced_;
  // The resources whose serving storage's feed is late (feedAhead): their other storages'
  // new entries are relayed.
  std::unordered_set<std::string> watched_;
  // Per resource, what the stall rule knows: the serving feed's ordinary lag, the storage it
  // left (to give the resource back to) with that one's lag, and when it last switched.
  struct FeedState {
    const StorageReader* lagOf = nullptr;  // whose feed `lag` learns
    FeedLag lag;
    std::string left;  // the address of the storage left (a new reader of it counts too)
    FeedLag leftLag;
    std::optional<std::chrono::steady_clock::time_point> switchedAt;
  };
  std::unordered_map<std::string, FeedState> feeds_;
  // Per resource, the longest segment of its last live window (answerWait).
  std::unordered_map<std::string, uint64_t> segmentTicks_;
  std::mutex mapsMutex_;
  NewEntryCallback newEntryCallback_;
  std::shared_ptr<statistics::StatisticsApi> statistics_;
  ReaderFactory factory_;
  // The threads of the reads a player waits for with a deadline (StorageAsks::within): their
  // callers hold worker-pool threads. Destroying it waits for the reads under way.
  common::WorkerPool reads_;
  StorageAsks asks_;
  // The storages' list pollers and what they last read; taken before mapsMutex_ (never
  // under it), never by a relay.
  std::mutex listsMutex_;
  std::vector<std::string> order_;  // the configured addresses, each once, in order
  std::unordered_map<std::string, std::shared_ptr<ListPoller>> pollers_;
  // Pollers of addresses that left the list, until their last read has ended.
  std::vector<std::shared_ptr<ListPoller>> retired_;
  std::unordered_map<std::string, Listed> lists_;
  // When each address last answered its list read (everyStorageMayTell), and when the
  // manager began (for an address never listed).
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> listedAt_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  bool stopping_ = false;
  // Wakes the waiting refresh thread on stop and on a new period.
  std::mutex waitMutex_;
  std::condition_variable_any wake_;
  uint64_t wakeups_ = 0;  // under waitMutex_
  bool refreshNow_ = false;  // under waitMutex_: a lookFor asks for a refresh
  // When each id was last looked for.
  std::mutex lookMutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> lookedFor_;
  std::jthread thread_;  // declared last: stopped and joined first
};

}  // namespace edgecast::storage
