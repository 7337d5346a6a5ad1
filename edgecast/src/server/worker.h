#pragma once
// The request processing behind the HTTP front: every parsed player request goes to
// Worker::process, which answers it through the result callback exactly once, on every
// path: at once on the calling HTTP thread (answers that need no slow work, cache hits) or
// later from a worker-pool thread.
//
// The worker owns the segment cache, the live preview cache and the joiner of concurrent
// live playlist builds; it reports per-resource statistics as "resources" and drops a
// resource's cached live playlists when its storage announces a new segment.
//
// The processes live in files of their own: worker_hls.cpp (media playlists),
// worker_master.cpp (master playlists, media information), worker_dash.cpp (MPD),
// worker_segment.cpp (dispatch, MPEG-TS), worker_mp4.cpp (fMP4), worker_preview.cpp,
// worker_vtt.cpp.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "common/statistics/statistics_api.h"
#include "edgecast/src/common/cached_task_manager.h"
#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/manifest/master_manifest.h"
#include "edgecast/src/manifest/mpegdash_manifest.h"
#include "edgecast/src/manifest/segment_record.h"
#include "edgecast/src/manifest/variant_manifest.h"
#include "edgecast/src/resource/media_info.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/server/request_process_result.h"
#include "edgecast/src/session/session_manager.h"
#include "edgecast/src/storage/storage_manager.h"

namespace edgecast::cache {
class SegmentCache;
class PreviewCache;
}  // namespace edgecast::cache

namespace edgecast::server {

class Worker {
 public:
  using MarkTime = std::function<void()>;

  // The result of one media playlist build, shared by every request that waited for it.
  struct VariantManifestTaskResult {
    RequestProcessResult code = InternalError;
    std::string message;  // failure text for the player (may be empty)
    std::shared_ptr<manifest::VariantManifest> manifest;
  };

  using MasterResult = std::optional<std::shared_ptr<const manifest::MasterManifest>>;
  using MasterCallback = std::function<void(const MasterResult&, bool cached)>;
  using MediaInfoResult = std::optional<std::shared_ptr<resource::MediaInfoEntry>>;
  // Empty: a storage server failed; a null MPD: nothing to serve.
  using DashResult = std::optional<std::shared_ptr<const manifest::MpegDashManifest>>;
  using DashCallback = std::function<void(const DashResult&, bool cached)>;

  Worker(const std::shared_ptr<storage::StorageManager>& storageManager,
         const std::shared_ptr<resource::ResourceManager>& resourceManager,
         const std::shared_ptr<session::SessionManager>& sessionManager,
         std::shared_ptr<statistics::StatisticsApi> statisticsApi, unsigned long segmentCacheSize);
  virtual ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Dispatches on request.kind. markTime appends a time mark to the request's access-log
  // record; it is called only before the answer. An exception thrown out of process is
  // answered 500 with its text by the front.
  virtual void process(http::request::ManifestRequest&& request, const ResultCallback& callback,
                       MarkTime markTime);

  // Empties the segment cache (every accepted configuration reload).
  virtual void clearSegmentCache();
  // New segment cache capacity; takes effect at the next insertion.
  virtual void setSegmentCacheSize(unsigned long capacity);
  // Bound of the bytes of segments kept in the segment cache (0: none).
  virtual void setSegmentCacheBytes(uint64_t bytes);

  // The statistics collector "resources".
  void collectStatistics(boost::property_tree::ptree& tree);
  // A storage announced a new segment of storageId.
  void onNewEntry(const std::string& storageId, unsigned int sequence);

  // HLS media and master playlists.
  void manifestHlsProcess(http::request::ManifestRequest&& request, bool fmp4, const ResultCallback& callback,
                          MarkTime markTime);
  // MPEG-DASH manifest.
  void manifestDashProcess(http::request::ManifestRequest&& request, const ResultCallback& callback,
                           MarkTime markTime);
  // The MPD of a request (cached when live); runs on a worker-pool thread and calls back
  // exactly once, possibly later from another one.
  void makeDashPlaylist(const http::request::ManifestRequest& request, std::shared_ptr<resource::MediaResource> resource,
                        DashCallback callback, MarkTime markTime);
  // Segments: mode 0 TS, 1 fMP4 media, 2 fMP4 init, 3 preview MP4, 4 preview JPEG, 5 WebVTT.
  void segmentProcess(int mode, http::request::ManifestRequest&& request, const ResultCallback& callback,
                      MarkTime markTime);

  // The master playlist of a request (cached when live).
  void makeMasterPlaylist(const http::request::ManifestRequest& request, bool fmp4,
                          std::shared_ptr<resource::MediaResource> resource, MasterCallback callback,
                          MarkTime markTime);
  // Blocks for the "/mediainfo" request of the resource at the request's time (seconds).
  // Empty: no storage, a failed request or an answer that does not read; a null entry:
  // the storage knows no streams for the time.
  MediaInfoResult fetchMediaInfo(const std::shared_ptr<resource::MediaResource>& resource,
                                 const http::request::ManifestRequest& request);

 protected:
  // For stand-ins of the front's tests: a worker with no services that answers nothing.
  Worker();

 private:
  // The master playlist of a resource that is one raw transport stream.
  void makeRawTsMaster(const std::shared_ptr<resource::MediaResource>& resource, uint64_t time,
                       const std::shared_ptr<const resource::MediaInfoEntry>& entry, uint32_t windowCount,
                       const MasterCallback& callback, const MarkTime& markTime);
  // The resource a playlist or manifest request names: the registered one, else one made
  // from the default settings when a storage lists the name; empty (logged) when neither.
  std::shared_ptr<resource::MediaResource> findManifestResource(const std::string& name);
  void segmentProcessTs(http::request::ManifestRequest&& request, const std::shared_ptr<resource::MediaResource>& resource,
                        const ResultCallback& callback, MarkTime markTime);
  void segmentProcessRawTs(http::request::ManifestRequest&& request,
                           const std::shared_ptr<resource::MediaResource>& resource, const ResultCallback& callback,
                           MarkTime markTime);
  void segmentProcessMp4(http::request::ManifestRequest&& request, const std::shared_ptr<resource::MediaResource>& resource,
                         const ResultCallback& callback, MarkTime markTime);
  void segmentProcessMp4Init(http::request::ManifestRequest&& request,
                             const std::shared_ptr<resource::MediaResource>& resource, const ResultCallback& callback,
                             MarkTime markTime);
  void segmentProcessPreview(http::request::ManifestRequest&& request,
                             const std::shared_ptr<resource::MediaResource>& resource, bool jpeg,
                             const ResultCallback& callback, MarkTime markTime);
  void segmentProcessWebVTT(http::request::ManifestRequest&& request,
                            const std::shared_ptr<resource::MediaResource>& resource, const ResultCallback& callback,
                            MarkTime markTime);

  std::shared_ptr<storage::StorageManager> storageManager;
  std::shared_ptr<resource::ResourceManager> resourceManager;
  std::shared_ptr<session::SessionManager> sessionManager;
  std::shared_ptr<cache::SegmentCache> segmentCache;
  std::shared_ptr<cache::PreviewCache> previewCache;
  std::shared_ptr<statistics::StatisticsApi> statisticsApi;
  common::CachedTaskManager<std::string, VariantManifestTaskResult> variantManifestTasks;
};

// How long a live playlist or MPD is answered again while its storage does not answer: a
// few target durations (`targetSeconds`, at least 1 s) after it was built.
inline constexpr unsigned kStaleTargetDurations = 4;
unsigned staleKeepSeconds(double targetSeconds);
// The longest segment of a window, in seconds (one track's durations of a record added up).
double longestSegmentSeconds(const std::list<std::shared_ptr<manifest::SegmentRecord>>& records);

// Answers `callback` with `code` and `text` as the body.
void answer(const ResultCallback& callback, RequestProcessResult code, const std::string& text);

// The body of the "/mediainfo" request of the resource at `time` (1/10000 s).
std::string makeMediaInfoRequestBody(const std::shared_ptr<resource::MediaResource>& resource, uint64_t time);
// Each track's (average, peak) bitrate over the records, into `out`: the average over the
// whole window and the highest rate of one segment, in bit/s. A segment's rate is what its
// entries carry (the pusher's bitrate fields), or, where those are 0, its stored size over
// its duration.
void collectTrackBitrates(const std::list<std::shared_ptr<manifest::SegmentRecord>>& records,
                          manifest::TrackBitrates& out);
void collectTrackBitrates(const std::shared_ptr<manifest::SegmentRecord>& record, manifest::TrackBitrates& out);

}  // namespace edgecast::server
