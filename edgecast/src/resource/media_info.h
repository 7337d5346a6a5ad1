#pragma once
// The media information of a resource at a time, as a storage server's "/mediainfo" answer
// describes it: its streams sorted by id, each with type, codec strings and the video size,
// the audio parameters or the subtitle language. The records and their reader are those of
// transport/resource/mediainfo.h, which the storage server uses to write the same answer;
// edgecast names them in its own namespace.
//
//   resource::MediaInfo info(answerText);   // throws when the answer is unusable
//   std::shared_ptr<resource::MediaInfoEntry> entry = info.getEntry();   // may be empty

#include <string>

#include "transport/resource/mediainfo.h"

namespace edgecast::resource {

using MediaInfo = ::resource::MediaInfo;
using MediaInfoEntry = ::resource::MediaInfoEntry;
using MediaStream = ::resource::MediaStream;

// The language of an audio or subtitle stream; empty for other kinds.
const std::string& languageOf(const MediaStream& stream);
// The picture size of a video stream; zeros for other kinds.
MediaStream::VideoInfo videoOf(const MediaStream& stream);

}  // namespace edgecast::resource
