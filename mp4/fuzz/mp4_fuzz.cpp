// libFuzzer target for the MP4 layer: the box reader at every depth, the init-segment
// parser with its decoder configurations, the media-information tree built on it, the
// fragment reader, and the writers that read outside bytes (segment split, preview
// MP4, Common Encryption in both schemes).
#include <boost/property_tree/exceptions.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mp4/box_reader.h"
#include "mp4/cenc.h"
#include "mp4/codec_names.h"
#include "mp4/fragment_reader.h"
#include "mp4/init_segment.h"
#include "mp4/preview_mp4.h"
#include "mp4/segment_parts.h"
#include "transport/resource/mediainfo.h"

namespace {

// Treats every payload as a list of boxes, down to the reader's depth cap.
size_t walk(mp4::BoxReader reader) {
  size_t count = 0;
  while (auto box = reader.next()) {
    ++count;
    count += walk(reader.children(*box));
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::span<const uint8_t> data(bytes, size);
  walk(mp4::BoxReader(data));

  const mp4::InitSegment init = mp4::parseInitSegment(data);
  if (init.movie) {
    for (const mp4::Track& track : init.movie->tracks) {
      for (const mp4::SampleEntry& entry : track.sampleEntries) {
        if (entry.es) {
          mp4::parseAudioSpecificConfig(entry.es->decoderSpecificInfo);
          mp4::mpeg4AudioCodecString(entry.format, *entry.es);
        }
        if (entry.avc) mp4::avcCodecString(entry.format, *entry.avc);
        if (entry.hevc) mp4::hevcCodecString(entry.format, *entry.hevc);
      }
    }
    auto fragments = mp4::readFragments(data, init.movie->trackExtends);
    if (fragments) {
      for (const mp4::Fragment& f : *fragments) {
        for (const mp4::TrackFragment& t : f.tracks) {
          for (const mp4::Sample& s : t.samples) {
            // Every sample range must lie inside the input.
            if (s.offset > size || s.size > size - s.offset) __builtin_trap();
            if (s.size > 0) {
              volatile uint8_t last = bytes[s.offset + s.size - 1];
              (void)last;
            }
          }
        }
      }
    }
  } else {
    mp4::readFragments(data, {});
  }

  if (auto parts = mp4::splitInitAndMedia(data)) {
    if (parts->mediaOffset + parts->mediaSize != size) __builtin_trap();
  }
  mp4::makePreviewMp4(data);
  for (mp4::CencScheme scheme : {mp4::CencScheme::Cenc, mp4::CencScheme::Cbcs}) {
    mp4::CencParams params;
    params.scheme = scheme;
    params.fixedIv = mp4::Key16{};
    // What is written must read back.
    if (auto out = mp4::encryptCenc(params, 1, data)) {
      auto again = mp4::readFragments(*out);
      if (!again) __builtin_trap();
    }
  }

  try {
    resource::MediaInfo info(std::vector<uint8_t>(bytes, bytes + size));
  } catch (const boost::property_tree::ptree_bad_data&) {
    // A track without a media header: refused by design.
  }
  return 0;
}
