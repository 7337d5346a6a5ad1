#pragma once
// What one listed segment needs of a live playlist's target duration, remembered by the
// resource so that the target stays up while a longer segment passes through the window
// (MediaResource::liveTargetDuration, VariantManifest::getTargetNeeds).

#include <cstdint>

namespace edgecast::resource {

struct TargetNeed {
  uint64_t start = 0;  // the segment's start, 1/10000 s
  int seconds = 0;     // the target it needs, whole seconds as the target is rounded
};

}  // namespace edgecast::resource
