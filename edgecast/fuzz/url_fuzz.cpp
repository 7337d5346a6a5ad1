// libFuzzer target for the player URL grammar. The input is split at its line feeds
// into the path, the query text and the values of the two headers the grammar reads.
// A parsed request must hold what the grammar promises: a known kind, an encryption
// marker only on segments, no negative time, no more tracks than the path has bytes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "common/logger.h"
#include "edgecast/src/http/request/manifest_request.h"

using edgecast::http::request::ManifestRequest;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Logger::setMainLogFile("/dev/null", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> parts(4);
  size_t start = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t end = i + 1 < parts.size() ? input.find('\n', start) : std::string::npos;
    parts[i] = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ManifestRequest::Headers headers;
  if (!parts[2].empty()) headers["X-Vexa-Last-Datetime"] = parts[2];
  if (!parts[3].empty()) headers["X-Vexa-Drm-Session"] = parts[3];
  try {
    const ManifestRequest r(parts[0], parts[1], headers, 1700000000);
    if (r.kind < ManifestRequest::HlsPlaylist || r.kind > ManifestRequest::Unknown) __builtin_trap();
    if (r.encryption != ManifestRequest::None && (r.kind < ManifestRequest::TsSegment ||
                                                  r.kind > ManifestRequest::Mp4InitSegment)) {
      __builtin_trap();
    }
    if (r.time < 0 || r.lastDatetime < 0) __builtin_trap();
    if (r.tracks.size() > parts[0].size()) __builtin_trap();
    (void)r.getTrackId(edgecast::http::request::Video);
  } catch (const std::exception&) {
    // Refused: the front answers 404 with the text.
  }
  return 0;
}
