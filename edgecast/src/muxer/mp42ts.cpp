/*
 * Turns up to two parsed track inputs into transport stream packets, one PES packet per sample.
 * Mp42Ts::mux opens the inputs, derives the audio window from the video's span, primes each Input
 * with one sample of lookahead, then keeps handing the earlier sample to Writer. Writer gathers
 * spans in a piece list and copies them to the output once a PES packet is complete, so the input
 * vectors and the buffers behind those spans must stay unchanged until then. The tables are
 * written before any sample because they announce the PIDs and stream types. Every failure ends in
 * BaseMuxer::fail, which drops what was written.
 */
#include "edgecast/src/muxer/mp42ts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "edgecast/src/muxer/adts.h"
#include "mp4/codec_names.h"
#include "ts/packet.h"
#include "ts/pes.h"
#include "ts/psi.h"

namespace edgecast::muxer {

namespace {

using Span = std::span<const uint8_t>;

constexpr uint8_t kStartCode4[] = {0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kStartCode3[] = {0x00, 0x00, 0x01};
constexpr uint8_t kAvcAccessUnitDelimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
constexpr uint8_t kHevcAccessUnitDelimiter[] = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};
constexpr uint16_t kTransportStreamId = 1;
constexpr uint16_t kProgramNumber = 1;

// A view, not a copy: the vector has to keep its buffer for as long as a track input reads from
// it.
Span bytesOf(const std::vector<char>& v) { return {reinterpret_cast<const uint8_t*>(v.data()), v.size()}; }

// Adds only the closing parenthesis, so `what` has to end with the open one: "samples (" and -10
// give "samples (-10)".
std::string codeText(const char* what, int code) { return std::string(what) + std::to_string(code) + ")"; }

// The decode times an input keeps, in another track's time scale: [from, to), or everything
// before `to` when `open`.
struct Window {
  // When set, `from` is ignored and `to` alone limits the input.
  bool open = false;
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t scale = 1;
};

// One input, the sample it writes next and the one after it.
struct Input {
  // Null when no bytes were given for this input; mux() then passes over it.
  std::unique_ptr<TrackInput> track;
  // Without a window each sample passes; mux() sets one on the audio input only.
  std::optional<Window> window;
  bool ended = false;
  bool last = false;  // `sample` is the last one this input writes
  mp4::Sample sample;
  Span data;
  double time = 0;     // decode time of `sample`, seconds
  uint64_t reach = 0;  // the latest sample end read so far (inside the window or not), own scale

  bool usable() const { return track && !ended; }

  // kSuccess (possibly ending the input) or an error; an empty sample is an error.
  int next(bool first) {
    // Runs one sample behind the reader, because the writer has to know whether a sample is the
    // last before it writes it. With samples A and B, next(true) sets `sample` to A and `ahead` to
    // B, the second call sets B with `last` true, and the third sets `ended`.
    if (first) {
      const int code = read(ahead, aheadData);
      if (code == kEndOfStream) {
        ended = true;
        // An input without samples cannot be muxed; a cut one may have none in its window.
        return window ? kSuccess : kInvalidFormat;
      }
      if (code != kSuccess) return code;
      hasAhead = true;
    }
    if (!hasAhead) {
      ended = true;
      return kSuccess;
    }
    sample = ahead;
    data = aheadData;
    if (data.empty()) return kInvalidFormat;
    const int code = read(ahead, aheadData);
    if (code == kEndOfStream) {
      hasAhead = false;
    } else if (code != kSuccess) {
      // Damage is reported one step early, while the sample before it is still unwritten; mux()
      // discards the whole output anyway.
      return code;
    }
    last = !hasAhead;
    const uint32_t ts = track->timescale();
    // Used only to order the two inputs against each other; the timestamps written are computed
    // from decodeTime.
    time = ts == 0 ? 0.0 : static_cast<double>(sample.decodeTime) / ts;
    return kSuccess;
  }

 private:
  // Exact comparison of decode times in two time scales.
  bool inWindow(const mp4::Sample& s) const {
    if (!window) return true;
    using Wide = unsigned __int128;
    // Cross-multiplied instead of divided, so no rounding can put a boundary sample into two
    // segments or none. With audio at 48000 and a span starting at 90000 in scale 90000, time
    // 47104 gives 4239360000 against 4320000000 and is left out, while 48000 gives equality and is
    // kept. A 64-bit time by a 32-bit scale needs up to 96 bits.
    const Wide t = static_cast<Wide>(s.decodeTime) * window->scale;
    const Wide own = track->timescale();
    if (!window->open && t < static_cast<Wide>(window->from) * own) return false;
    return t < static_cast<Wide>(window->to) * own;
  }
  // The next sample inside the window.
  int read(mp4::Sample& s, Span& d) {
    while (true) {
      const int code = track->reader().readSample(s, d);
      if (code != kSuccess) return code;
      // Counted before the window test and up to the end of the input, so that mux() can tell
      // audio that stops short from audio that was merely cut.
      reach = std::max(reach, s.decodeTime + s.duration);
      if (inWindow(s)) return kSuccess;
    }
  }

  bool hasAhead = false;
  mp4::Sample ahead;
  Span aheadData;
};

struct AudioFormat {
  uint8_t streamType = 0;
  uint8_t streamId = 0;
};

std::optional<uint8_t> videoStreamType(uint32_t format) {
  if (mp4::isAvcFormat(format)) return ts::kStreamTypeH264;
  if (mp4::isHevcFormat(format)) return ts::kStreamTypeHevc;
  return std::nullopt;
}

std::optional<AudioFormat> audioFormat(uint32_t format) {
  if (format == kFourccMp4a) return AudioFormat{ts::kStreamTypeAacAdts, ts::kStreamIdAudio};
  if (format == kFourccAc3 || format == kFourccEac3) return AudioFormat{ts::kStreamTypeAc3, ts::kStreamIdPrivate1};
  return std::nullopt;
}

// Builds each PES packet as a list of spans: slot 0 is reserved for the PES header, the rest is
// the payload in order. The spans point into the input, the track's parameter sets, constants or
// this object's own buffers, and are consumed by writePes before the next sample reuses the list.
class Writer {
 public:
  Writer(std::vector<uint8_t>& out, bool hasVideo) : out(out), pcrOnAudio(!hasVideo) { pieces.reserve(64); }

  // Each segment starts its counters at 0; the tables say that theirs may break there.
  void tables(std::optional<uint8_t> audioType, std::optional<uint8_t> videoType) {
    const ts::ProgramEntry programs[] = {{kProgramNumber, Mp42Ts::kPmtPid}};
    ts::writeSection(out, ts::kPatPid, counters, *ts::makePat(kTransportStreamId, programs), true);
    std::vector<ts::StreamEntry> streams;
    if (audioType) streams.push_back({*audioType, Mp42Ts::kAudioPid, {}});
    if (videoType) streams.push_back({*videoType, Mp42Ts::kVideoPid, {}});
    // Has to agree with pcrOnAudio: both follow from whether there is a video input, and a
    // receiver looks for the clock only on the PID named here.
    const uint16_t pcrPid = videoType ? Mp42Ts::kVideoPid : Mp42Ts::kAudioPid;
    ts::writeSection(out, Mp42Ts::kPmtPid, counters, *ts::makePmt(kProgramNumber, pcrPid, streams), true);
  }

  int video(const Input& in, bool first, std::string& detail) {
    const mp4::SampleEntry* entry = in.track->description(in.sample.descriptionIndex);
    if (entry == nullptr) {
      detail = "video sample description " + std::to_string(in.sample.descriptionIndex) + " not found";
      return kInvalidFormat;
    }
    const bool hevc = mp4::isHevcFormat(entry->format);
    // Stays 0 when the entry has no usable configuration, which the check below then refuses
    // together with a length size of 3.
    uint8_t lengthSize = 0;
    pieces.clear();
    pieces.emplace_back();  // PES header, set below
    if (mp4::isAvcFormat(entry->format) && entry->avc && entry->avc->valid) {
      lengthSize = entry->avc->naluLengthSize;
    } else if (hevc && entry->hevc) {
      lengthSize = entry->hevc->naluLengthSize;
    }
    if (lengthSize != 1 && lengthSize != 2 && lengthSize != 4) {
      detail = "video sample description without a usable AVC or HEVC configuration";
      return kNotSupported;
    }

    // Annex-B: delimiter, parameter sets before a sync sample, each NAL unit behind a start code.
    const Span data = in.data;
    size_t at = 0;
    bool delimiter = false;
    const size_t nalStart = pieces.size();
    while (at < data.size()) {
      // `at` never passes the end, so the subtraction cannot wrap; the same holds for the test of
      // `length` below.
      if (data.size() - at < lengthSize) {
        detail = "video NAL unit length runs past the sample";
        return kInvalidFormat;
      }
      size_t length = 0;
      // Big-endian: the four bytes 00 00 01 2C give a length of 300.
      for (uint8_t i = 0; i < lengthSize; ++i) length = (length << 8) | data[at + i];
      at += lengthSize;
      if (length > data.size() - at) {
        detail = "video NAL unit runs past the sample";
        return kInvalidFormat;
      }
      // An empty unit has no header byte to read below; `at` is already past its length field, so
      // the loop still advances.
      if (length == 0) continue;
      const Span nal = data.subspan(at, length);
      at += length;
      // H.264 keeps the type in the low 5 bits, HEVC in the 6 bits after the top one: a first byte
      // of 0x46 is type 35 in HEVC.
      const unsigned type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
      // Only the first unit of the sample counts, since a delimiter has to open the access unit.
      if (pieces.size() == nalStart && type == (hevc ? 35u : 9u)) delimiter = true;
      pieces.emplace_back(kStartCode3);
      pieces.push_back(nal);
    }
    if (pieces.size() == nalStart) {
      detail = "video sample without NAL units";
      return kInvalidFormat;
    }
    // What goes before the sample's own NAL units, after its delimiter when it has one.
    prefix.clear();
    if (!delimiter) prefix.emplace_back(hevc ? Span(kHevcAccessUnitDelimiter) : Span(kAvcAccessUnitDelimiter));
    // A decoder can start at these samples only if it has the parameter sets, and the first sample
    // of a segment gets them even when it is not marked as sync.
    if (first || in.sample.sync) {
      const auto add = [&](const mp4::Bytes& unit) {
        prefix.emplace_back(kStartCode4);
        prefix.emplace_back(unit);
      };
      if (hevc) {
        for (const auto& array : entry->hevc->arrays) {
          for (const auto& unit : array.units) add(unit);
        }
      } else {
        for (const auto& unit : entry->avc->sequenceParameterSets) add(unit);
        for (const auto& unit : entry->avc->pictureParameterSets) add(unit);
      }
    }
    if (delimiter) pieces[nalStart] = Span(kStartCode4);  // the delimiter leads with a 4-byte start code
    // With a stored delimiter the list is header, start code, delimiter, and so on, so the prefix
    // goes in at index 3, behind the delimiter. Without one it goes in at index 1, led by the
    // delimiter added above.
    pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(nalStart + (delimiter ? 2 : 0)), prefix.begin(),
                  prefix.end());

    const uint32_t timescale = in.track->timescale();
    const int64_t dts = to90kHz(static_cast<int64_t>(in.sample.decodeTime), timescale);
    // Composition time with wrapping (defined) arithmetic: damaged offsets cannot overflow.
    const int64_t pts = to90kHz(
        static_cast<int64_t>(in.sample.decodeTime + static_cast<uint64_t>(in.sample.compositionOffset)), timescale);
    // The clock runs without the offset, which leaves the receiver 10000 ticks between arrival and
    // decoding. At time scale 30000, decode time 3000 with composition offset 1001 gives DTS
    // 19000, PTS 22003 and PCR 9000.
    writePes(Mp42Ts::kVideoPid, ts::kStreamIdVideo, static_cast<uint64_t>(pts) + Mp42Ts::kPcrOffset,
             static_cast<uint64_t>(dts) + Mp42Ts::kPcrOffset, static_cast<uint64_t>(dts), true, in.last);
    return kSuccess;
  }

  // `firstAacDts` belongs to mux() and carries the grid's anchor from the first AAC frame to the
  // later ones. Composition offsets are not used here: audio gets a PTS only, made from its decode
  // time.
  int audio(const Input& in, std::optional<uint64_t>& firstAacDts, std::string& detail) {
    const mp4::SampleEntry* entry = in.track->description(in.sample.descriptionIndex);
    if (entry == nullptr) {
      detail = "audio sample description " + std::to_string(in.sample.descriptionIndex) + " not found";
      return kInvalidFormat;
    }
    uint64_t dts = static_cast<uint64_t>(to90kHz(static_cast<int64_t>(in.sample.decodeTime), in.track->timescale()));
    pieces.clear();
    pieces.emplace_back();  // PES header
    uint8_t streamId = ts::kStreamIdPrivate1;
    if (entry->format == kFourccMp4a) {
      const auto config = adtsConfig(*entry);
      if (!config) {
        detail = "audio sample description is not AAC Main, LC, SBR or PS with a channel configuration";
        return kNotSupported;
      }
      const auto header = adtsHeader(*config, in.data.size());
      if (!header) {
        detail = "AAC frame of " + std::to_string(in.data.size()) + " bytes is too long for ADTS";
        return kNotSupported;
      }
      // Copied into the member because `pieces` keeps a span to it until writePes has run.
      adts = *header;
      pieces.emplace_back(adts);
      streamId = ts::kStreamIdAudio;
      // Object type 2 is AAC-LC, whose 1024-sample frame at 48 kHz lasts 1024 * 90000 / 48000 =
      // 1920 ticks, a whole number. The first such frame sets the grid and is not moved.
      if (config->audioObjectType == 2 && config->sampleRate == 48000) {
        if (!firstAacDts) {
          firstAacDts = dts;
        } else {
          // The moved time feeds both the PTS and, without video, the PCR, so the two stay 10000
          // ticks apart; the interleaving still goes by the stored time.
          dts = snapToAacGrid(dts, *firstAacDts);
        }
      }
    } else if (entry->format != kFourccAc3 && entry->format != kFourccEac3) {
      detail = "audio sample description is neither AAC nor AC-3/E-AC-3";
      return kNotSupported;
    }
    pieces.push_back(in.data);
    writePes(Mp42Ts::kAudioPid, streamId, dts + Mp42Ts::kPcrOffset, std::nullopt, dts, pcrOnAudio, in.last);
    return kSuccess;
  }

 private:
  void writePes(uint16_t pid, uint8_t streamId, uint64_t pts, std::optional<uint64_t> dts, uint64_t pcr,
                bool withPcr, bool last) {
    size_t payload = 0;
    // Starts at 1 because slot 0 is still empty: the header needs the payload size before it can
    // be written.
    for (size_t i = 1; i < pieces.size(); ++i) payload += pieces[i].size();
    const size_t n = ts::writePesHeader(pes.data(), streamId, pts, dts, payload);
    pieces[0] = Span(pes.data(), n);
    std::optional<ts::Pcr> clock;
    // The PCR base has 33 bits, so later times wrap; the 27 MHz extension is left at 0.
    if (withPcr) clock = ts::Pcr{pcr & ts::kTimestampMask, 0};
    ts::writePayloadUnit(out, pid, counters, pieces, clock, last);
  }

  std::vector<uint8_t>& out;
  bool pcrOnAudio;
  ts::ContinuityCounters counters;
  // Kept between samples, as is `prefix`, so that their storage is reused.
  std::vector<Span> pieces;
  std::vector<Span> prefix;
  std::array<uint8_t, ts::kMaxPesHeaderSize> pes{};
  std::array<uint8_t, kAdtsHeaderSize> adts{};
};

}  // namespace

// Evens out times stored in a coarse scale. In milliseconds, the second and third frames at 21 and
// 43 become 1890 and 3870 ticks; with `first` 0 their remainders are 1890 and 30, so they move to
// 1920 and 3840. A remainder of 60 stays as it is, which keeps real gaps.
uint64_t snapToAacGrid(uint64_t dts, uint64_t first) {
  if (dts < first) return dts;
  const uint64_t r = (dts - first) % Mp42Ts::kAacFrameTicks48k;
  if (r == 0) return dts;
  if (r <= 49) return dts - r;
  if (r >= 1861) return dts - r + Mp42Ts::kAacFrameTicks48k;
  return dts;
}

// Rounds the magnitude and then restores the sign, so halves go away from zero: at 48000, t = 1 is
// 1.875 ticks and gives 2, and t = -1 gives -2.
int64_t to90kHz(int64_t t, uint32_t timescale) {
  if (timescale == 0) return 0;
  double x = std::fabs(static_cast<double>(t)) * (90000.0 / timescale) + 0.5;
  // Only the low 33 bits reach the stream: keep absurd times in range instead of overflowing.
  if (x >= 0x1p62) x = std::fmod(x, static_cast<double>(ts::kTimestampWrap));
  const auto v = static_cast<int64_t>(x);
  return t < 0 ? -v : v;
}

// Returns false so that callers can end with `return fail(...)`. Releasing the output here is what
// keeps a partial segment from being seen.
bool BaseMuxer::fail(MuxError::Level level, std::string message, int code, std::string detail) {
  out.clear();
  out.shrink_to_fit();
  err = MuxError{level, code, std::move(message), std::move(detail)};
  return false;
}

std::unique_ptr<TrackInput> BaseMuxer::openInput(const std::vector<char>& bytes, mp4::TrackType type) {
  auto opened = TrackInput::open(bytesOf(bytes), type);
  if (opened) return std::move(*opened);
  const std::string& message = opened.error().message;
  // The two harmless cases are told apart by message text, so these constants have to be the ones
  // TrackInput::open reports.
  if (message == kNoMovie || message == kNoTrack) {
    fail(MuxError::Level::Debug, message);
  } else {
    failWriting(kInvalidFormat, message);
  }
  return nullptr;
}

bool BaseMuxer::failWriting(int code, std::string detail) {
  return fail(MuxError::Level::Error, codeText("ERROR: failed to write samples (", code), code, std::move(detail));
}

Mp42Ts::Mp42Ts(std::vector<char>&& video, std::vector<char>&& audio, AudioCut cut)
    : video(std::move(video)), audio(std::move(audio)), cut(cut) {}

bool Mp42Ts::mux() {
  Input v, a;
  for (auto [bytes, type, input] : {std::tuple{&video, mp4::TrackType::Video, &v},
                                    std::tuple{&audio, mp4::TrackType::Audio, &a}}) {
    if (bytes->empty()) continue;
    input->track = openInput(*bytes, type);
    // openInput has already set the error.
    if (!input->track) return false;
  }
  if (!v.track && !a.track) return failWriting(kInvalidFormat, "no input");
  std::optional<std::pair<uint64_t, uint64_t>> videoSpan;
  if (cut != AudioCut::All && v.track) {
    // None when the video has no samples; the audio then stays uncut and the priming below fails
    // on the video.
    videoSpan = v.track->decodeSpan();
    if (videoSpan && a.track) {
      a.window = Window{cut == AudioCut::UpToVideoEnd, videoSpan->first, videoSpan->second, v.track->timescale()};
    }
  }

  std::optional<uint8_t> videoType;
  if (v.track) {
    if (v.track->track().sampleEntries.empty()) {
      return fail(MuxError::Level::Error, "ERROR: unable to parse video sample description");
    }
    // The first sample entry decides the type announced in the PMT; the writer looks up the entry
    // of each sample on its own.
    videoType = videoStreamType(v.track->track().sampleEntries[0].format);
    if (!videoType) return fail(MuxError::Level::Error, "ERROR: video codec not supported");
  }
  std::optional<uint8_t> audioType;
  if (a.track) {
    if (a.track->track().sampleEntries.empty()) {
      return fail(MuxError::Level::Error, "ERROR: unable to parse audio sample description");
    }
    const auto format = audioFormat(a.track->track().sampleEntries[0].format);
    if (!format) return fail(MuxError::Level::Error, "ERROR: audio codec not supported");
    audioType = format->streamType;
  }

  // Priming: audio first, then video.
  for (Input* in : {&a, &v}) {
    if (!in->track) continue;
    // A cut audio input with nothing in its window succeeds here as already ended. Its stream is
    // still listed in the PMT, since audioType is set.
    if (const int code = in->next(true); code != kSuccess) {
      return failWriting(code, in == &a ? "audio track has no readable sample" : "video track has no readable sample");
    }
  }

  out.clear();
  // Only an estimate, one sixteenth for headers plus four packets, to avoid regrowth: 1600000
  // input bytes reserve 1700752.
  out.reserve(video.size() + audio.size() + (video.size() + audio.size()) / 16 + 4 * ts::kPacketSize);
  Writer writer(out, v.track != nullptr);
  writer.tables(audioType, videoType);
  std::optional<uint64_t> firstAacDts;
  bool firstVideo = true;
  std::string detail;
  while (v.usable() || a.usable()) {
    const bool takeVideo = v.usable() && (!a.usable() || v.time <= a.time);
    Input& in = takeVideo ? v : a;
    int code = takeVideo ? writer.video(v, firstVideo, detail) : writer.audio(a, firstAacDts, detail);
    // Advances only after the write, because next() replaces the sample and data the writer reads.
    if (code == kSuccess) code = in.next(false);
    if (code != kSuccess) {
      if (detail.empty()) detail = takeVideo ? "damaged video sample" : "damaged audio sample";
      return failWriting(code, detail);
    }
    if (takeVideo) firstVideo = false;
  }
  coversVideo = true;
  if (videoSpan) {
    using Wide = unsigned __int128;
    // Compares the audio's end with the video's by cross-multiplication. Audio reaching 95232 at
    // 48000 (1.984 s) against a video end of 180000 at 90000 (2 s) gives false.
    coversVideo = a.track && static_cast<Wide>(a.reach) * v.track->timescale() >=
                                 static_cast<Wide>(videoSpan->second) * a.track->timescale();
  }
  return true;
}

}  // namespace edgecast::muxer
