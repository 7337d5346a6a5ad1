#pragma once
// One player GET of the streaming server, parsed: resource, kind of answer, tracks,
// archive time, encryption marker, and the session and DRM hints of the query and the
// headers. Construction completes or throws (std::runtime_error with a fixed text, or
// boost::bad_lexical_cast for a bad "X-Vexa-Last-Datetime"); the HTTP front answers
// every exception with 404 and its text.
//
//   ManifestRequest r("/cam1/tracks-v1a2/time-1700000000.aes.ts", "uuid=u", headers);
//   r.kind == ManifestRequest::TsSegment, r.encryption == ManifestRequest::Aes,
//   r.time == 1700000000, r.tracks == {{1, Video}, {2, Audio}}, r.sessionId == "u"
//
// Three path shapes, after one leading "/" (adjacent "/" count as one):
//   <resource>/<file>                       playlists, manifests, previews ("master" form)
//   <resource>/tracks-<v|a|s|t><id>.../<file>  a track selection ("variant" form)
//   <resource>/<Y>/<M>/<D>/<h>/<m>/<ss>...   a preview by calendar date (UTC)
// Archive times come from the file name: "time-N", "timeshift_abs-N",
// "video-timeshift_abs-N" (absolute), "shift-N" (N seconds before now), "index." or
// "video." (live, 0). A time that would come out negative is refused.
//
// The track selection keeps the order of the URL with the video tracks moved to the front
// ("tracks-a2v1" gives video 1, then audio 2): its first track is the main track, whose
// times name the segments of a playlist and whose span an MPEG-TS segment covers.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace edgecast::http::request {

enum StreamType : int32_t { Video = 0, Audio = 1, Subtitles = 2, MpegTs = 3, NoStreamType = 4 };

class ManifestRequest {
 public:
  enum Kind : int32_t {
    HlsPlaylist = 1,
    HlsFmp4Playlist = 2,
    DashManifest = 3,
    TsSegment = 4,
    Mp4Segment = 5,
    Mp4InitSegment = 6,
    PreviewMp4 = 7,
    PreviewJpeg = 8,
    WebVttSegment = 9,
    Unknown = 10,
  };
  enum Encryption : int32_t { None = 0, Aes = 1, Cenc = 2, Cbcs = 3 };

  using Headers = std::map<std::string, std::string>;
  // The only request headers construction reads: a caller may pass just these.
  static constexpr std::string_view kHeaderNames[] = {"X-Vexa-Last-Datetime", "X-Vexa-Drm-Session"};
  // (track id, StreamType) in selection order; an id appears once.
  using Tracks = std::vector<std::pair<uint16_t, int32_t>>;

  ManifestRequest() = default;
  // path and query raw as received; headers with their exact names. `now` (seconds
  // since 1970) replaces the clock for "shift-".
  ManifestRequest(const std::string& path, const std::string& query, const Headers& headers,
                  std::optional<std::time_t> now = std::nullopt);

  // A token goes into the key URIs of encrypted playlists, and a playlist's query into every
  // URI it lists: the HTTP front refuses longer ones (signed tokens are well below). Segment
  // queries are copied nowhere.
  static constexpr size_t kMaxTokenSize = 4096;
  static constexpr size_t kMaxCopiedQuerySize = 8192;
  // Whether the answer lists URIs that carry the request's query (HLS playlists).
  bool copiesQuery() const { return kind == HlsPlaylist || kind == HlsFmp4Playlist; }

  // The id of the first track of this type in the selection; 0xFFFF when none has it.
  uint16_t getTrackId(StreamType type) const;

  std::string sessionId;
  std::string token;
  bool legacyDrm = false;
  std::string rawQuery;
  std::string path;
  std::map<std::string, std::string> params;  // a few: a tree allocates less than a hash table
  std::string resourceId;
  int64_t time = 0;  // 0: live; seconds or 1/10000 s depending on the kind
  int64_t lastDatetime = 0;
  std::string variant;
  bool isMaster = true;
  int32_t kind = Unknown;
  int32_t encryption = None;
  // A WebVTT segment of the fMP4 form ("time-<t>.fmp4.vtt"): its timestamp map names the
  // fMP4 media's decode time rather than the MPEG-TS clock.
  bool fmp4Timeline = false;
  Tracks tracks;

 private:
  bool makeStreams(const std::string& variantText);
  void parseParams(const std::string& query);
  std::string getSessionId() const;
  std::string getToken() const;
  void parseArchiveTime(const std::string& fileName, size_t cut, std::optional<std::time_t> now);
  void parseDatePath(const std::string* segments);
  void addStream(std::string& digits, int32_t& pending);
};

}  // namespace edgecast::http::request
