// fMP4 init and media segments.
#include "edgecast/src/server/mp4_segment_process.h"

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <sstream>
#include <string>

#include "common/logger.h"
#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/encrypting/aes128_encrypt.h"
#include "edgecast/src/resource/sequence_map.h"
#include "mp4/cenc.h"
#include "mp4/segment_parts.h"
#include "transport/resource/segment_grid.h"

namespace edgecast::server {

namespace {

constexpr const char* kNotAllowed = "MP4 segment is not allowed\n";
constexpr const char* kIncorrect = "Segment incorrect\n";
constexpr const char* kCantEncrypt = kCantEncryptSegment;
constexpr const char* kNoTrack = "Incorrect indexes\n";
constexpr const char* kCantEncryptCenc = "Can't encrypt segment CENC\n";
constexpr const char* kCantEncryptInit = "Can't encrypt init segment CENC\n";
constexpr const char* kNoCencKey = "Incorrect or no CENC key received\n";
constexpr const char* kInitNotFound = "Init segment not found\n";
// A raw transport stream track has no fMP4 form.
constexpr const char* kNoFmp4Media = "Can't make fMP4 of a raw MPEG-TS track\n";
// The key entry that serves every track, video included.
constexpr const char* kCencTrack = "AUDIO";
// The MP4 track the stored data of a track carries.
constexpr uint32_t kStoredTrackId = 1;

using BinaryType = Mp4SegmentProcess::BinaryType;
using KeySources = Mp4SegmentProcess::KeySources;
using Binary = manifest::SegmentRecord::Binary;
using Record = std::shared_ptr<manifest::SegmentRecord>;
using DrmKeysPtr = std::shared_ptr<const encrypting::CencKeyProvider::DrmKeys>;

// The CENC keys that serve every track, or null.
const encrypting::CencKeyProvider::TrackKeys* sharedTrackKeys(const DrmKeysPtr& drm) {
  if (!drm) return nullptr;
  auto found = drm->find(kCencTrack);
  return found == drm->end() ? nullptr : &found->second;
}

// Answers with the data from `offset` on; `keep` runs after the body is written and before
// the answer goes, so a request that follows the answer finds what was kept.
void answerBytes(const ResultCallback& callback, RequestProcessResult code, const Binary& data, uint64_t offset,
                 const std::function<void()>& keep = {}) {
  if (keep) keep();
  // Answered from the buffer that is kept, without a copy.
  callback(code, SharedBody{data, std::string_view(data->data() + offset, data->size() - offset)});
}

// The Common Encryption of `data` (an init segment, alone or followed by fragments) for the
// stored track; null when it failed, which includes data in which nothing was protected.
Binary protect(mp4::CencScheme scheme, const mp4::Key16& kid, const mp4::Key16& key, const mp4::Key16& iv,
               const std::vector<char>& data) {
  mp4::CencParams params;
  params.scheme = scheme;
  params.kid = kid;
  params.key = key;
  params.iv = iv;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  mp4::Result<mp4::Bytes> out = mp4::encryptCenc(params, kStoredTrackId, std::span(bytes, data.size()));
  if (!out) {
    LOG_ERROR << "Failed to CENC encrypt fragment: " << out.error().message;
    return nullptr;
  }
  const auto* protectedBytes = reinterpret_cast<const char*>(out->data());
  return std::make_shared<std::vector<char>>(protectedBytes, protectedBytes + out->size());
}

// Sends the media part of a built segment and keeps the whole segment under its form.
void deliver(const Record& record, BinaryType form, const Binary& segment, const ResultCallback& callback) {
  auto [length, offset] = skipMp4Init(*segment);
  if (length == 0) return answer(callback, InternalError, kIncorrect);
  answerBytes(callback, Processed, segment, offset, [&] { record->setBinary(form, segment); });
}

// The AES-128 key of the segment's key index, or nothing when the store did not give it.
std::optional<encrypting::Block> keyOf(const encrypting::AES128KeyStore::KeyMap& keys, uint32_t index) {
  auto found = keys.find(index);
  if (found == keys.end()) return std::nullopt;
  return found->second.key;
}

void buildAes128(const Record& record, uint16_t trackId, const Binary& data, const KeySources& keys,
                 const ResultCallback& callback) {
  LOG_DEBUG << "Need AES128 encrypt key";
  // Located before anything is encrypted: data whose init boxes cannot be walked is
  // refused rather than encrypted whole.
  auto [length, offset] = skipMp4Init(*data);
  if (length == 0) return answer(callback, InternalError, kIncorrect);
  if (!keys.aes128 || !keys.config) return answer(callback, InternalError, kCantEncrypt);
  const uint32_t sequence = record->getSequence(trackId);
  const uint32_t index = keys.config->keyIndexOf(sequence);
  keys.aes128(index, [record, data, offset = offset, sequence, index, callback](const auto& keyMap) {
    if (!encryptWholeSegment(*data, offset, keyMap, index, sequence)) return answer(callback, InternalError, kCantEncrypt);
    answerBytes(callback, Processed, data, offset, [&] { record->setBinary(BinaryType::Mp4Aes128, data); });
  });
}

void buildSampleAes(const Record& record, uint16_t trackId, const Binary& data, const KeySources& keys,
                    const ResultCallback& callback) {
  LOG_DEBUG << "Need AES128 encrypt key";
  if (!keys.aes128 || !keys.config) return answer(callback, InternalError, kCantEncrypt);
  const encrypting::Block iv = encrypting::getSampleAESIV(*keys.config, trackId);
  const uint32_t index = keys.config->keyIndexOf(record->getSequence(trackId));
  const encrypting::Block kid = keys.config->sampleAesKeyId(trackId, index);
  keys.aes128(index, [record, data, iv, kid, index, callback](const auto& keyMap) {
    auto key = keyOf(keyMap, index);
    if (!key) return answer(callback, InternalError, kCantEncrypt);
    Binary segment = protect(mp4::CencScheme::Cbcs, kid, *key, iv, *data);
    if (!segment) return answer(callback, InternalError, kCantEncryptCenc);
    deliver(record, BinaryType::Mp4SampleAes, segment, callback);
  });
}

void buildCenc(const Record& record, const Binary& data, const KeySources& keys, const ResultCallback& callback) {
  if (!keys.cenc || !keys.config) return answer(callback, InternalError, kNoCencKey);
  keys.cenc([record, data, callback](const DrmKeysPtr& drm) {
    const auto* track = sharedTrackKeys(drm);
    if (!track) return answer(callback, InternalError, kNoCencKey);
    // 'cenc' draws a fresh random starting IV for every build, so no counter block repeats
    // under the one key whatever the segment, track or sequence.
    Binary segment = protect(mp4::CencScheme::Cenc, track->kid, track->key, {}, *data);
    if (!segment) return answer(callback, InternalError, kCantEncryptCenc);
    deliver(record, BinaryType::Mp4Cenc, segment, callback);
  });
}

void protectInit(mp4::CencScheme scheme, const mp4::Key16& kid, const mp4::Key16& iv, const std::vector<char>& data,
                 const ResultCallback& callback) {
  // An init segment carries no samples: the key is never used.
  Binary segment = protect(scheme, kid, mp4::Key16{}, iv, data);
  if (!segment) return answer(callback, InternalError, kCantEncryptInit);
  answerBytes(callback, Processed, segment, 0);
}

}  // namespace

std::pair<uint64_t, uint64_t> skipMp4Init(const std::vector<char>& data) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  mp4::Result<mp4::SegmentParts> parts = mp4::splitInitAndMedia(std::span(bytes, data.size()));
  if (!parts) {
    LOG_ERROR << "Skip MP4 failed: " << parts.error().message;
    return {0, 0};
  }
  return {parts->mediaSize, parts->mediaOffset};
}

std::optional<BinaryType> Mp4SegmentProcess::chooseMediaForm(const encrypting::EncryptConfig* config, int32_t marker) {
  using Marker = http::request::ManifestRequest::Encryption;
  if (!config) return marker == Marker::None ? std::optional(BinaryType::Mp4) : std::nullopt;
  if (marker == Marker::Cbcs && config->allowSampleAes) return BinaryType::Mp4SampleAes;
  if (marker == Marker::Cenc && config->allowCenc) return BinaryType::Mp4Cenc;
  if (marker == Marker::Aes && config->allowAes128) return BinaryType::Mp4Aes128;
  return std::nullopt;
}

Mp4SegmentProcess::InitForm Mp4SegmentProcess::chooseInitForm(const encrypting::EncryptConfig* config, int32_t marker) {
  auto media = chooseMediaForm(config, marker);
  if (!media) return InitForm::Refused;
  switch (*media) {
    case BinaryType::Mp4SampleAes: return InitForm::Cbcs;
    case BinaryType::Mp4Cenc: return InitForm::Cenc;
    default: return InitForm::Stored;  // clear, or ".aes", whose init boxes stay clear
  }
}

KeySources KeySources::of(const resource::MediaResource::Settings& settings) {
  KeySources keys;
  keys.config = settings.encryptConfig;
  if (auto store = settings.aes128KeyStore) {
    keys.aes128 = [store](uint32_t index, const Aes128Callback& callback) {
      store->getAES128KeysForMediaSequences(std::set<uint32_t>{index}, callback);
    };
  }
  if (auto store = settings.cencKeyStore) {
    keys.cenc = [store](const encrypting::CencKeyProvider::KeysCallback& callback) { store->getKeys(callback); };
  }
  return keys;
}

void Mp4SegmentProcess::answerInit(const std::optional<std::shared_ptr<std::vector<char>>>& data, int32_t marker, uint16_t trackId,
                const KeySources& keys, const ResultCallback& callback, uint32_t keyIndex) {
  if (!data) return answer(callback, StorageError, kInitNotFound);
  const std::shared_ptr<std::vector<char>>& init = *data;
  if (!init || init->empty()) return answer(callback, NotFound, kInitNotFound);
  switch (chooseInitForm(keys.config.get(), marker)) {
    case InitForm::Refused: return answer(callback, BadRequest, kNotAllowed);
    case InitForm::Stored: return answerBytes(callback, Processed, init, 0);
    case InitForm::Cbcs:
      return protectInit(mp4::CencScheme::Cbcs, keys.config->sampleAesKeyId(trackId, keyIndex),
                         encrypting::getSampleAESIV(*keys.config, trackId), *init, callback);
    case InitForm::Cenc: break;
  }
  if (!keys.cenc) return answer(callback, InternalError, kNoCencKey);
  const encrypting::Block iv = encrypting::getSampleAESIV(*keys.config, trackId);
  keys.cenc([init, iv, callback](const DrmKeysPtr& drm) {
    const auto* track = sharedTrackKeys(drm);
    if (!track) return answer(callback, InternalError, kNoCencKey);
    protectInit(mp4::CencScheme::Cenc, track->kid, iv, *init, callback);
  });
}

void Mp4SegmentProcess::answerMedia(BinaryType form, uint16_t trackId, const std::optional<std::shared_ptr<manifest::SegmentRecord>>& record,
                 std::shared_ptr<TrackData>& data, const KeySources& keys, const ResultCallback& callback) {
  if (!record) return answer(callback, StorageError, "Segment failed\n");
  const Record& segmentRecord = *record;
  if (!segmentRecord) return answer(callback, NotFound, "Segment not found\n");
  if (Binary kept = segmentRecord->getBinary(form)) {
    auto [length, offset] = skipMp4Init(*kept);
    if (length == 0) return answer(callback, InternalError, kIncorrect);
    return answerBytes(callback, Cached, kept, offset);
  }
  if (!data || data->size() != 1) return answer(callback, InternalError, kIncorrect);
  auto bytes = std::make_shared<std::vector<char>>(std::move(data->begin()->second));
  switch (form) {
    case BinaryType::Mp4: return deliver(segmentRecord, form, bytes, callback);
    case BinaryType::Mp4Aes128: return buildAes128(segmentRecord, trackId, bytes, keys, callback);
    case BinaryType::Mp4SampleAes: return buildSampleAes(segmentRecord, trackId, bytes, keys, callback);
    case BinaryType::Mp4Cenc: return buildCenc(segmentRecord, bytes, keys, callback);
    default: return answer(callback, InternalError, kIncorrect);
  }
}

void Mp4SegmentProcess::run(http::request::ManifestRequest&& request,
                            const std::shared_ptr<resource::MediaResource>& resource, const ResultCallback& callback,
                            MarkTime markTime) const {
  // fMP4 requests name one track; a variant without track ids names none.
  if (request.tracks.empty()) return answer(callback, BadRequest, kNoTrack);
  const uint16_t trackId = request.tracks.begin()->first;
  if (request.tracks.begin()->second == http::request::MpegTs) return answer(callback, NotFound, kNoFmp4Media);
  const resource::MediaResource::Settings settings = resource->settings();
  auto form = chooseMediaForm(settings.encryptConfig.get(), request.encryption);
  if (!form) return answer(callback, BadRequest, kNotAllowed);
  if (!services.segmentCache) return answer(callback, InternalError, "Segment failed\n");
  KeySources keys = KeySources::of(settings);
  auto onData = [form = *form, trackId, callback, keys = std::move(keys), markTime](
                    std::optional<cache::SegmentCache::Record> record,
                    std::shared_ptr<cache::SegmentCache::TrackData>& data) {
    if (markTime) markTime();
    answerMedia(form, trackId, record, data, keys, callback);
  };
  services.segmentCache->getBinarySegmentDataForTime(resource, *form, {trackId}, static_cast<uint64_t>(request.time),
                                                     onData, markTime);
}

void Mp4SegmentProcess::runInit(http::request::ManifestRequest&& request,
                                const std::shared_ptr<resource::MediaResource>& resource,
                                const ResultCallback& asked, MarkTime markTime) const {
  if (request.tracks.empty()) return answer(asked, BadRequest, kNoTrack);
  const uint16_t trackId = request.tracks.begin()->first;
  if (request.tracks.begin()->second == http::request::MpegTs) return answer(asked, NotFound, kNoFmp4Media);
  if (!services.segmentCache) return answer(asked, InternalError, kInitNotFound);
  KeySources keys = KeySources::of(resource->settings());
  const auto time = static_cast<uint64_t>(request.time);
  // A player that starts over while no storage answers (a live playlist held through a
  // storage restart lists this init) gets the init it was served before.
  const ResultCallback callback = answeredAgainWhileAway(
      resource, "init/" + std::to_string(trackId) + "/" + std::to_string(time) + "/" + std::to_string(request.encryption),
      asked);
  const auto cache = services.segmentCache;
  auto fetch = [cache, resource, marker = request.encryption, trackId, callback, keys, markTime](uint32_t keyIndex,
                                                                                                 uint64_t at) {
    auto onData = [marker, trackId, callback, keys, markTime, keyIndex](
                      std::optional<std::shared_ptr<std::vector<char>>> data) {
      if (markTime) markTime();
      answerInit(data, marker, trackId, keys, callback, keyIndex);
    };
    cache->getMp4InitSegmentDataForTime(resource, trackId, at, onData, markTime);
  };
  const bool keyPeriods = chooseInitForm(keys.config.get(), request.encryption) == InitForm::Cbcs &&
                          keys.config->keyRotation != 0;
  if (!keyPeriods) return fetch(0, time);
  // Under key rotation a 'cbcs' init is named by a time of its key period (the playlist
  // writes it so): the segment at that time tells the period. Where that segment is numbered
  // by the grid cell it starts in, the time's own cell does (a name given by the grid may
  // point into a hole, where the storage answers the segment before it, or before the first
  // segment of a stream that began inside the period, where the storage holds nothing: the
  // first segment the live window lists after it then tells the grid and gives the init).
  auto periodOf = [keys, trackId, time](const cache::SegmentCache::Record& record) {
    const uint32_t sequence = record->getSequence(trackId);
    const uint32_t grid = resource::SequenceMap::gridSeconds(record->getTime(trackId, 0), sequence);
    return keys.config->keyIndexOf(grid != 0 ? static_cast<uint32_t>(::resource::gridCell(time, grid))
                                             : sequence);
  };
  const auto window = static_cast<uint32_t>(std::clamp<uint64_t>(resource->settings().config.segment_count, 1, 1000));
  auto refuse = [callback, markTime](RequestProcessResult code) {
    if (markTime) markTime();
    answer(callback, code, kInitNotFound);
  };
  cache->getSegmentsForTime(
      resource, {trackId}, time, 1,
      [cache, resource, fetch, periodOf, refuse, window, trackId, time,
       markTime](std::optional<cache::SegmentCache::Records> records) {
        if (!records) return refuse(StorageError);
        if (!records->empty() && records->front() && records->front()->hasTrack(trackId) != 0)
          return fetch(periodOf(records->front()), time);
        if (!records->empty()) return refuse(NotFound);
        cache->getSegmentsForTime(
            resource, {trackId}, 0, window,
            [fetch, periodOf, refuse, trackId, time](std::optional<cache::SegmentCache::Records> live) {
              if (!live) return refuse(StorageError);
              for (const auto& record : *live) {
                if (record && record->hasTrack(trackId) != 0 && record->getTime(trackId, 0) > time)
                  return fetch(periodOf(record), record->getTime(trackId, 0));
              }
              refuse(NotFound);
            },
            markTime);
      },
      markTime);
}

}  // namespace edgecast::server
