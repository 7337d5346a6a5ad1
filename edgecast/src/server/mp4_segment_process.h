#pragma once
// The fMP4 answers of the worker: init segments and media segments of one track in four
// forms, clear, whole-segment AES-128 (".aes"), and Common Encryption with the 'cenc' or
// the 'cbcs' scheme (".cenc", ".cbcs"), chosen by the request's marker and by what the
// resource's encryption settings allow.
//
//   Mp4SegmentProcess mp4(services);
//   mp4.run(std::move(request), resource, callback, markTime);       // media segments
//   mp4.runInit(std::move(request), resource, callback, markTime);   // init segments
// and the steps they take, for the tests and the benchmark:
//   auto form = Mp4SegmentProcess::chooseMediaForm(settings.encryptConfig.get(), request.encryption);
//   ... the segment cache fetches the track's data (init segment followed by the fragment) ...
//   Mp4SegmentProcess::answerMedia(*form, trackId, record, data, keys, callback);
//
// A built media segment is kept whole (init boxes in front) in the segment's record under
// its form and served again from there; init segments are built for every request. Every
// answer reaches the result callback exactly once, from whichever thread finishes it (the
// caller's, or an AES-128 key store's load task). Clear media never goes out under a
// protected name: a Common Encryption that protects nothing fails, and data whose init
// boxes cannot be walked is refused instead of being served or kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "edgecast/src/encrypting/aes128_key_store.h"
#include "edgecast/src/encrypting/cenc_key_provider.h"
#include "edgecast/src/encrypting/encrypt_config.h"
#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/manifest/segment_record.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/server/process_steps.h"
#include "edgecast/src/server/request_process_result.h"

namespace edgecast::server {

// The part of stored track data behind its first two top-level boxes (ftyp, moov):
// (length, offset), or (0, 0) with the Error "Skip MP4 failed" when the two boxes cannot be
// walked or nothing follows them.
std::pair<uint64_t, uint64_t> skipMp4Init(const std::vector<char>& data);

class Mp4SegmentProcess {
 public:
  using BinaryType = manifest::SegmentRecord::BinaryType;

  explicit Mp4SegmentProcess(const Services& services) : services(services) {}

  // A media segment of the one track the request names.
  void run(http::request::ManifestRequest&& request, const std::shared_ptr<resource::MediaResource>& resource,
           const ResultCallback& callback, MarkTime markTime) const;
  // An init segment of the one track the request names.
  void runInit(http::request::ManifestRequest&& request, const std::shared_ptr<resource::MediaResource>& resource,
               const ResultCallback& callback, MarkTime markTime) const;

  // The form of a media segment for a marker (http::request::ManifestRequest::Encryption):
  // Mp4, Mp4Aes128, Mp4Cenc or Mp4SampleAes; nothing when the marker and the resource's
  // settings (null: no encryption) do not allow one.
  static std::optional<BinaryType> chooseMediaForm(const encrypting::EncryptConfig* config, int32_t marker);

  enum class InitForm { Refused, Stored, Cbcs, Cenc };
  // The form of an init segment (an ".aes" init segment is the stored one).
  static InitForm chooseInitForm(const encrypting::EncryptConfig* config, int32_t marker);

  // Where the keys of one request come from, taken together from one configuration of the
  // resource. An empty function stands for a store the resource does not have.
  struct KeySources {
    using Aes128Callback = std::function<void(const encrypting::AES128KeyStore::KeyMap&)>;
    // The AES-128 key of one key index: calls back once, at once or from a load task.
    using Aes128Request = std::function<void(uint32_t keyIndex, const Aes128Callback&)>;
    // The CENC keys: calls back once on the calling thread.
    using CencRequest = std::function<void(const encrypting::CencKeyProvider::KeysCallback&)>;

    std::shared_ptr<const encrypting::EncryptConfig> config;
    Aes128Request aes128;
    CencRequest cenc;

    // The resource's own stores.
    static KeySources of(const resource::MediaResource::Settings& settings);
  };

  using TrackData = std::unordered_map<uint32_t, std::vector<char>>;

  // Answers an init request once its data has arrived: empty optional, the storage failed;
  // null pointer, no data. A 'cbcs' init names the key id of the key period `keyIndex`.
  static void answerInit(const std::optional<std::shared_ptr<std::vector<char>>>& data, int32_t marker,
                         uint16_t trackId, const KeySources& keys, const ResultCallback& callback,
                         uint32_t keyIndex = 0);

  // Answers a media request of `form` once the segment cache has answered: empty optional,
  // the storage failed; null record, no segment; a record that keeps `form` is served from
  // it, else `data` must hold exactly one track's bytes (moved out).
  static void answerMedia(BinaryType form, uint16_t trackId,
                          const std::optional<std::shared_ptr<manifest::SegmentRecord>>& record,
                          std::shared_ptr<TrackData>& data, const KeySources& keys, const ResultCallback& callback);

 private:
  const Services services;
};

}  // namespace edgecast::server
