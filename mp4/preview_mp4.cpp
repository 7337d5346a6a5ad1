/*
 * Builds a one-sample MP4 in a single buffer from the first video track of the input. The init
 * segment gives the track and its sample entry, the fragments give the sample, and both are found
 * before any output is written. Containers nest through beginBox and endBox. The chunk offset
 * starts as zero and is patched last, once the payload position is known.
 */
#include "mp4/preview_mp4.h"

#include "mp4/fragment_reader.h"
#include "mp4/init_segment.h"

namespace mp4 {

Result<Bytes> makePreviewMp4(std::span<const uint8_t> data) {
  const InitSegment init = parseInitSegment(data);
  if (!init.movie) return makeError(ErrorCode::Corrupt, "No movie");
  const Track* track = init.movie->firstTrackOfType(TrackType::Video);
  if (track == nullptr) return makeError(ErrorCode::Unsupported, "No track");
  if (track->sampleEntries.empty()) return makeError(ErrorCode::Corrupt, "No sample description");
  const SampleEntry& entry = track->sampleEntries.front();

  // Must parse the same span as the init segment, since entry and sample offsets both index data
  // below.
  auto fragments = readFragments(data, init.movie->trackExtends);
  if (!fragments) return fragments.error();
  const Sample* sample = nullptr;
  for (const Fragment& f : *fragments) {
    for (const TrackFragment& t : f.tracks) {
      // A matching track fragment without samples is passed over, so the sample may come from a
      // later one.
      if (t.trackId == track->id() && !t.samples.empty()) {
        sample = &t.samples.front();
        break;
      }
    }
    if (sample != nullptr) break;
  }
  // An init segment without its fragment may still be followed by one.
  if (sample == nullptr) return makeError(ErrorCode::Truncated, "No sample");
  if (sample->size == 0) return makeError(ErrorCode::Corrupt, "No sample: the first sample is empty");

  const uint32_t timescale = track->timescale();
  Bytes out;
  out.reserve(1024 + entry.size + sample->size);
  appendBox(out, FileType{fourcc("isom"), 512, {fourcc("isom"), fourcc("iso2"), fourcc("avc1"), fourcc("mp42")}});

  const size_t moov = beginBox(out, fourcc("moov"));
  MovieHeader mvhd;
  // One time scale for movie and media lets 3600 serve in mvhd, tkhd and mdhd unconverted; at
  // 90000 it lasts 0.04 s.
  mvhd.timescale = timescale;
  mvhd.duration = kPreviewSampleDuration;
  mvhd.nextTrackId = track->id() + 1;
  appendBox(out, mvhd);

  const size_t trak = beginBox(out, fourcc("trak"));
  TrackHeader tkhd = track->header.value_or(TrackHeader{});
  // Version 0 holds 32-bit times, hence the masks below; the remaining fields of the source header
  // carry over.
  tkhd.version = 0;
  tkhd.flags = TrackHeader::kEnabled | TrackHeader::kInMovie | TrackHeader::kInPreview;
  tkhd.trackId = track->id();
  tkhd.duration = kPreviewSampleDuration;  // the movie takes the media time scale
  tkhd.creationTime &= 0xFFFFFFFF;
  tkhd.modificationTime &= 0xFFFFFFFF;
  appendBox(out, tkhd);

  const size_t mdia = beginBox(out, fourcc("mdia"));
  MediaHeader mdhd;
  mdhd.timescale = timescale;
  mdhd.duration = kPreviewSampleDuration;
  mdhd.language = track->mediaHeader ? track->mediaHeader->language : 0x55C4;  // "und"
  appendBox(out, mdhd);
  HandlerReference hdlr;
  hdlr.handlerType = fourcc("vide");
  hdlr.setName("Preview");
  appendBox(out, hdlr);

  const size_t minf = beginBox(out, fourcc("minf"));
  appendBox(out, VideoMediaHeader{});
  const size_t dinf = beginBox(out, fourcc("dinf"));
  appendBox(out, DataReference{0, 0, 1, writeBox(DataEntryUrl{})});
  endBox(out, dinf);

  const size_t stbl = beginBox(out, fourcc("stbl"));
  SampleDescription stsd;
  stsd.entryCount = 1;
  stsd.entries.assign(data.begin() + static_cast<std::ptrdiff_t>(entry.offset),
                      data.begin() + static_cast<std::ptrdiff_t>(entry.offset + entry.size));
  appendBox(out, stsd);
  appendBox(out, TimeToSample{0, 0, {{1, kPreviewSampleDuration}}});
  appendBox(out, CompositionOffset{0, 0, {{1, kPreviewCompositionOffset}}});
  appendBox(out, SampleToChunk{0, 0, {{1, 1, 1}}});
  // A common size of 0 makes the per-sample table apply.
  appendBox(out, SampleSize{0, 0, 0, 1, {sample->size}});
  // The chunk offset is known once the movie box is complete: 4 bytes at the end of stco.
  appendBox(out, ChunkOffset{0, 0, {0}});
  // An index stays right when out reallocates, as a pointer would not.
  const size_t chunkOffsetAt = out.size() - 4;
  endBox(out, stbl);
  endBox(out, minf);
  endBox(out, mdia);
  endBox(out, trak);
  endBox(out, moov);

  const size_t mdat = beginBox(out, fourcc("mdat"));
  // Taken after the mdat header, because stco must point at the sample itself.
  const uint64_t payloadAt = out.size();
  // Testing the end of the payload also keeps the mdat size within 32 bits.
  if (payloadAt + sample->size > 0xFFFFFFFFull) return makeError(ErrorCode::Unsupported, "No sample: too large");
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(sample->offset),
             data.begin() + static_cast<std::ptrdiff_t>(sample->offset + sample->size));
  endBox(out, mdat);
  // Big-endian: an offset of 700 is 0x2BC, stored as 00 00 02 BC.
  for (int i = 0; i < 4; ++i) out[chunkOffsetAt + i] = static_cast<uint8_t>(payloadAt >> (24 - 8 * i));
  return out;
}

}  // namespace mp4
