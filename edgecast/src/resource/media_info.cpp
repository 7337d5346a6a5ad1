/*
 * Picks the language or the picture size out of a stream's `info` variant, and gives an empty
 * value where the type or the alternative held does not match.
 */
#include "edgecast/src/resource/media_info.h"

#include <variant>

namespace edgecast::resource {

const std::string& languageOf(const MediaStream& stream) {
  // Static, so the reference returned for other streams stays valid.
  static const std::string none;
  switch (stream.type) {
    case MediaStream::Type::Audio:
      if (const auto* audio = std::get_if<MediaStream::AudioInfo>(&stream.info)) return audio->language;
      break;
    case MediaStream::Type::Subtitles:
      if (const auto* language = std::get_if<std::string>(&stream.info)) return *language;
      break;
    default:
      break;
  }
  return none;
}

MediaStream::VideoInfo videoOf(const MediaStream& stream) {
  if (stream.type == MediaStream::Type::Video)
    if (const auto* video = std::get_if<MediaStream::VideoInfo>(&stream.info)) return *video;
  return {};
}

}  // namespace edgecast::resource
