// MP4 and JPEG previews: one picture of a resource's video at a time (0 = live), from the
// preview cache's data (the track's init segment and one fragment), made into a one-sample
// MP4 and, for ".preview.jpg", decoded and encoded as JPEG by the preview decoder library.
//
// Threads: run runs on the request's HTTP I/O thread and only decides;
// whatever may wait on a storage (the "/mediainfo" guess of the track) or builds media (the
// MP4, the JPEG) runs on the worker pool, also for a live preview found in the cache.
#include "edgecast/src/server/preview_process.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "common/concurrency/named_thread.h"
#include "common/logger.h"
#include "edgecast/src/cache/preview_cache.h"
#include "edgecast/src/common/answer_once.h"
#include "edgecast/src/common/worker_pool.h"
#include "edgecast/src/resource/media_info.h"
#include "edgecast/src/transcode/framegrab.h"
#include "mp4/preview_mp4.h"
#include "transport/resource/time_units.h"

namespace edgecast::server {
namespace {

// How long a failed guess is remembered: the requests of that time are refused at once
// instead of each asking the storage again.
constexpr std::chrono::seconds kFailedGuessMemory{5};
// Above this many remembered names, the ones whose memory has run out are dropped.
constexpr size_t kGuessPruneSize = 1024;

using Clock = std::chrono::steady_clock;
constexpr const char* kCantGuess = "Can't guess track for preview\n";

// The outcome of a guess: the track, or the answer of the requests that waited for it.
struct GuessResult {
  std::optional<int32_t> track;
  RequestProcessResult code = BadRequest;
  std::string text = kCantGuess;

  static GuessResult found(int32_t track) { return {track, Processed, ""}; }
  static GuessResult nothing() { return {}; }
};
using GuessWaiter = std::function<void(GuessResult)>;

// The storage of the resource for a guess; found (or not) without waiting on the network.
std::shared_ptr<storage::StorageReader> guessStorage(storage::StorageManager& storages,
                                                     const std::shared_ptr<resource::MediaResource>& resource) {
  LOG_DEBUG << "Trying to get preview track id from media info for: " << resource->getName();
  const std::string storageKey = resource->getStorageKey();
  const auto readers = storages.storagesFor(storageKey);  // one no storage is known to hold is looked for
  std::shared_ptr<storage::StorageReader> reader = readers.empty() ? nullptr : readers.front();
  if (!reader) LOG_WARN << "No storage for preview for resource: " << storageKey;
  return reader;
}

// The first video stream of the resource's media information at `time` (1/10000 s), asked
// of its storage server on this (worker-pool) thread. No answer, an empty one or one
// without video: nothing found (400). A media information answer that does not read is a
// failure of the server (500 with the reader's reason), as anything else that throws out of
// a request's processing.
GuessResult guessPreviewTrack(storage::StorageReader& reader, const std::shared_ptr<resource::MediaResource>& resource,
                              uint64_t time) {
  const MediaInfoFetch info = fetchMediaInfo(reader, resource, time);
  if (info.outcome == MediaInfoFetch::Outcome::Unreadable) return {std::nullopt, InternalError, info.error + "\n"};
  if (info.outcome != MediaInfoFetch::Outcome::Found || !info.entry) return GuessResult::nothing();
  for (const resource::MediaStream& stream : info.entry->streams) {
    if (stream.type != resource::MediaStream::Type::Video) continue;
    LOG_DEBUG << "Found preview stream id: " << stream.id;
    const auto track = static_cast<int32_t>(stream.id & 0xFFFF);
    resource->setPreviewTrack(track);
    return GuessResult::found(track);
  }
  return GuessResult::nothing();
}

// The guesses of the whole server, by resource: requests that find a guess running join
// it, and a failed guess is remembered for kFailedGuessMemory.
class Guesses {
 public:
  enum class Step { Refused, Joined, Start };

  using Key = std::weak_ptr<resource::MediaResource>;

  // Refused: `remembered` is the answer of the failed guess.
  Step enter(const Key& key, GuessWaiter waiter, GuessResult& remembered) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (entries_.size() > kGuessPruneSize) {
      for (auto it = entries_.begin(); it != entries_.end();)
        it = (it->first.expired() || (!it->second.running && it->second.failedUntil <= now)) ? entries_.erase(it)
                                                                                              : std::next(it);
    }
    Entry& entry = entries_[key];
    if (!entry.running && now < entry.failedUntil) {
      remembered = entry.failure;
      return Step::Refused;
    }
    entry.waiters.push_back(std::move(waiter));
    if (entry.running) return Step::Joined;
    entry.running = true;
    return Step::Start;
  }

  // The waiters of the finished guess of `key`; a failure is remembered.
  std::vector<GuessWaiter> finish(const Key& key, const GuessResult& result) {
    const bool found = result.track.has_value();
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[key];
    entry.running = false;
    entry.failedUntil = found ? Clock::time_point{} : Clock::now() + kFailedGuessMemory;
    entry.failure = result;
    std::vector<GuessWaiter> waiters = std::move(entry.waiters);
    entry.waiters.clear();
    if (found) entries_.erase(key);
    return waiters;
  }

 private:
  struct Entry {
    bool running = false;
    Clock::time_point failedUntil{};
    GuessResult failure;
    std::vector<GuessWaiter> waiters;
  };
  std::mutex mutex_;
  std::map<Key, Entry, std::owner_less<Key>> entries_;
};

Guesses& guesses() {
  static Guesses instance;
  return instance;
}

void answerBytes(const ResultCallback& callback, RequestProcessResult code, const char* data, size_t size) {
  std::stringstream body;
  body.write(data, static_cast<std::streamsize>(size));
  callback(code, body);
}

// The answer from the preview data: the one-sample MP4, and for JPEG the picture decoded
// and encoded again. Runs on a worker-pool thread.
void buildPreview(const std::shared_ptr<const std::vector<char>>& data, bool cached, bool jpeg,
                  const ResultCallback& callback) {
  if (!data) return answer(callback, NotFound, "Preview not found\n");
  const mp4::Result<mp4::Bytes> mp4 = mp4::makePreviewMp4(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
  if (!mp4) {
    LOG_WARN << mp4.error().message;
    return answer(callback, InternalError, "Can't mux preview\n");
  }
  const RequestProcessResult served = cached ? Cached : Processed;
  if (!jpeg) return answerBytes(callback, served, reinterpret_cast<const char*>(mp4->data()), mp4->size());

  const transcode::PreviewConverter converter;
  const std::vector<char> picture = converter.convert(std::vector<char>(mp4->begin(), mp4->end()));
  if (picture.empty()) return answer(callback, InternalError, "Can't convert preview to jpeg\n");
  answerBytes(callback, served, picture.data(), picture.size());
}

// Runs `job` on a worker-pool thread; the request is answered InternalError when the pool
// drops the job (at stop) or the job throws before answering.
void onPool(const ResultCallback& callback, const char* threadName, std::function<void(const ResultCallback&)> job) {
  auto once = std::make_shared<common::AnswerOnce>([callback] { answer(callback, InternalError, ""); });
  ResultCallback answerOnce = [once, callback](RequestProcessResult code, std::stringstream& body) {
    if (once->claim()) callback(code, body);
  };
  common::postToWorkerPool([threadName, job = std::move(job), answerOnce] {
    concurrency::nameThisThread(threadName);
    job(answerOnce);
  });
}

}  // namespace

void PreviewProcess::run(http::request::ManifestRequest&& request,
                         const std::shared_ptr<resource::MediaResource>& resource, bool jpeg,
                         const ResultCallback& callback, MarkTime markTime) const {
  const std::optional<int64_t> ticks = ::resource::secondsToTicksChecked(request.time);
  if (!ticks) return answer(callback, BadRequest, "Incorrect time\n");
  const auto time = static_cast<uint64_t>(*ticks);
  // A preview is a picture in the clear: of a resource played only encrypted, none unless allowed.
  if (const auto settings = resource->settings(); settings.encryptConfig && !settings.config.clear_preview)
    return answer(callback, BadRequest, "Preview is not allowed\n");

  // The data of `track`: the cache answers a live preview it holds at once on this thread,
  // so the picture is always built on the pool.
  auto fetch = [previewCache = services.previewCache, resource, time, jpeg, callback, markTime](int32_t track) {
    previewCache->getPreviewForTime(
        resource, track, time,
        [callback, jpeg, markTime](std::shared_ptr<const std::vector<char>> data, bool cached) {
          if (markTime) markTime();
          if (!cached) return buildPreview(data, cached, jpeg, callback);
          onPool(callback, "p_ld_preview",
                 [data, jpeg](const ResultCallback& answerOnce) { buildPreview(data, true, jpeg, answerOnce); });
        });
  };

  // The selection's video track: video comes first.
  if (!request.tracks.empty()) return fetch(request.tracks.begin()->first);
  if (resource->getPreviewTrack() >= 0) return fetch(resource->getPreviewTrack());
  const std::shared_ptr<storage::StorageReader> reader =
      services.storageManager ? guessStorage(*services.storageManager, resource) : nullptr;
  if (!reader) return answer(callback, BadRequest, kCantGuess);

  // The guess asks the storage: on the pool, joined by the requests that come meanwhile.
  const std::string name = resource->getName();
  const Guesses::Key key = resource;
  GuessWaiter waiter = [fetch, callback](const GuessResult& guess) {
    if (!guess.track) return answer(callback, guess.code, guess.text);
    fetch(*guess.track);
  };
  GuessResult remembered;
  switch (guesses().enter(key, std::move(waiter), remembered)) {
    case Guesses::Step::Refused: return answer(callback, remembered.code, remembered.text);
    case Guesses::Step::Joined: return;
    case Guesses::Step::Start: break;
  }
  common::postToWorkerPool([reader, resource, key, time, name] {
    concurrency::nameThisThread("p_ld_preview");
    GuessResult track;
    try {
      track = guessPreviewTrack(*reader, resource, time);
    } catch (const std::exception& e) {
      LOG_WARN << "Preview track of resource " << name << " could not be read: " << e.what();
    }
    for (const GuessWaiter& waiter : guesses().finish(key, track)) {
      try {
        waiter(track);
      } catch (const std::exception& e) {
        LOG_ERROR << "Preview of resource " << name << " failed: " << e.what();
      }
    }
  });
}

}  // namespace edgecast::server
