#pragma once
// edgecast's client of one storage server: the four requests of the storage API and the
// owner of that server's notification client (HTTP port + 1).
//
//   auto reader = std::make_shared<storage::StorageReader>("10.0.0.5:8090");
//   std::optional<std::string> list = reader->getResourcesList();     // GET "/list"
//   std::optional<std::vector<char>> bytes = reader->getBinary(body);  // POST "/data"
//
// Each request blocks its caller for at most the limits (8 s to connect, 10 s in all) and
// gives an empty result unless the answer's status is exactly "200 OK"; a 200 answer with an
// empty body is an engaged, empty result. Every answer is capped in size (StorageLimits): a
// larger one is never read in, gives an empty result like a failed request, and is logged
// once. Requests may run on one reader from many threads.
// "/time", "/mediainfo" and "/data" block a worker-pool thread each: a storage that does
// not answer them may hold only a few (StorageLimits::unanswered, see RequestGate); beyond
// that its requests fail at once until it answers again.
// New-entry lines of the notification port reach the callback with the reader's mutex held:
// never call setNewEntryCallback from the callback or under a lock the callback takes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "edgecast/src/storage/request_gate.h"
#include "edgecast/src/storage/storage_address.h"
#include "edgecast/src/storage/storage_message_client.h"

namespace web {
class Client;
}

namespace edgecast::storage {

struct StorageLimits {
  // The largest "/data" answer: the bytes of one segment of one track with its init.
  static constexpr size_t kDefaultMaxDataBytes = size_t{64} << 20;

  std::chrono::milliseconds connect{8000};
  std::chrono::milliseconds request{10000};
  std::chrono::milliseconds notificationConnect = StorageMessageClient::kConnectTimeout;
  // Answer size caps, in bytes, per request.
  size_t maxDataBytes = kDefaultMaxDataBytes;
  size_t maxListBytes = size_t{8} << 20;
  size_t maxTimeBytes = size_t{16} << 20;
  size_t maxMediaInfoBytes = size_t{1} << 20;
  // Requests a storage that answers nothing may keep waiting, and how long a request
  // beyond them waits for an answer before it is refused (RequestGate).
  size_t unanswered = RequestGate::kDefaultLimit;
  std::chrono::milliseconds unansweredPatience = RequestGate::kDefaultPatience;
};

class StorageReader {
 public:
  using NewEntryCallback = std::shared_ptr<std::function<void(const std::string&, unsigned)>>;

  // Throws std::invalid_argument for an address parseStorageAddress refuses. The
  // notification client is made only for a numeric IPv4 host and a port below 65535.
  explicit StorageReader(const std::string& address, StorageLimits limits = {});
  virtual ~StorageReader();
  StorageReader(const StorageReader&) = delete;
  StorageReader& operator=(const StorageReader&) = delete;

  // On failure, `failure` (when given) tells what answered at the address instead of a
  // storage: nothing, something that is not HTTP, or an HTTP error.
  std::optional<std::string> getResourcesList(std::string* failure = nullptr);
  std::optional<std::string> getInfo(const std::string& body);
  std::optional<std::string> getMediaInfo(const std::string& body);
  std::optional<std::vector<char>> getBinary(const std::string& body);

  void setNewEntryCallback(NewEntryCallback callback);

  const std::string& address() const { return address_; }
  // Whether the last request got no answer from the server (no connection, a time-out, a
  // server error): the server is taken as down until a request of it is answered again.
  bool failing() const { return failing_.load(); }
  // Whether the last of its requests on the worker pool ("/time", "/mediainfo", "/data") got
  // no answer at all (a time-out, no connection, or refused while it answers nothing), until
  // one of them is answered again. Unlike failing(), an answered "/list" does not end it: a
  // storage that answers its list and nothing else stays a storage not to wait for.
  bool stalled() const { return stalled_.load(); }
  // How long its requests on the worker pool take to be answered lately: the longest one
  // answered (an HTTP answer, whatever its status) within the last kAnswerMemory or so; zero
  // when none was. A storage that answers, however slowly, tells by it how long a read of it
  // is worth waiting for (StorageManager::patience); one that takes requests and answers
  // none keeps the time its answers took before.
  static constexpr std::chrono::seconds kAnswerMemory{30};
  std::chrono::milliseconds answerTime() const;
  // When one of its requests on the worker pool was last answered (none yet: the epoch).
  std::chrono::steady_clock::time_point lastAnswer() const;
  bool hasNotifications() const { return messageClient_ != nullptr; }

 private:
  // Sends one request; the body when the status is "200 OK", else empty (logged).
  // `gated`: the request runs on the worker pool and passes the gate.
  std::optional<std::string> request(const char* method, const char* path, const std::string& body, size_t cap,
                                     const char* statusError, bool statusErrorWithBody, const char* exceptionError,
                                     bool gated, std::string* failure = nullptr);
  void onMessage(const api::Message& message);

  const std::string address_;
  const StorageLimits limits_;
  std::shared_ptr<web::Client> client_;
  RequestGate gate_;
  std::unique_ptr<StorageMessageClient> messageClient_;
  std::mutex mutex_;
  NewEntryCallback newEntryCallback_;
  std::atomic<bool> failing_{false};
  std::atomic<bool> stalled_{false};
  // The longest answer time of the current span of kAnswerSpan and of the one before.
  static constexpr std::chrono::seconds kAnswerSpan = kAnswerMemory / 2;
  void noteAnswerTime(std::chrono::steady_clock::duration took);
  mutable std::mutex answerMutex_;
  std::chrono::steady_clock::time_point answerSpan_;  // when the current span began
  std::chrono::steady_clock::duration answerLongest_{};
  std::chrono::steady_clock::duration answerLongestBefore_{};
  std::chrono::steady_clock::time_point lastAnswer_{};
};

}  // namespace edgecast::storage
