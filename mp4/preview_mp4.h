#pragma once
// Turns the stored form of a video track for one time (its init segment followed by
// one fragment) into a small self-contained, non-fragmented MP4 holding exactly one
// sample: the first sample of the first video track. The file is served as a preview
// as it is, or handed to the preview decoder library to become a JPEG.
//
//   mp4::Result<mp4::Bytes> mp4 = mp4::makePreviewMp4(initAndFragment);
//   if (!mp4) { log(mp4.error().message); answer("Can't mux preview"); }
//
// Layout, in order: ftyp ('isom', 512, [isom, iso2, avc1, mp42]); moov with mvhd and
// one trak (tkhd, mdia: mdhd, hdlr 'vide', minf: vmhd, dinf/dref/"url ", stbl: stsd
// with the input's first sample entry copied byte for byte, stts {1 x 3600}, ctts
// {1 x 3600}, stsc {1, 1, 1}, stsz, stco); then mdat with the sample. The movie takes the
// media time scale; the one sample lasts 3600 ticks, decodes at 0 and is shown at 3600. Offsets are always written as 32-bit
// "stco", and the handler name holds no sample-entry or table code, because the
// preview decoder finds its boxes by scanning for their codes.
//
// Failures, as the message of the error: "No movie", "No track" (no video track),
// "No sample description", "No sample" (no fragment sample of the track, or an empty
// one), or the fragment reader's own message when the fragment is damaged.

#include <cstdint>
#include <span>

#include "mp4/boxes.h"
#include "mp4/error.h"

namespace mp4 {

// Duration of the one sample, in the media time scale.
constexpr uint32_t kPreviewSampleDuration = 3600;
// Composition offset of the one sample, in the media time scale.
constexpr uint32_t kPreviewCompositionOffset = 3600;

Result<Bytes> makePreviewMp4(std::span<const uint8_t> initAndFragment);

}  // namespace mp4
