/*
 * Turns init segments into a JSON-shaped description tree, and turns the text of such descriptions
 * back into typed stream records. In the building direction, MediaInfo::parse has the init bytes
 * parsed, then nests file, movie and track objects, with writeTrackInfo calling getTrackStreamInfo
 * for each sample entry. In the reading direction, parseJson hands each element of the answer to
 * MediaStream::parse, which looks up the same key names the builders write. A key renamed on one
 * side therefore has to be renamed on the other. Building fills `info`, while reading fills
 * `createTime`, `resourceId` and `entry` and leaves `info` alone.
 */
#include "transport/resource/mediainfo.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "common/json_depth.h"
#include "common/logger.h"
#include "mp4/box_reader.h"
#include "mp4/codec_names.h"
#include "transport/api/mediainfo_answer.h"

namespace resource {

using boost::property_tree::ptree;

namespace {

// A record whose text ends with its own line feed: written as it stands, without the
// line end a LOG_* statement adds.
void logOwnLine(LogLevel level, const char* file, int line, const char* text) {
  LoggerStream stream(Logger::getMainLogger(), level);
  stream << sourceLocationPrefix(file, line) << text << std::flush;
}

// Members are appended, never looked up by path, so keys keep their order and any
// character (a blank, a colon) is taken as it stands.
void put(ptree& tree, const std::string& key, const std::string& value) { tree.push_back({key, ptree(value)}); }
// Numbers are stored as decimal text, the tree's only value type here. Narrower integers widen to
// this overload, so an 8-bit value comes out as its number and not as a character.
void put(ptree& tree, const std::string& key, uint64_t value) { put(tree, key, std::to_string(value)); }
// The tree type copies where it is moved (push_back, assignment): subtrees are
// swapped into place instead.
void putChild(ptree& tree, const std::string& key, ptree&& child) { tree.push_back({key, ptree()})->second.swap(child); }
// An empty key marks an array element: write_json prints a node whose children all have empty keys
// as an array. A node that never received an element is printed as an empty string instead of [].
void append(ptree& array, ptree&& element) { putChild(array, "", std::move(element)); }

// A double in milliseconds as an unsigned value: in range it is truncated to 64 bits
// and the low 32 bits are kept; out of range (or NaN) it reads as 0.
uint32_t low32(double value) {
  // Written as a negated comparison so that NaN, for which each comparison is false, also ends
  // here. The upper bound is 2^64; converting a double at or above it to uint64_t would be
  // undefined behaviour.
  if (!(value >= 0.0) || value >= 18446744073709551616.0) return 0;
  // Going through 64 bits makes large values wrap instead of being undefined: 4294967301.0 gives
  // 5.
  return static_cast<uint32_t>(static_cast<uint64_t>(value));
}

// Adding 0.5 before low32 truncates gives rounding to the nearest millisecond: 90060 units at
// 90000 per second are 1000.67 ms, plus 0.5 is 1001.17, so 1001. A timescale of 0 gives 0 instead
// of a division by zero.
uint32_t roundedMilliseconds(uint64_t duration, uint32_t timescale) {
  if (timescale == 0) return 0;
  return low32(0.5 + static_cast<double>(duration) * (1000.0 / timescale));
}

// Reads the value as 16.16 fixed point: 125829120 gives "1920" and 32768 gives "0.5". The step
// through float keeps only 24 significant bits, so 0xFFFFFFFF comes out as "65536".
std::string fixedPoint16(uint32_t raw) {
  const double value = static_cast<double>(static_cast<float>(raw)) * (1.0 / 65536.0);
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Without a file type the object stays empty, but the caller still adds it under its key.
ptree fileObject(const std::optional<mp4::FileType>& fileType) {
  ptree file;
  if (fileType) {
    put(file, "major_brand", mp4::fourccToString(fileType->majorBrand));
    put(file, "minor_version", fileType->minorVersion);
  }
  return file;
}

// A movie without a header is described with duration and time scale 0, so the keys are present
// either way.
ptree movieObject(const mp4::Movie& movie) {
  ptree object;
  const uint32_t timescale = movie.header ? movie.header->timescale : 0;
  put(object, "duration", movie.header ? roundedMilliseconds(movie.header->duration, timescale) : 0);
  put(object, "time scale", timescale);
  put(object, "fragments", movie.hasMovieExtends ? "yes" : "no");
  return object;
}

}  // namespace

ptree writeTrackInfo(const mp4::Track& track, uint32_t movieTimescale) {
  ptree object;
  // A track without a header is described with the default field values; only a missing media
  // header makes the description fail.
  const mp4::TrackHeader header = track.header.value_or(mp4::TrackHeader{});
  put(object, "flags", header.flags);
  ptree flagNames;
  if (header.flags & 0x1) append(flagNames, ptree("ENABLED"));
  if (header.flags & 0x2) append(flagNames, ptree("IN-MOVIE"));
  if (header.flags & 0x4) append(flagNames, ptree("IN-PREVIEW"));
  putChild(object, "flag_names", std::move(flagNames));
  put(object, "id:", header.trackId);
  put(object, "type", mp4::trackTypeName(track.type()));
  // The track header counts in the movie's timescale, not the media's. This duration is truncated,
  // while the media duration below is rounded: 1000 units at 600 per second give 1666 here, where
  // roundedMilliseconds would give 1667.
  put(object, "duration",
      movieTimescale == 0 ? 0 : low32(static_cast<double>(header.duration) * 1000.0 / movieTimescale));
  if (!track.mediaHeader) {
    // A track without a media header has no language: the description cannot be made.
    throw boost::property_tree::ptree_bad_data("conversion of data to type \"const char*\" failed",
                                               std::string("language"));
  }
  put(object, "language", track.mediaHeader->languageCode());

  ptree media;
  put(media, "sample count", track.sampleCount);
  put(media, "timescale", track.mediaHeader->timescale);
  put(media, "duration", roundedMilliseconds(track.mediaHeader->duration, track.mediaHeader->timescale));
  // Both keys are written as soon as one dimension is non-zero, and neither when both are 0.
  if (header.width != 0 || header.height != 0) {
    put(media, "width", fixedPoint16(header.width));
    put(media, "height", fixedPoint16(header.height));
  }
  putChild(object, "media", std::move(media));

  ptree descriptions;
  // Each sample entry gets its own description, in file order. The order matters to
  // MediaStream::parse, which reads only the first.
  for (const mp4::SampleEntry& entry : track.sampleEntries) append(descriptions, getTrackStreamInfo(entry));
  // Added even when there are no entries, because MediaStream::parse throws when this key is
  // absent but accepts an empty list.
  putChild(object, "sampleDescriptor", std::move(descriptions));
  return object;
}

// The blocks below are mostly independent tests, so one format can pass through several and
// collect the keys of each. As put appends and never replaces, a key written by two matching
// blocks would appear twice.
ptree getTrackStreamInfo(const mp4::SampleEntry& description) {
  ptree object;
  const uint32_t format = description.format;
  put(object, "coding", mp4::fourccToString(format));
  // Names that are not known leave their key out; MediaStream::parse then reads an empty string.
  if (auto name = mp4::formatName(format)) put(object, "coding_name", *name);

  if (mp4::isMpegFormat(format)) {
    // A missing descriptor is replaced by default values, which keeps the numeric keys present.
    // MediaStream::parse drops an audio stream whose description lacks one of those it reads.
    const mp4::EsDescriptor es = description.es.value_or(mp4::EsDescriptor{});
    put(object, "stream_type", es.streamType);
    put(object, "stream_type_name", mp4::streamTypeName(es.streamType));
    put(object, "object_type", es.objectType);
    put(object, "object_type_name", mp4::objectTypeName(es.objectType));
    put(object, "max_bitrate", es.maxBitrate);
    put(object, "average_bitrate", es.averageBitrate);
    put(object, "buffer_size", es.bufferSize);
    if (format == mp4::fourcc("mp4a")) {
      if (auto codecs = mp4::mpeg4AudioCodecString(format, es)) put(object, "codecs_string", *codecs);
    }
  }
  if (mp4::isAudioFormat(format)) {
    const mp4::AudioFields audio = description.audio.value_or(mp4::AudioFields{});
    put(object, "sample_rate", audio.sampleRate());
    put(object, "sample_size", audio.sampleSize);
    put(object, "channels", audio.channels());
  }
  if (mp4::isVideoFormat(format)) {
    const mp4::VisualFields visual = description.visual.value_or(mp4::VisualFields{});
    put(object, "width", visual.width);
    put(object, "height", visual.height);
    put(object, "depth", visual.depth);
  }
  // Unlike the other configuration records, this one has no default: without it the whole object
  // is left out.
  if (format == mp4::fourcc("ac-3") && description.ac3) {
    const mp4::Ac3Config& ac3 = *description.ac3;
    ptree info;
    put(info, "data_rate", ac3.dataRate);
    put(info, "fscod", ac3.fscod);
    put(info, "bsid", ac3.bsid);
    put(info, "bsmod", ac3.bsmod);
    put(info, "acmod", ac3.acmod);
    put(info, "lfeon", ac3.lfeon);
    putChild(object, "dolby_digital_info", std::move(info));
  }
  if (mp4::isAvcFormat(format)) {
    const mp4::AvcConfig avc = description.avc.value_or(mp4::AvcConfig{});
    put(object, "avc_profile", avc.profile);
    if (auto name = mp4::avcProfileName(avc.profile)) put(object, "avc_profile_name", *name);
    put(object, "avc_profile_compat", avc.profileCompatibility);
    put(object, "avc_level", avc.level);
    put(object, "avc_nalu_length_size", avc.naluLengthSize);
    put(object, "codecs_string", mp4::avcCodecString(format, avc));
  } else if (mp4::isHevcFormat(format)) {
    const mp4::HevcConfig hevc = description.hevc.value_or(mp4::HevcConfig{});
    put(object, "hevc_profile_space", hevc.profileSpace);
    put(object, "hevc_profile", hevc.profile);
    if (auto name = mp4::hevcProfileName(hevc.profileSpace, hevc.profile)) put(object, "hevc_profile_name", *name);
    put(object, "hevc_profile_compat", hevc.profileCompatibility);
    put(object, "hevc_constraints", hevc.constraints);
    put(object, "hevc_level", hevc.level);
    put(object, "hevc_tier", hevc.tier);
    put(object, "hevc_chroma_format", hevc.chromaFormat);
    if (auto name = mp4::hevcChromaFormatName(hevc.chromaFormat)) put(object, "hevc_chroma_format_name", *name);
    put(object, "hevc_chroma_bit_depth", hevc.chromaBitDepth);
    put(object, "hevc_lunma_bit_depth", hevc.lumaBitDepth);
    put(object, "hevc_average_frame_rate", hevc.averageFrameRate);
    put(object, "hevc_constant_frame_rate", hevc.constantFrameRate);
    put(object, "hevc_nalu_length_size", hevc.naluLengthSize);
    put(object, "codecs_string", mp4::hevcCodecString(format, hevc));
  }
  return object;
}

// The bytes stay in `data` after parsing, so parse() can be called again on them.
MediaInfo::MediaInfo(std::vector<uint8_t>&& initData) : data(std::move(initData)) { parse(); }

// `info` is emptied first and the new tree is built aside, then swapped in at the end. If a track
// makes writeTrackInfo throw, `info` is left empty and never half filled.
bool MediaInfo::parse() {
  info = ptree();
  if (data.size() == 1 && data[0] == 0x47) {
    // The transport-stream init frame: one sync byte, nothing to parse.
    ptree file;
    put(file, "major_brand", "mpegts");
    putChild(info, "file", std::move(file));
    return true;
  }
  const mp4::InitSegment init = mp4::parseInitSegment(data);
  ptree tree;
  putChild(tree, "file", fileObject(init.fileType));
  if (init.movie) {
    putChild(tree, "movie", movieObject(*init.movie));
    // A missing movie header passes 0 on, which makes writeTrackInfo report a track duration of 0.
    const uint32_t timescale = init.movie->header ? init.movie->header->timescale : 0;
    ptree tracks;
    for (const mp4::Track& track : init.movie->tracks) append(tracks, writeTrackInfo(track, timescale));
    putChild(tree, "tracks", std::move(tracks));
  }
  info.swap(tree);
  return true;
}

// The tree is rendered before the first log statement, so that work is done whatever level the log
// is set to.
void MediaInfo::dump() const {
  std::ostringstream json;
  boost::property_tree::write_json(json, info, true);
  LOG_DEBUG << "MediaInfo :";
  LOG_DEBUG << " - json : " << json.str();
  LOG_DEBUG << " - data :";
}

namespace {

// The whole text must be a number that fits T: "12a" fails, and so does "4294967296" for a
// uint32_t. A missing key reads as an empty string and fails the same way. On failure `out` keeps
// its earlier value.
template <typename T>
bool readNumber(const ptree& tree, const char* key, T& out) {
  try {
    out = boost::lexical_cast<T>(tree.get<std::string>(key, ""));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Only a false result becomes this runtime_error; exceptions thrown inside parseJson pass through
// unchanged.
MediaInfo::MediaInfo(const std::string& json) {
  if (!parseJson(json)) throw std::runtime_error("Cann`t parse mediaInfo from json string");
}

bool MediaInfo::parseJson(const std::string& json) {
  // The nesting depth is checked on the raw text, before the reader gets to work on it.
  if (json.empty() || !common::jsonDepthWithin(json)) return false;
  api::ReadResult<api::MediaInfoAnswer> read = api::readMediaInfoAnswer(json);
  if (!read) {
    // A failure without notes is thrown as a JSON parser error; one with notes is logged and
    // returned as false.
    if (read.notes.empty()) throw boost::property_tree::json_parser_error(read.error, "", 0);
    for (const auto& note : read.notes) logOwnLine(LogLevel::Error, __FILE__, __LINE__, note.c_str());
    return false;
  }
  createTime = read.value->createTime;
  resourceId = read.value->resourceId;
  // An answer without streams still succeeds but leaves `entry` as it was, null on a new object,
  // so users of getEntry() must expect null. A present but empty list gives an entry with no
  // streams.
  if (!read.value->streams) return true;
  const std::vector<ptree>& streams = *read.value->streams;
  auto result = std::make_shared<MediaInfoEntry>();
  for (const auto& element : streams) {
    MediaStream stream;
    // A false result costs only this one stream. An exception, such as a missing "mediainfo", ends
    // the whole call: `entry` is then unchanged, though `createTime` and `resourceId` are already
    // set.
    if (MediaStream::parse(element, stream)) {
      result->streams.push_back(std::move(stream));
    } else {
      logOwnLine(LogLevel::Debug, __FILE__, __LINE__, "Warning : cant parse media stream\n");
    }
  }
  // The sort is not stable, so streams with equal ids may end up in either order. MPEG-TS streams
  // keep id 0 and therefore sort to the front.
  std::sort(result->streams.begin(), result->streams.end(),
            [](const MediaStream& a, const MediaStream& b) { return a.id < b.id; });
  // Published only once filled and sorted. Replacing the pointer leaves an earlier entry intact
  // for whoever still holds it.
  entry = std::move(result);
  return true;
}

// Expects a freshly constructed `stream`: fields are filled as they are read and not reset, so
// after a false result or an exception it may be partly filled.
bool MediaStream::parse(const ptree& element, MediaStream& stream) {
  const ptree& mediainfo = element.get_child("mediainfo");
  // Tested before the id and the tracks, since the one-byte init frame yields a description with
  // nothing but "file". Such a stream is accepted with its default id.
  if (auto file = mediainfo.get_child_optional("file"); file && file->get<std::string>("major_brand", "") == "mpegts") {
    stream.type = Type::MpegTs;
    return true;
  }
  if (!readNumber(element, "id", stream.id)) {
    LOG_ERROR << "Mediastream: Can`t read id";
    return false;
  }
  auto tracks = mediainfo.get_child_optional("tracks");
  if (!tracks || tracks->empty()) {
    // Without a first track the stream has no type: it is not used.
    LOG_ERROR << "Mediastream: can`t read tracks";
    return false;
  }
  // Only the first track decides the type; further tracks of the element are not looked at.
  const ptree& track = tracks->begin()->second;
  const std::string type = track.get<std::string>("type", "");
  if (type == "Audio") {
    stream.type = Type::Audio;
  } else if (type == "Video") {
    stream.type = Type::Video;
  } else if (type == "Subtitles") {
    stream.type = Type::Subtitles;
  } else {
    LOG_ERROR << "UNKNOWN type = " << type;
    return false;
  }
  const ptree& descriptions = track.get_child("sampleDescriptor");
  // An empty list is accepted: the stream keeps its id and type, with empty codec strings and a
  // default `info`.
  if (descriptions.empty()) return true;
  const ptree& description = descriptions.begin()->second;
  stream.coding = description.get<std::string>("coding", "");
  stream.codingName = description.get<std::string>("coding_name", "");
  stream.codecsString = description.get<std::string>("codecs_string", "");

  // Logs the key and returns false, so a case below can reject the stream in one statement.
  auto fail = [](const char* key) {
    LOG_ERROR << "MediaStream : can`t read " << key;
    return false;
  };
  switch (stream.type) {
    case Type::Video: {
      // Filled locally and assigned last, so `info` is not touched when one of the numbers can't
      // be read.
      VideoInfo video;
      if (!readNumber(description, "width", video.width)) return fail("width");
      if (!readNumber(description, "height", video.height)) return fail("height");
      if (!readNumber(description, "depth", video.depth)) return fail("depth");
      stream.info = video;
      return true;
    }
    case Type::Subtitles:
      // The language belongs to the track object, not to the sample description.
      stream.info = track.get<std::string>("language", "");
      return true;
    case Type::Audio: {
      AudioInfo audio;
      audio.language = track.get<std::string>("language", "");
      // The numbers are required, while the names and the language fall back to empty strings.
      if (!readNumber(description, "stream_type", audio.streamType)) return fail("stream_type");
      audio.streamTypeName = description.get<std::string>("stream_type_name", "");
      audio.objectTypeName = description.get<std::string>("object_type_name", "");
      if (!readNumber(description, "max_bitrate", audio.maxBitrate)) return fail("max_bitrate");
      if (!readNumber(description, "average_bitrate", audio.averageBitrate)) return fail("average_bitrate");
      if (!readNumber(description, "buffer_size", audio.bufferSize)) return fail("buffer_size");
      if (!readNumber(description, "sample_rate", audio.sampleRate)) return fail("sample_rate");
      if (!readNumber(description, "sample_size", audio.sampleSize)) return fail("sample_size");
      if (!readNumber(description, "channels", audio.channels)) return fail("channels");
      stream.info = std::move(audio);
      return true;
    }
    // Not reached, as these streams returned at the top; it completes the list of enumerators.
    case Type::MpegTs:
      break;
  }
  return true;
}

}  // namespace resource
