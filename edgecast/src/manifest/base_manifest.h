#pragma once
// The common base of the server's manifests (master and media playlists, the MPEG-DASH
// MPD), so that a resource's playlist cache (resource::Cacheable) can hold any of them under
// one type; readers get the concrete manifest back with std::dynamic_pointer_cast. No data
// of its own.
//
// formatUtcTime renders a time in 1/10000 s as UTC text with milliseconds, the form of
// HLS program date-times and of the MPD's time attributes:
//   manifest::formatUtcTime(16700000001234) == "2022-12-02T16:53:20.123Z"

#include <cstdint>
#include <string>

#include "edgecast/src/resource/resource.h"

namespace edgecast::manifest {

class BaseManifest : public resource::Cacheable {
 public:
  virtual ~BaseManifest() = default;
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; empty when the time lies beyond what the calendar functions
// can break down.
std::string formatUtcTime(uint64_t time);

}  // namespace edgecast::manifest
