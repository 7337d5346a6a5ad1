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
// Each kind of request is processed in a class of its own (process_steps.h names them and
// holds the steps they share); the worker finds the resource of a segment request, then
// hands every request to its process.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "common/statistics/statistics_api.h"
#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/server/dash_manifest_process.h"
#include "edgecast/src/server/hls_playlist_process.h"
#include "edgecast/src/server/master_playlist_process.h"
#include "edgecast/src/server/mp4_segment_process.h"
#include "edgecast/src/server/preview_process.h"
#include "edgecast/src/server/process_steps.h"
#include "edgecast/src/server/ts_segment_process.h"
#include "edgecast/src/server/webvtt_process.h"

namespace edgecast::server {

class Worker {
 public:
  using MarkTime = server::MarkTime;
  using VariantManifestTaskResult = HlsPlaylistProcess::VariantManifestTaskResult;
  using MasterResult = MasterPlaylistProcess::MasterResult;
  using MasterCallback = MasterPlaylistProcess::MasterCallback;
  using MediaInfoResult = server::MediaInfoResult;
  using DashResult = DashManifestProcess::DashResult;
  using DashCallback = DashManifestProcess::DashCallback;

  Worker(const std::shared_ptr<storage::StorageManager>& storageManager,
         const std::shared_ptr<resource::ResourceManager>& resourceManager,
         const std::shared_ptr<session::SessionManager>& sessionManager,
         std::shared_ptr<statistics::StatisticsApi> statisticsApi, unsigned long segmentCacheSize);
  virtual ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Dispatches on request.kind, after what the storages' lists tell of the resource
  // (refusalOfUnstored: 404 for one every storage answered without, 503 for an unknown name
  // while a storage does not answer its list). markTime appends a time mark to the
  // request's access-log record; it is called only before the answer. An exception thrown
  // out of process is answered 500 with its text by the front.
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
  // Made first: the processes keep copies of them.
  Services services;
  std::shared_ptr<statistics::StatisticsApi> statisticsApi;
  MasterPlaylistProcess masterProcess;
  HlsPlaylistProcess hlsProcess;
  DashManifestProcess dashProcess;
  TsSegmentProcess tsProcess;
  Mp4SegmentProcess mp4Process;
  PreviewProcess previewProcess;
  WebVttProcess webVttProcess;
};

}  // namespace edgecast::server
