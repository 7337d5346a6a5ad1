/*
 * Fills a ManifestRequest from a path, a query and headers in one pass of the constructor. The
 * number of path segments picks the branch and a suffix table gives the kind; the file name is
 * then shortened from its end, as suffix, encryption marker and ".fmp4" move `cut` to the left
 * until parseArchiveTime reads what remains as a time. The helpers write straight into the
 * members, so order matters: parseParams has to run before the session id and token are looked up,
 * and `cut` must be final before the time is read.
 */
#include "edgecast/src/http/request/manifest_request.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "common/logger.h"

namespace edgecast::http::request {

namespace {

// The pieces between runs of `separator` ("a//b" gives "a" and "b"); a separator at either
// end gives an empty piece there, an empty text one empty piece.
std::vector<std::string> splitCompressed(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      // Also reached with `start` equal to the text's size when the text is empty, which is a
      // valid position and yields one empty piece.
      parts.emplace_back(text, start);
      return parts;
    }
    parts.emplace_back(text, start, end - start);
    start = text.find_first_not_of(separator, end);
    if (start == std::string::npos) {
      // The text ended in a run of separators: "cam1/" gives "cam1" and "", so a path with a
      // trailing slash counts one segment more.
      parts.emplace_back();
      return parts;
    }
  }
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Calendar fields of the date form must name a real UTC second between 1970 and 9999.
bool validDate(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second) {
  // The month is checked here, before it indexes kDays below. A leap second (60) is refused.
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  static constexpr std::array<uint32_t, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const uint32_t last = kDays[month - 1] + ((month == 2 && leap) ? 1 : 0);
  return day >= 1 && day <= last;
}

// The suffixes of a three-segment file name, tested in this order.
struct Suffix {
  const char* text;
  ManifestRequest::Kind kind;
};
// The suffixes of a two-segment file name, tested in this order.
constexpr Suffix kMasterSuffixes[] = {
    {".fmp4.m3u8", ManifestRequest::HlsFmp4Playlist}, {".m3u8", ManifestRequest::HlsPlaylist},
    {".mpd", ManifestRequest::DashManifest},          {".preview.mp4", ManifestRequest::PreviewMp4},
    {".preview.jpg", ManifestRequest::PreviewJpeg},
};
// A suffix that contains a later one must stand before it: with ".mp4" ahead of ".init.mp4",
// "index.init.mp4" would be taken for a media segment. The same holds for ".preview.mp4", and for
// ".fmp4.m3u8" ahead of ".m3u8".
constexpr Suffix kTrackSuffixes[] = {
    {".ts", ManifestRequest::TsSegment},           {".preview.mp4", ManifestRequest::PreviewMp4},
    {".preview.jpg", ManifestRequest::PreviewJpeg}, {".init.mp4", ManifestRequest::Mp4InitSegment},
    {".mp4", ManifestRequest::Mp4Segment},          {".vtt", ManifestRequest::WebVttSegment},
    {".fmp4.m3u8", ManifestRequest::HlsFmp4Playlist}, {".m3u8", ManifestRequest::HlsPlaylist},
};

// The first of `suffixes` (in their order) found in `name`: its kind, where it starts and
// where it ends; nothing is set when none is found.
template <size_t N>
void findSuffix(const std::string& name, const Suffix (&suffixes)[N], int32_t& kind, size_t& at, size_t& end) {
  for (const Suffix& s : suffixes) {
    // Takes the first occurrence anywhere in the name, not only at its end; the caller compares
    // `end` with the name's length to refuse trailing text.
    const size_t found = name.find(s.text);
    if (found != std::string::npos) {
      kind = s.kind;
      at = found;
      end = found + std::strlen(s.text);
      return;
    }
  }
}

}  // namespace

ManifestRequest::ManifestRequest(const std::string& requestPath, const std::string& query,
                                 const Headers& headers, std::optional<std::time_t> now)
    : path(requestPath) {
  // An empty path leaves the defaults, kind Unknown included, and skips the query and headers. A
  // bare "/" does not end here: it becomes one empty segment and throws "bad format".
  if (path.empty()) return;
  if (path.front() == '/') path.erase(0, 1);

  const std::vector<std::string> segments = splitCompressed(path, '/');
  // `cut` is where the part of the file name still to be read ends. It stays npos for date paths,
  // for the two fixed preview names and for a two-segment name without a known suffix; these
  // return before the headers and the archive time are read.
  size_t cut = std::string::npos;
  size_t suffixEnd = std::string::npos;
  const std::string* fileName = nullptr;

  if (segments.size() == 7) {
    parseDatePath(segments.data());
  } else if (segments.size() == 3) {
    isMaster = false;
    const std::string& name = segments[2];
    findSuffix(name, kTrackSuffixes, kind, cut, suffixEnd);
    if (cut == std::string::npos) {
      LOG_DEBUG << "Unknown track URL format : " << path;
      throw std::runtime_error("bad track format");
    }
    fileName = &segments[2];
  } else if (segments.size() == 2) {
    const std::string& name = segments[1];
    if (name == "preview.mp4") {
      kind = PreviewMp4;
    } else if (name == "preview.jpg") {
      kind = PreviewJpeg;
    } else {
      // Finding no suffix is no error in this form: the kind stays Unknown and construction
      // completes, while the three-segment form throws.
      findSuffix(name, kMasterSuffixes, kind, cut, suffixEnd);
    }
    fileName = &segments[1];
  } else {
    LOG_DEBUG << "Unknown URL format : " << path;
    throw std::runtime_error("bad format");
  }

  resourceId = segments[0];
  if (segments.size() == 3) {
    variant = segments[1];
    if (!makeStreams(variant)) throw std::runtime_error("bad format in variant stream");
  }

  if (!query.empty()) {
    parseParams(query);
    sessionId = getSessionId();
    token = getToken();
  }

  // Comes after the query is parsed, so date paths and plain previews still get their session id
  // and token.
  if (cut == std::string::npos || fileName == nullptr) return;
  // The suffix ends the name: "index.m3u8x" or "time-5.ts.bak" name nothing.
  if (suffixEnd != fileName->size()) {
    LOG_DEBUG << "Unknown file name : " << path;
    throw std::runtime_error("bad file name");
  }
  // Takes the marker off the name. In "time-1700000000.aes.ts" the suffix starts at 19 and ".aes"
  // at 15; 15 + 4 equals 19, so the marker is accepted and `cut` becomes 15, leaving
  // "time-1700000000".
  if (kind == TsSegment || kind == Mp4Segment || kind == Mp4InitSegment) {
    static constexpr std::pair<const char*, Encryption> kMarkers[] = {{".aes", Aes}, {".cenc", Cenc}, {".cbcs", Cbcs}};
    for (const auto& [marker, value] : kMarkers) {
      const size_t at = fileName->find(marker);
      if (at != std::string::npos) {
        // The marker stands right before the suffix.
        if (at + std::strlen(marker) != cut) {
          LOG_DEBUG << "Unknown file name : " << path;
          throw std::runtime_error("bad file name");
        }
        encryption = value;
        cut = at;
        break;
      }
    }
  }
  // A subtitle segment of the fMP4 form: its cues are mapped to the fMP4 media's time.
  static constexpr std::string_view kFmp4Vtt = ".fmp4";
  if (kind == WebVttSegment && cut >= kFmp4Vtt.size() &&
      std::string_view(*fileName).substr(cut - kFmp4Vtt.size(), kFmp4Vtt.size()) == kFmp4Vtt) {
    fmp4Timeline = true;
    cut -= kFmp4Vtt.size();
  }
  if (auto it = headers.find("X-Vexa-Last-Datetime"); it != headers.end()) {
    // lexical_cast to an unsigned type accepts a minus sign and wraps the value around, so the
    // sign has to be refused before the conversion.
    if (!it->second.empty() && it->second.front() == '-') throw boost::bad_lexical_cast();
    const uint64_t value = boost::lexical_cast<uint64_t>(it->second);
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw boost::bad_lexical_cast();
    lastDatetime = static_cast<int64_t>(value);
  }
  if (auto it = headers.find("X-Vexa-Drm-Session"); it != headers.end() && it->second == "legacy") {
    legacyDrm = true;
  }
  parseArchiveTime(*fileName, cut, now);
}

// `segments` must point to seven pieces, the resource first. "cam1/2023/11/14/22/13/20.mp4" gives
// time 1700000000 and kind PreviewMp4.
void ManifestRequest::parseDatePath(const std::string* segments) {
  std::array<uint32_t, 6> fields{};
  try {
    for (size_t i = 0; i < 5; ++i) fields[i] = boost::lexical_cast<uint32_t>(segments[i + 1]);
    // The second takes exactly two characters, since the rest of the piece names the picture's
    // form: "05.mp4" is read as 5, whereas "5.mp4" would hand "5." to the conversion and be
    // refused.
    fields[5] = boost::lexical_cast<uint32_t>(segments[6].substr(0, 2));
  } catch (const std::exception& e) {
    LOG_ERROR << "ManifestRequest error : can`t read time " << e.what();
    throw std::runtime_error("Cant parse time_shift preview time");
  }
  if (!validDate(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5])) {
    LOG_ERROR << "ManifestRequest error : can`t read time: date out of range";
    throw std::runtime_error("Cant parse time_shift preview time");
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(fields[0]) - 1900;
  tm.tm_mon = static_cast<int>(fields[1]) - 1;
  tm.tm_mday = static_cast<int>(fields[2]);
  tm.tm_hour = static_cast<int>(fields[3]);
  tm.tm_min = static_cast<int>(fields[4]);
  tm.tm_sec = static_cast<int>(fields[5]);
  // timegm reads the fields as UTC; mktime would shift the result by the server's time zone.
  time = static_cast<int64_t>(::timegm(&tm));
  isMaster = true;
  // After the two digits of the second: what names the picture's form, and nothing else.
  const std::string_view rest = std::string_view(segments[6]).substr(2);
  if (rest == "preview.jpg" || rest == ".preview.jpg") {
    kind = PreviewJpeg;
  } else if (rest == "preview.mp4" || rest == ".preview.mp4" || rest == ".mp4") {
    kind = PreviewMp4;
  } else {
    LOG_DEBUG << "Unknown file name : " << path;
    throw std::runtime_error("bad file name");
  }
}

// Reads the time from the first `cut` characters of the name; suffix and marker must already be
// cut off. A name with none of the known prefixes throws.
void ManifestRequest::parseArchiveTime(const std::string& fileName, size_t cut, std::optional<std::time_t> now) {
  if (startsWith(fileName, "index.") || startsWith(fileName, "video.")) {
    // "index" or "video" alone before the marker or suffix.
    if (cut != 5) {
      LOG_DEBUG << "Unknown file name : " << fileName;
      throw std::runtime_error("bad file name");
    }
    time = 0;
    return;
  }
  size_t start = 0;
  bool relative = false;
  if (startsWith(fileName, "time-")) {
    start = 5;
  } else if (startsWith(fileName, "timeshift_abs-")) {
    start = 14;
  } else if (startsWith(fileName, "video-timeshift_abs-")) {
    start = 20;
  } else if (startsWith(fileName, "shift-")) {
    start = 6;
    relative = true;
  } else {
    throw std::runtime_error("Can't parse archive");
  }
  // Nothing between prefix and suffix, as in "time-.ts", gives an empty number, which the
  // conversion below refuses.
  const std::string number = cut > start ? fileName.substr(start, cut - start) : std::string();
  uint64_t value = 0;
  try {
    value = boost::lexical_cast<uint64_t>(number);
  } catch (const std::exception& e) {
    LOG_ERROR << "ManifestRequest error : can`t read time " << e.what();
    throw std::runtime_error("Cant parse time_shift (time)");
  }
  // A "-" (which the conversion wraps around), a value beyond the signed range, or a
  // shift further back than 1970 would give a negative time.
  const bool negative = (!number.empty() && number.front() == '-') ||
                        value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  int64_t result = static_cast<int64_t>(value);
  // With `now` at 1700000000, "shift-60" gives 1699999940. A value beyond the signed range is kept
  // out of this subtraction by `negative`.
  if (!negative && relative) result = static_cast<int64_t>(now ? *now : std::time(nullptr)) - result;
  if (negative || result < 0) {
    LOG_ERROR << "ManifestRequest error : can`t read time: negative time";
    throw std::runtime_error("Cant parse time_shift (time)");
  }
  time = result;
}

void ManifestRequest::parseParams(const std::string& query) {
  rawQuery = query;
  for (const std::string& piece : splitCompressed(query, '&')) {
    std::vector<std::string> parts = splitCompressed(piece, '=');
    // Only a piece with exactly one run of "=" between or after its texts is kept: "token=" stores
    // an empty value, while "flag" and "a=b=c" are logged and dropped. When a name comes twice,
    // the last value wins. Values are stored as received, without percent-decoding.
    if (parts.size() == 2) {
      params[parts[0]] = std::move(parts[1]);
    } else {
      LOG_DEBUG << "Warning: could not parse incomming param : " << piece;
    }
  }
}

std::string ManifestRequest::getSessionId() const {
  // A "uuid" that is present but empty is still returned; the token stands in only when the
  // parameter is absent.
  if (auto it = params.find("uuid"); it != params.end()) return it->second;
  return getToken();
}

std::string ManifestRequest::getToken() const {
  if (auto it = params.find("token"); it != params.end()) return it->second;
  return {};
}

// Reads letter and number groups after "tracks-". A group is stored when the next letter arrives
// or the text ends: in "v1a2" the "a" stores video 1, and the end stores audio 2. An unknown
// lowercase letter fails the whole selection.
bool ManifestRequest::makeStreams(const std::string& variantText) {
  const size_t at = variantText.find("tracks-");
  if (variantText.empty() || at == std::string::npos) return false;
  const std::string rest = variantText.substr(at + 7);
  if (rest.empty()) return false;
  int32_t pending = NoStreamType;
  std::string digits;
  for (char c : rest) {
    if (c < 'a' || c > 'z') {
      digits += c;
      continue;
    }
    if (pending != NoStreamType) addStream(digits, pending);
    switch (c) {
      case 'v': pending = Video; break;
      case 'a': pending = Audio; break;
      case 's': pending = Subtitles; break;
      case 't': pending = MpegTs; break;
      default:
        LOG_DEBUG << "makeStreams" << " : unknown incoming stream type : " << c;
        return false;
    }
  }
  if (!digits.empty()) addStream(digits, pending);
  // The partition has to be stable so that tracks keep their URL order within the video group and
  // within the rest: "a3v2a1v4" becomes v2, v4, a3, a1.
  std::stable_partition(tracks.begin(), tracks.end(), [](const auto& track) { return track.second == Video; });
  return true;
}

// Stores one finished group and resets both arguments for the next one. A number that cannot be
// read is logged and skipped, so the other groups of the selection still count.
void ManifestRequest::addStream(std::string& digits, int32_t& pending) {
  try {
    // Keeps the low 16 bits, so 65537 becomes 1, and the duplicate check below compares the
    // shortened id.
    const auto id = static_cast<uint16_t>(boost::lexical_cast<uint64_t>(digits) & 0xFFFF);
    // The first group naming an id wins.
    if (std::none_of(tracks.begin(), tracks.end(), [id](const auto& track) { return track.first == id; })) {
      tracks.emplace_back(id, pending);
    }
  } catch (const std::exception& e) {
    LOG_ERROR << "ManifestRequest error : can`t read trackId " << e.what();
  }
  digits.clear();
  pending = NoStreamType;
}

uint16_t ManifestRequest::getTrackId(StreamType type) const {
  for (const auto& [trackId, trackType] : tracks) {
    if (trackType == type) return trackId;
  }
  return 0xFFFF;
}

}  // namespace edgecast::http::request
