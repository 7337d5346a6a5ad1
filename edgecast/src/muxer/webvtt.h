#pragma once
// Stored subtitle text to a WebVTT document.
//
// A stored subtitle fragment is a list of entries, each
//   "#SUBTITLES|" <start> "|" <duration> "\n" <text>
// with start (14 or 15 characters) and duration as signed decimal numbers in 1/10000 s.
// NUL bytes anywhere are dropped first. The document starts with
//   "WEBVTT\n" "X-TIMESTAMP-MAP=MPEGTS:<first start x 9, low 33 bits>,LOCAL:00:00:00.000\n\n"
// (on the fMP4 timeline the whole first start x 9) and holds one cue per entry, timed relative to the first entry's start:
//   "00:00:03.000 --> 00:00:04.500\n" <text> "\n\n"
//
//   muxer::WebVttResult r = muxer::subtitlesToWebVtt(stored);
//   if (!r.error.empty()) { log(r.error); body = r.document + "VTT failed"; }
//
// Cue text is copied as it stands unless it would break the cue structure: bytes that
// are not UTF-8 become U+FFFD, "-->" becomes "--&gt;", and empty lines (and line breaks
// at its start or end) are dropped, so the text stays inside its own cue.
// Pure: no logging, errors as values.

#include <string>
#include <string_view>

namespace edgecast::muxer {

struct WebVttResult {
  // The whole document on success; on failure what was written before the failing entry.
  std::string document;
  // Empty on success, else why the conversion stopped (a log line).
  std::string error;
};

// The clock the timestamp map names: the MPEG-TS media's (the first start x 9, low 33
// bits, as a PES timestamp) or the fMP4 media's, whose decode times are the storage times
// themselves (the first start x 9, whole).
enum class VttTimeline { MpegTs, Fmp4 };

WebVttResult subtitlesToWebVtt(std::string_view stored, VttTimeline timeline = VttTimeline::MpegTs);

}  // namespace edgecast::muxer
