#pragma once
// Moves the decode times of movie fragments in place: what a live packager does to put
// fragments an encoder stamped from 0 on the clock of the storage times it pushes them
// with (seconds since 1970 in the track's time scale).
//
//   mp4::Result<size_t> moved = mp4::shiftDecodeTimes(fragmentBytes, seconds * timescale);
//   if (!moved) return moved.error();   // e.g. "tfdt: version 0 cannot hold ..."
//
// Every "tfdt" of every "traf" of every top-level "moof" gets `delta` added, so a span
// holds the fragments of one track (or of tracks that share one time scale). A 32-bit
// (version 0) time that would no longer fit is an error, and the span is left as it was:
// the box cannot grow in place.

#include <cstddef>
#include <cstdint>
#include <span>

#include "mp4/error.h"

namespace mp4 {

// The number of decode times moved.
Result<size_t> shiftDecodeTimes(std::span<uint8_t> data, uint64_t delta);

}  // namespace mp4
