// MPEG-TS segments: the stored fMP4 data of a video and an audio track
// (or of either alone) remuxed into one transport stream segment, or the raw transport
// stream track ("t0") passed through; either clear or encrypted whole with AES-128. The
// result is kept in the segment's record, so the next request for it is answered from there
// without asking the storage, muxing or loading a key.
//
// A segment is the span of its main track, the video when there is one: the audio it
// carries is the audio whose samples fall within that span, picked from whatever stored
// fragments overlap it, so that audio fragments that do not line up with the video's are
// neither doubled nor dropped from one segment to the next. A segment whose audio does not
// yet reach the end of its span (the live edge) is answered but not kept.
//
// Threads: run and the track checks run on the calling HTTP thread; the data
// step runs on the worker-pool thread of the segment cache's job, the build step on that
// thread too, or on the key store's load thread when the key was not cached.
#include "edgecast/src/server/ts_segment_process.h"

#include <initializer_list>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "common/logger.h"
#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/common/answer_once.h"
#include "edgecast/src/encrypting/aes128_encrypt.h"
#include "edgecast/src/muxer/mp42ts.h"
#include "ts/program_tables.h"

namespace edgecast::server {

namespace {

using BinaryType = manifest::SegmentRecord::BinaryType;
using ManifestRequest = http::request::ManifestRequest;

constexpr uint16_t kNoTrack = 0xFFFF;
constexpr uint32_t kRawTsTrack = 0;
constexpr size_t kTsPacketSize = 188;
constexpr char kSyncByte = 0x47;
constexpr size_t kAesBlock = 16;  // the most PKCS#7 padding adds

// One request's answer, given at most once: a failure thrown out of a step after the
// answer went out must not answer again.
class OnceAnswer {
 public:
  explicit OnceAnswer(ResultCallback callback) : callback(std::move(callback)) {}
  void text(RequestProcessResult code, const std::string& text) {
    if (once.claim()) answer(callback, code, text);
  }
  // A built segment, answered from where it is kept, without a copy (from its file copy
  // when it has one).
  void segment(RequestProcessResult code, const manifest::SegmentRecord::Binary& bytes) {
    if (once.claim()) {
      callback(code, SharedBody{bytes, std::string_view(bytes->data(), bytes->size()),
                                manifest::SegmentRecord::fileCopyOf(bytes)});
    }
  }

 private:
  ResultCallback callback;
  common::AnswerOnce once;
};

// Everything a TS or raw TS request carries from the HTTP thread to its build.
struct TsTask {
  std::shared_ptr<OnceAnswer> answer;
  BinaryType type = BinaryType::Ts;
  bool raw = false;                 // the raw transport stream track, passed through
  uint16_t videoId = kNoTrack;
  uint16_t audioId = kNoTrack;
  std::shared_ptr<const encrypting::EncryptConfig> encryptConfig;  // set: AES-128
  std::shared_ptr<encrypting::AES128KeyStore> keyStore;
  MarkTime markTime;

  // The track whose media sequence gives the key index and the IV.
  uint32_t sequenceTrack() const { return raw ? kRawTsTrack : (videoId != kNoTrack ? videoId : audioId); }
};

// Ts for a clear request on a clear resource, TsAes128 for ".aes" on a resource that allows
// AES-128; nothing for any other combination.
std::optional<BinaryType> tsBinaryType(const encrypting::EncryptConfig* encryptConfig, int32_t encryption) {
  if (encryptConfig) {
    if (encryptConfig->allowAes128 && encryption == ManifestRequest::Aes) return BinaryType::TsAes128;
    return std::nullopt;
  }
  if (encryption == ManifestRequest::None) return BinaryType::Ts;
  return std::nullopt;
}

void logMuxError(const muxer::MuxError& error) {
  const std::string detail = error.detail.empty() ? "" : " (" + error.detail + ")";
  if (error.level == muxer::MuxError::Level::Debug) {
    LOG_DEBUG << error.message << detail;
  } else {
    LOG_ERROR << error.message << detail;
  }
}

using SpanData = cache::SegmentCache::SpanData;

// The buffer a segment is answered and kept from, filled with one copy of each piece, with
// room for the AES-128 padding when it is to be encrypted (so that padding never moves it).
manifest::SegmentRecord::Binary finalBuffer(std::initializer_list<std::string_view> pieces, const TsTask& task) {
  size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  auto segment = std::make_shared<std::vector<char>>();
  segment->reserve(size + (task.encryptConfig ? kAesBlock : 0));
  for (auto piece : pieces) segment->insert(segment->end(), piece.begin(), piece.end());
  return segment;
}

// The segment bytes of a request: the transport stream muxed from the video and audio
// bytes (moved out of the map), or the raw track's bytes; null after an answered failure.
// `keep` tells whether the segment is complete and may be kept.
manifest::SegmentRecord::Binary makeSegment(const TsTask& task, SpanData& span, bool& keep) {
  keep = true;
  cache::SegmentCache::TrackData& data = span.tracks;
  if (task.raw) {
    auto it = data.find(kRawTsTrack);
    if (it == data.end() || it->second.empty()) {
      task.answer->text(InternalError, "Segment incorrect\n");
      return nullptr;
    }
    std::vector<char>& bytes = it->second;
    // The ingest files a single sync byte as the init data of a transport stream track; it
    // is no part of the stream, and left in it would break the packet alignment.
    const size_t skip =
        bytes.size() % kTsPacketSize == 1 && bytes.size() > 1 && bytes[0] == kSyncByte && bytes[1] == kSyncByte ? 1 : 0;
    const std::string_view stream(bytes.data() + skip, bytes.size() - skip);
    // The stored segment begins where the ingest cut the stream; a player joining at it
    // needs the program tables first. The stored bytes stay as they are.
    const auto ahead = ts::programTablesAhead(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
    if (ahead && !ahead->empty()) {
      return finalBuffer({std::string_view(reinterpret_cast<const char*>(ahead->data()), ahead->size()), stream}, task);
    }
    // The bytes came with room for the AES-128 padding (the storage reader's answer): moved,
    // not copied, unless the marker byte has to go.
    if (skip == 0) return std::make_shared<std::vector<char>>(std::move(bytes));
    return finalBuffer({stream}, task);
  }
  auto take = [&](uint16_t id) {
    std::vector<char> bytes;
    if (id == kNoTrack) return bytes;
    if (auto it = data.find(id); it != data.end()) bytes = std::move(it->second);
    return bytes;
  };
  std::vector<char> video = take(task.videoId);
  std::vector<char> audio = take(task.audioId);
  if (video.empty() && audio.empty()) {
    task.answer->text(InternalError, "Segment incorrect\n");
    return nullptr;
  }
  const bool cut = task.videoId != kNoTrack && task.audioId != kNoTrack;
  muxer::Mp42Ts muxer(std::move(video), std::move(audio),
                      !cut ? muxer::AudioCut::All : span.leadIn ? muxer::AudioCut::UpToVideoEnd : muxer::AudioCut::VideoSpan);
  if (!muxer.mux()) {
    logMuxError(muxer.error());
    task.answer->text(InternalError, "Segment mux failed\n");
    return nullptr;
  }
  keep = muxer.audioCoversVideo();
  const std::vector<uint8_t>& out = muxer.output();
  return finalBuffer({std::string_view(reinterpret_cast<const char*>(out.data()), out.size())}, task);
}

// The build step: mux (or pass through), encrypt when asked, keep the result in the record
// and answer it.
void buildSegment(const TsTask& task, const std::shared_ptr<manifest::SegmentRecord>& record, SpanData& data,
                  const encrypting::AES128KeyStore::KeyMap& keys, uint32_t sequence, uint32_t keyIndex) {
  bool keep = true;
  manifest::SegmentRecord::Binary segment = makeSegment(task, data, keep);
  if (!segment) return;
  if (task.encryptConfig && !encryptWholeSegment(*segment, 0, keys, keyIndex, sequence)) {
    task.answer->text(InternalError, kCantEncryptSegment);
    return;
  }
  if (keep) {
    // Kept segments are answered to every viewer of the segment: from a file copy, sent
    // without copying the bytes into each socket.
    segment = manifest::SegmentRecord::withFileCopy(std::move(segment));
    record->setBinary(task.type, segment);
  } else {
    LOG_DEBUG << "Segment " << record->getSegmentName(false, false, "") << " of track "
              << record->getMainTrackId() << " not kept: its audio does not reach its end yet";
  }
  task.answer->segment(Processed, segment);
}

// The data step: the segment cache's answer for the request.
void onSegmentData(const TsTask& task, const std::optional<std::shared_ptr<manifest::SegmentRecord>>& found,
                   std::shared_ptr<SpanData>& data) {
  if (task.markTime) task.markTime();
  if (!found) return task.answer->text(StorageError, "Segment failed\n");
  const std::shared_ptr<manifest::SegmentRecord>& record = *found;
  if (!record) return task.answer->text(NotFound, "Segment not found\n");
  if (manifest::SegmentRecord::Binary kept = record->getBinary(task.type)) return task.answer->segment(Cached, kept);
  if (!data || data->tracks.empty()) return task.answer->text(InternalError, "Segment incorrect\n");

  if (!task.encryptConfig) {
    buildSegment(task, record, *data, {}, 0, 0);
    return;
  }
  const uint32_t sequence = record->getSequence(static_cast<uint16_t>(task.sequenceTrack()));
  LOG_DEBUG << "Need encryption key for sequence: " << sequence;
  const uint32_t keyIndex = task.encryptConfig->keyIndexOf(sequence);
  if (!task.keyStore) return task.answer->text(InternalError, kCantEncryptSegment);
  task.keyStore->getAES128KeysForMediaSequences(
      {keyIndex}, [task, record, data, sequence, keyIndex](const encrypting::AES128KeyStore::KeyMap& keys) {
        try {
          buildSegment(task, record, *data, keys, sequence, keyIndex);
        } catch (const std::exception& e) {
          LOG_ERROR << "Segment build failed: " << e.what();
          task.answer->text(InternalError, "Segment incorrect\n");
        }
      });
}

// Hands the request to the segment cache; the rest happens in onSegmentData. A muxed
// segment asks for the span of its main track, a raw one for its stored segment.
void fetchSegment(cache::SegmentCache& segmentCache, const std::shared_ptr<resource::MediaResource>& resource,
                  TsTask task, std::list<uint32_t> trackIds, uint64_t time) {
  const BinaryType type = task.type;
  MarkTime pending = task.markTime;
  auto onData = [task](std::optional<std::shared_ptr<manifest::SegmentRecord>> record,
                       std::shared_ptr<SpanData>& data) {
    try {
      onSegmentData(task, record, data);
    } catch (const std::exception& e) {
      LOG_ERROR << "Segment build failed: " << e.what();
      task.answer->text(InternalError, "Segment incorrect\n");
    }
  };
  if (!task.raw) {
    segmentCache.getSpanSegmentDataForTime(resource, type, trackIds, time, onData, pending ? pending : [] {});
    return;
  }
  segmentCache.getBinarySegmentDataForTime(
      resource, type, trackIds, time,
      [onData](std::optional<std::shared_ptr<manifest::SegmentRecord>> record,
               std::shared_ptr<cache::SegmentCache::TrackData>& tracks) {
        std::shared_ptr<SpanData> data;
        if (tracks) data = std::make_shared<SpanData>(SpanData{std::move(*tracks), false});
        onData(std::move(record), data);
      },
      pending ? pending : [] {});
}

}  // namespace

void TsSegmentProcess::run(http::request::ManifestRequest&& request,
                           const std::shared_ptr<resource::MediaResource>& resource, const ResultCallback& callback,
                           MarkTime markTime) const {
  if (request.getTrackId(http::request::MpegTs) != kNoTrack) {
    return runRaw(std::move(request), resource, callback, std::move(markTime));
  }
  // Video and audio, or either alone (a camera without a microphone, a radio stream).
  const uint16_t audioId = request.getTrackId(http::request::Audio);
  const uint16_t videoId = request.getTrackId(http::request::Video);
  if (audioId == kNoTrack && videoId == kNoTrack) return answer(callback, BadRequest, "Incorrect indexes\n");

  const resource::MediaResource::Settings settings = resource->settings();
  const auto type = tsBinaryType(settings.encryptConfig.get(), request.encryption);
  if (!type) return answer(callback, BadRequest, "MPEGTS segment is not allowed\n");

  std::list<uint32_t> trackIds;
  if (videoId != kNoTrack) trackIds.push_back(videoId);
  if (audioId != kNoTrack) trackIds.push_back(audioId);
  TsTask task{std::make_shared<OnceAnswer>(callback), *type, false, videoId, audioId, settings.encryptConfig,
              settings.aes128KeyStore, std::move(markTime)};
  fetchSegment(*services.segmentCache, resource, std::move(task), std::move(trackIds), static_cast<uint64_t>(request.time));
}

void TsSegmentProcess::runRaw(http::request::ManifestRequest&& request,
                              const std::shared_ptr<resource::MediaResource>& resource, const ResultCallback& callback,
                              MarkTime markTime) const {
  if (request.getTrackId(http::request::MpegTs) != kRawTsTrack) {
    return answer(callback, BadRequest, "Incorrect mts indexes\n");
  }
  const resource::MediaResource::Settings settings = resource->settings();
  const auto type = tsBinaryType(settings.encryptConfig.get(), request.encryption);
  if (!type) return answer(callback, BadRequest, "MPEGTS segment is not allowed\n");

  TsTask task{std::make_shared<OnceAnswer>(callback), *type, true, kNoTrack, kNoTrack, settings.encryptConfig,
              settings.aes128KeyStore, std::move(markTime)};
  fetchSegment(*services.segmentCache, resource, std::move(task), {kRawTsTrack}, static_cast<uint64_t>(request.time));
}

}  // namespace edgecast::server
