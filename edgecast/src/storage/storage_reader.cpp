/*
 * Asks one storage server over HTTP for its list, times, media info and data, and passes on the
 * new entries it announces on a second connection. The public reads all go through request(),
 * which turns every outcome into a body or nothing and keeps the state by which others judge the
 * storage: failing_, stalled_ and the recent answer times. Reads for resources pass a gate that
 * refuses them at once while too many wait unanswered; the list read goes round it, so it can
 * still reach a storage whose gate is shut. Notifications take their own path, from the message
 * client's receive thread through onMessage to the callback, under mutex_.
 */
#include "edgecast/src/storage/storage_reader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/logger.h"
#include "web/client.h"

namespace edgecast::storage {

namespace {

// Throws on an address that does not parse, so a reader with an unusable address is never
// constructed.
StorageAddress checkedAddress(const std::string& text) {
  auto address = parseStorageAddress(text);
  if (!address) throw std::invalid_argument("Invalid storage address: " + text);
  return *address;
}

// What stands at a storage address instead of a storage server, from how the exchange
// failed.
std::string describeFailure(const web::ClientError& e, std::chrono::milliseconds limit) {
  using Stage = web::ClientError::Stage;
  // Whole seconds are written as such: 8000 ms gives "8 s", while 1500 ms stays "1500 ms".
  const std::string within = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                       : std::to_string(limit.count()) + " ms";
  switch (e.stage()) {
    case Stage::Connect:
      return std::string("nothing answers HTTP there: ") + e.what();
    case Stage::NoAnswer:
      return "no HTTP answer: the connection is taken but nothing comes back within " + within;
    case Stage::Closed:
      return "no HTTP answer: the connection is taken and closed without an answer";
    case Stage::NotHttp:
      return "no HTTP answer: what comes back is not HTTP";
    case Stage::Other:
      break;
  }
  return e.what();
}

bool numericIpv4(const std::string& host) {
  in_addr ignored{};
  return ::inet_pton(AF_INET, host.c_str(), &ignored) == 1;
}

}  // namespace

StorageReader::StorageReader(const std::string& address, StorageLimits limits)
    : address_(address), limits_(limits), gate_(limits.unanswered, limits.unansweredPatience) {
  const StorageAddress parsed = checkedAddress(address);
  web::ClientOptions options;
  options.connectTimeout = limits.connect;
  options.requestTimeout = limits.request;
  client_ = std::make_shared<web::Client>(parsed.host + ":" + std::to_string(parsed.port), web::Client::Scheme::Http,
                                          options);
  // Notifications come from HTTP port + 1: none for a bare host (no port given), for port
  // 65535 (the next port does not exist) or for a host name (numeric addresses only).
  if (address.find(':') == std::string::npos || parsed.port == 65535 || !numericIpv4(parsed.host)) return;
  // An HTTP port of 8090 gives 8091. The check above keeps 65535 out, which would wrap to 0 here.
  const unsigned short notifyPort = static_cast<unsigned short>(parsed.port + 1);
  LOG_DEBUG << "Creating message client: " << parsed.host << ":" << notifyPort;
  messageClient_ = std::make_unique<StorageMessageClient>(parsed.host, notifyPort, limits.notificationConnect);
  messageClient_->setHandler([this](const api::Message& message) { onMessage(message); });
}

// The handler goes first, and without mutex_ held: a running call holds the client's mutex and
// then takes mutex_, so taking them in the opposite order could deadlock. For the same reason the
// reader must not be destroyed from within its own callback.
StorageReader::~StorageReader() {
  // No handler call can reach this reader after setHandler returns.
  if (messageClient_) messageClient_->setHandler({});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    newEntryCallback_.reset();
  }
  messageClient_.reset();
}

void StorageReader::setNewEntryCallback(NewEntryCallback callback) {
  // Declared before the lock, so the old callback is destroyed after mutex_ is released, and
  // whatever its destructor does cannot run into this mutex. Taking the lock waits for a running
  // callback, so the callback itself must not call this method.
  NewEntryCallback previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous = std::move(newEntryCallback_);
  newEntryCallback_ = std::move(callback);
}

void StorageReader::onMessage(const api::Message& message) {
  const std::optional<api::NewEntry> entry = api::readNewEntry(message);
  if (!entry) return;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    // The callback runs with mutex_ held, which is what lets setNewEntryCallback promise that the
    // old one is no longer running when it returns. Both the holder and the function in it may be
    // empty.
    if (newEntryCallback_ && *newEntryCallback_) (*newEntryCallback_)(entry->rid, entry->sequence);
  } catch (const std::exception&) {
    // A failing subscriber drops this notification only.
  }
}

// Gives the body for "200 OK" and nothing for any other outcome; callers tell a storage that lacks
// something from one that failed by failing_. `failure`, when given, receives the reason in words.
// An ungated request updates failing_ but leaves stalled_ and the answer times alone.
std::optional<std::string> StorageReader::request(const char* method, const char* path, const std::string& body,
                                                  size_t cap, const char* statusError, bool statusErrorWithBody,
                                                  const char* exceptionError, bool gated, std::string* failure) {
  RequestGate::Entry entry;
  if (gated) {
    entry = gate_.enter();
    // A refused request never reaches the network and holds no ticket, so it returns without
    // calling leave(). It still marks the storage as failing and stalled, so that callers turn to
    // another one.
    if (!entry.admitted) {
      failing_ = true;
      stalled_ = true;
      if (entry.firstRefusal) {
        LOG_ERROR << "Storage " << address_ << " does not answer: " << gate_.waiting()
                  << " requests wait for it; its requests fail at once until it answers again";
      }
      return std::nullopt;
    }
  }
  bool answered = false;
  std::shared_ptr<web::Client> client = client_;  // outlives the reader if need be
  std::optional<std::string> result;
  const auto sent = std::chrono::steady_clock::now();
  try {
    web::ClientResponse answer = client->request(method, path, body, {}, cap);
    answered = true;
    if (gated) noteAnswerTime(std::chrono::steady_clock::now() - sent);
    // A server error counts as no answer; any other status is the server's answer.
    failing_ = std::atoi(answer.status.c_str()) >= 500;
    // The status is compared as whole text. "404 Not Found" gives no result but leaves failing_
    // false, as the storage did answer; "503 Service Unavailable" is read by atoi as 503 and sets
    // it.
    if (answer.status != "200 OK") {
      if (failure) *failure = "an HTTP error: " + std::string(method) + " " + path + " is answered " + answer.status;
      if (statusErrorWithBody) {
        LOG_WARN << statusError << body;
      } else {
        LOG_WARN << statusError;
      }
    } else {
      result = std::move(answer.body);
    }
  } catch (const web::ClientAnswerTooLarge&) {
    // An oversized answer is still an answer: it clears stalled_ and counts as answered at the
    // gate, though its bytes are dropped.
    answered = true;
    if (failure) *failure = "the answer to " + std::string(path) + " is too large";
    LOG_ERROR << "Storage " << address_ << " answered " << path << " with more than " << cap
              << " bytes: taken as a storage error";
  } catch (const std::exception& e) {
    failing_ = true;
    LOG_WARN << exceptionError << e.what();
    if (failure) {
      // The client tells how far the exchange came; anything else is said as it is.
      const auto* clientError = dynamic_cast<const web::ClientError*>(&e);
      *failure = clientError ? describeFailure(*clientError, limits_.request) : e.what();
    }
  }
  if (gated) stalled_ = !answered;
  // Each admitted request hands its ticket back here, whether it was answered or not, or the gate
  // would go on counting it as waiting.
  if (gated && gate_.leave(entry.ticket, answered)) LOG_INFO << "Storage " << address_ << " answers again";
  return result;
}

// Keeps the longest answer time over two neighbouring spans, so that one slow answer is forgotten
// after a while without storing every sample. An answer that comes 1.5 spans after the current
// span began moves its maximum to answerLongestBefore_ and opens a new span; one that comes after
// 2 spans or more finds both maxima too old and starts from zero.
void StorageReader::noteAnswerTime(std::chrono::steady_clock::duration took) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(answerMutex_);
  lastAnswer_ = now;
  if (now - answerSpan_ >= kAnswerSpan) {
    answerLongestBefore_ = now - answerSpan_ < 2 * kAnswerSpan ? answerLongest_ : std::chrono::steady_clock::duration{};
    answerLongest_ = {};
    answerSpan_ = now;
  }
  answerLongest_ = std::max(answerLongest_, took);
}

// Changes nothing, so it has to judge the age of the maxima itself: within the current span both
// count, in the one after it only answerLongest_, and later the result is zero, as when no answer
// was timed. Rounding up keeps a short time from becoming 0: 0.3 ms gives 1 ms.
std::chrono::milliseconds StorageReader::answerTime() const {
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{};
  {
    std::lock_guard<std::mutex> lock(answerMutex_);
    if (now - answerSpan_ < kAnswerSpan) {
      longest = std::max(answerLongest_, answerLongestBefore_);
    } else if (now - answerSpan_ < 2 * kAnswerSpan) {
      longest = answerLongest_;
    }
  }
  return std::chrono::ceil<std::chrono::milliseconds>(longest);
}

std::chrono::steady_clock::time_point StorageReader::lastAnswer() const {
  std::lock_guard<std::mutex> lock(answerMutex_);
  return lastAnswer_;
}

std::optional<std::string> StorageReader::getResourcesList(std::string* failure) {
  std::optional<std::string> list =
      request("GET", "/list", "", limits_.maxListBytes, "getResourcesList request error", false,
              "HTTP Client exception on storage resource list request: ", false, failure);
  // An empty body is still returned as a list, not as nothing; only `failure` tells the caller
  // about it.
  if (failure && list && list->empty()) *failure = "GET /list is answered with an empty body";
  return list;
}

std::optional<std::string> StorageReader::getInfo(const std::string& body) {
  // An empty question is turned down before request(), so it takes no place at the gate and leaves
  // the storage's state as it was. The other two reads do the same.
  if (body.empty()) return std::nullopt;
  return request("POST", "/time", body, limits_.maxTimeBytes, " getInfo request error : ", true,
                 "HTTP Client exception on info request: ", true);
}

std::optional<std::string> StorageReader::getMediaInfo(const std::string& body) {
  if (body.empty()) return std::nullopt;
  return request("POST", "/mediainfo", body, limits_.maxMediaInfoBytes, "getMediaInfo request error : ", true,
                 "HTTP Client exception on mediainfo request: ", true);
}

namespace {
constexpr size_t kPaddingRoom = 16;
}  // namespace

std::optional<std::vector<char>> StorageReader::getBinary(const std::string& body) {
  if (body.empty()) return std::nullopt;
  auto answer = request("POST", "/data", body, limits_.maxDataBytes, "getBinary request error : ", true,
                        "HTTP Client exception on binary request: ", true);
  if (!answer) return std::nullopt;
  // With room for a block of padding, so that encrypting the bytes whole with AES-128
  // (PKCS#7 adds up to 16 bytes) never moves them again.
  std::vector<char> bytes;
  // The reserve must come before assign, which keeps the larger capacity: 1000 bytes get room for
  // 1016, and padding them to whole blocks needs 1008.
  bytes.reserve(answer->size() + kPaddingRoom);
  bytes.assign(answer->begin(), answer->end());
  return bytes;
}

}  // namespace edgecast::storage
