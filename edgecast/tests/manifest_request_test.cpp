/*
 * Checks how a request path, query string and header set become a ManifestRequest, and which
 * inputs the constructor refuses. Nearly all cases go through parse, which builds the object
 * against a fixed clock, or errorOf, which turns a refusal into its message so that tables can
 * compare text. The larger tests are tables of input and expected result, where a new case is one
 * more row. The log test must begin capturing before it parses, since it looks at what those calls
 * write.
 */
#include "edgecast/src/http/request/manifest_request.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "edgecast/tests/test_support.h"

namespace edgecast::http::request {
namespace {

using R = ManifestRequest;
// A fixed clock keeps the relative "shift-" rows repeatable: "shift-60" must give 1700000000 - 60
// = 1699999940. The refused row "shift-1700000001" is tied to this value too, being one second
// more than the clock holds, so changing the constant means changing that row.
constexpr std::time_t kNow = 1700000000;

// The constructor does all the parsing and throws on refused input, so calling this is the whole
// act under test. The defaults let path-only cases leave out query and headers.
R parse(const std::string& path, const std::string& query = "", const R::Headers& headers = {}) {
  return R(path, query, headers, kNow);
}

// Returns the exception's message, or an empty string when the input was accepted. A row that
// expects a message therefore also fails if nothing is thrown. The parsed object is discarded, so
// accepted input needs parse instead.
std::string errorOf(const std::string& path, const std::string& query = "", const R::Headers& headers = {}) {
  try {
    parse(path, query, headers);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One accepted path and the fields it must produce. The time is in Unix seconds for the date rows,
// and 0 where the path carries no time.
struct PathCase {
  std::string path;
  int32_t kind;
  bool master;
  int64_t time;
  // Last and defaulted, so rows without an encryption marker can omit it and still have None
  // checked.
  int32_t encryption = R::None;
};

TEST(ManifestRequest, PathTable) {
  // Paths with a "tracks-" directory expect isMaster false, the others true. Date directories are
  // read as UTC: 2024/01/31 starts at 1706659200, and 12:30:05 adds 45005 to give 1706704205. An
  // unrecognised top-level name and an empty path are accepted as Unknown rather than refused.
  const PathCase rows[] = {
      {"/res/index.m3u8", R::HlsPlaylist, true, 0},
      {"/res/index.fmp4.m3u8", R::HlsFmp4Playlist, true, 0},
      {"/res/index.mpd", R::DashManifest, true, 0},
      {"/res/time-1234.m3u8", R::HlsPlaylist, true, 1234},
      {"/res/tracks-v1a2/index.m3u8", R::HlsPlaylist, false, 0},
      {"/res/tracks-v1a2/index.fmp4.m3u8", R::HlsFmp4Playlist, false, 0},
      {"/res/tracks-v1a2/time-123.aes.ts", R::TsSegment, false, 123, R::Aes},
      {"/res/tracks-v1a2/time-123.ts", R::TsSegment, false, 123},
      {"/res/tracks-v1/video-timeshift_abs-5.cenc.mp4", R::Mp4Segment, false, 5, R::Cenc},
      {"/res/tracks-v1/timeshift_abs-7.cbcs.mp4", R::Mp4Segment, false, 7, R::Cbcs},
      {"/res/tracks-v1/index.init.mp4", R::Mp4InitSegment, false, 0},
      {"/res/tracks-v1/video.cbcs.init.mp4", R::Mp4InitSegment, false, 0, R::Cbcs},
      {"/res/tracks-v1/time-5.preview.mp4", R::PreviewMp4, false, 5},
      {"/res/tracks-v1/time-5.preview.jpg", R::PreviewJpeg, false, 5},
      {"/res/tracks-s3/time-5.vtt", R::WebVttSegment, false, 5},
      {"/res/tracks-s3/time-5.fmp4.vtt", R::WebVttSegment, false, 5},
      {"/res/preview.jpg", R::PreviewJpeg, true, 0},
      {"/res/preview.mp4", R::PreviewMp4, true, 0},
      {"/res/time-9.preview.jpg", R::PreviewJpeg, true, 9},
      {"/res/time-9.preview.mp4", R::PreviewMp4, true, 9},
      {"/res/2024/01/31/12/30/05preview.jpg", R::PreviewJpeg, true, 1706704205},
      {"/res/2024/01/31/12/30/05.mp4", R::PreviewMp4, true, 1706704205},
      {"/res/2024/02/29/00/00/00.mp4", R::PreviewMp4, true, 1709164800},
      {"/res/shift-60.m3u8", R::HlsPlaylist, true, kNow - 60},
      {"/res/other.txt", R::Unknown, true, 0},
      {"res//index.m3u8", R::HlsPlaylist, true, 0},  // a doubled "/" counts once
      {"", R::Unknown, true, 0},
  };
  for (const PathCase& row : rows) {
    // The checks below print only values, so the trace is what names the failing row.
    SCOPED_TRACE(row.path);
    // An unexpected throw here ends the test, leaving later rows unchecked.
    const R r = parse(row.path);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.isMaster, row.master);
    EXPECT_EQ(r.time, row.time);
    EXPECT_EQ(r.encryption, row.encryption);
    // The empty path has no first segment to serve as the resource id, so that row is left out.
    if (!row.path.empty()) {
      EXPECT_EQ(r.resourceId, "res");
    }
  }
}

TEST(ManifestRequest, RefusedPaths) {
  // Each row pairs a path with the exact message, which also pins down which check refuses it.
  // Several sit just past a limit: 9223372036854775808 is one more than a signed 64-bit integer
  // holds, 2023 has no 29 February, and 1969/12/31/23/59/59 is one second before the epoch.
  const std::pair<std::string, std::string> rows[] = {
      {"/res/playlist.m3u8", "Can't parse archive"},
      {"/res/a/b/c", "bad format"},
      {"/res/tracks-v1/index.m3u8/", "bad format"},
      {"/res", "bad format"},
      {"/res/tracks-v1/index.txt", "bad track format"},
      {"/res/v1/index.m3u8", "bad format in variant stream"},
      {"/res/tracks-/index.m3u8", "bad format in variant stream"},
      {"/res/tracks-vx1/index.m3u8", "bad format in variant stream"},
      {"/res/tracks-v1/time-.ts", "Cant parse time_shift (time)"},
      // Markers count for kinds 4 to 6 only, so ".aes" stays in the number here.
      {"/res/tracks-s3/time-5.aes.vtt", "Cant parse time_shift (time)"},
      {"/res/tracks-v1/time-12x.ts", "Cant parse time_shift (time)"},
      {"/res/tracks-v1/time--5.ts", "Cant parse time_shift (time)"},
      {"/res/tracks-v1/time-9223372036854775808.ts", "Cant parse time_shift (time)"},
      {"/res/shift-1700000001.m3u8", "Cant parse time_shift (time)"},
      {"/res/shift--5.m3u8", "Cant parse time_shift (time)"},
      {"/res/2024/13/01/00/00/00.mp4", "Cant parse time_shift preview time"},
      {"/res/2023/02/29/00/00/00.mp4", "Cant parse time_shift preview time"},
      {"/res/2024/01/32/00/00/00.mp4", "Cant parse time_shift preview time"},
      {"/res/2024/01/01/24/00/00.mp4", "Cant parse time_shift preview time"},
      {"/res/2024/01/01/00/60/00.mp4", "Cant parse time_shift preview time"},
      {"/res/2024/01/01/00/00/61.mp4", "Cant parse time_shift preview time"},
      {"/res/1969/12/31/23/59/59.mp4", "Cant parse time_shift preview time"},
      {"/res/-1/01/01/00/00/00.mp4", "Cant parse time_shift preview time"},
      {"/res/2024/x/01/00/00/00.mp4", "Cant parse time_shift preview time"},
      {"/res/2024/01/01/00/00/.mp4", "Cant parse time_shift preview time"},
      // The file name must be the grammar's whole: nothing after the suffix, nothing between
      // the time and the marker or suffix, a marker only right before the suffix.
      {"/res/index.m3u8x", "bad file name"},
      {"/res/index.mpd.bak", "bad file name"},
      {"/res/index.fmp4.m3u8.txt", "bad file name"},
      {"/res/indexes.m3u8", "Can't parse archive"},
      {"/res/index.x.m3u8", "bad file name"},
      {"/res/time-9.preview.jpgx", "bad file name"},
      {"/res/tracks-v1/index.m3u8x", "bad file name"},
      {"/res/tracks-v1a2/time-5.ts.bak", "bad file name"},
      {"/res/tracks-v1/time-5.aes.x.mp4", "bad file name"},
      {"/res/tracks-v1/time-5.cbcs.init.mp4x", "bad file name"},
      {"/res/tracks-v1/video.x.init.mp4", "bad file name"},
      {"/res/tracks-s3/time-5.vttx", "bad file name"},
      {"/res/tracks-s3/time-5.x.fmp4.vtt", "Cant parse time_shift (time)"},
      {"/res/2024/01/31/12/30/05preview.jpgx", "bad file name"},
      {"/res/2024/01/31/12/30/05.mp4.bak", "bad file name"},
  };
  for (const auto& [path, error] : rows) EXPECT_EQ(errorOf(path), error) << path;
}

// Both subtitle forms give the same kind and time in the path table, so this flag is what tells
// them apart. A plain ".mp4" segment leaves it false.
TEST(ManifestRequest, SubtitleSegmentsNameTheirTimeline) {
  EXPECT_FALSE(parse("/res/tracks-s3/time-5.vtt").fmp4Timeline);
  EXPECT_TRUE(parse("/res/tracks-s3/time-5.fmp4.vtt").fmp4Timeline);
  EXPECT_FALSE(parse("/res/tracks-v1/time-5.mp4").fmp4Timeline);
}

TEST(ManifestRequest, VariantTracks) {
  // The expected list is written in result order, not URL order. For "tracks-a3s4v9a2v1" the
  // videos 9 and 1 move to the front, while 3, 4 and 2 keep their places. Ids are cut to 16 bits,
  // so 70000 becomes 70000 - 65536 = 4464.
  struct Row {
    std::string variant;
    R::Tracks tracks;
  };
  // The URL's order, video tracks first.
  const Row rows[] = {
      {"tracks-v1a2", {{1, Video}, {2, Audio}}},
      {"tracks-a2v1", {{1, Video}, {2, Audio}}},
      {"tracks-a3s4v9a2v1", {{9, Video}, {1, Video}, {3, Audio}, {4, Subtitles}, {2, Audio}}},
      {"tracks-v2v1", {{2, Video}, {1, Video}}},
      {"tracks-v1a1", {{1, Video}}},  // the first group naming an id wins
      {"tracks-a1v1", {{1, Audio}}},
      {"tracks-v", {}},
      {"tracks-5", {{5, NoStreamType}}},
      {"tracks-5v1", {{51, Video}}},  // leading digits join the first group
      {"tracks-v1_a2", {{2, Audio}}},  // "1_" does not convert: that group is dropped
      {"tracks-v70000", {{4464, Video}}},
      {"tracks-s3t4", {{3, Subtitles}, {4, MpegTs}}},
      {"prefix-tracks-a7", {{7, Audio}}},
  };
  for (const Row& row : rows) {
    const R r = parse("/res/" + row.variant + "/index.m3u8");
    EXPECT_EQ(r.tracks, row.tracks) << row.variant;
    EXPECT_EQ(r.variant, row.variant);
  }
  // The first track of a type is the one taken.
  const R two = parse("/res/tracks-a4v2a3v1/index.m3u8");
  // The list is reordered to v2, v1, a4, a3, so the first video is 2 and the first audio is 4,
  // neither being the lowest id of its type.
  EXPECT_EQ(two.getTrackId(Video), 2);
  EXPECT_EQ(two.getTrackId(Audio), 4);
  // 0xFFFF is the answer when the request has no track of the type asked for.
  EXPECT_EQ(two.getTrackId(Subtitles), 0xFFFF);
}

TEST(ManifestRequest, Queries) {
  // sessionId is listed apart from params because it can come from either key: "uuid" wins when
  // both are present, and "token" alone fills both fields.
  struct Row {
    std::string query;
    std::string sessionId;
    std::string token;
    std::map<std::string, std::string> params;
  };
  // A repeated key keeps its last value, and empty pieces between "&" signs are skipped. A piece
  // without exactly one "=", such as "a" or "x=1=2", is dropped without refusing the request.
  const Row rows[] = {
      {"uuid=u&token=t", "u", "t", {{"uuid", "u"}, {"token", "t"}}},
      {"token=t", "t", "t", {{"token", "t"}}},
      {"a=1&a=2", "", "", {{"a", "2"}}},
      {"a", "", "", {}},
      {"a=1&&b=2&", "", "", {{"a", "1"}, {"b", "2"}}},
      {"x=1=2", "", "", {}},
      {"uuid=%41", "%41", "", {{"uuid", "%41"}}},  // no percent-decoding
  };
  for (const Row& row : rows) {
    const R r = parse("/res/index.m3u8", row.query);
    EXPECT_EQ(r.sessionId, row.sessionId) << row.query;
    EXPECT_EQ(r.token, row.token) << row.query;
    EXPECT_EQ(r.params, row.params) << row.query;
    // The raw text is kept unchanged, even where pieces of it were dropped from params.
    EXPECT_EQ(r.rawQuery, row.query);
  }
  EXPECT_EQ(parse("/res/index.m3u8").rawQuery, "");
  // The query is read for every form, the date form included.
  EXPECT_EQ(parse("/res/2024/01/31/12/30/05.mp4", "uuid=d").sessionId, "d");
}

TEST(ManifestRequest, Headers) {
  // A leading "+" is accepted in the number, so "+42" reads as 42.
  const R legacy = parse("/res/index.m3u8", "", {{"X-Vexa-Drm-Session", "legacy"}, {"X-Vexa-Last-Datetime", "+42"}});
  EXPECT_TRUE(legacy.legacyDrm);
  EXPECT_EQ(legacy.lastDatetime, 42);
  // Names are matched exactly, letter case included.
  const R lower = parse("/res/index.m3u8", "", {{"x-vexa-drm-session", "legacy"}, {"x-vexa-last-datetime", "x"}});
  EXPECT_FALSE(lower.legacyDrm);
  EXPECT_EQ(lower.lastDatetime, 0);
  // The header's value is case-sensitive as well as its name.
  EXPECT_FALSE(parse("/res/index.m3u8", "", {{"X-Vexa-Drm-Session", "Legacy"}}).legacyDrm);
  // A bad number surfaces as the conversion's own exception type, unlike the path errors, which
  // are compared by message.
  EXPECT_THROW(parse("/res/index.m3u8", "", {{"X-Vexa-Last-Datetime", "soon"}}), boost::bad_lexical_cast);
  EXPECT_THROW(parse("/res/index.m3u8", "", {{"X-Vexa-Last-Datetime", "-1"}}), boost::bad_lexical_cast);
  // Without a suffix position the headers are not read at all.
  EXPECT_NO_THROW(parse("/res/preview.jpg", "", {{"X-Vexa-Last-Datetime", "soon"}}));
}

TEST(ManifestRequest, LogLines) {
  // Has to exist before the calls below, whose output it collects.
  testsupport::LogCapture log;
  // The first two inputs are refused, so errorOf is used to absorb their exceptions. The next two
  // are accepted and only log what they dropped, so parse is enough.
  errorOf("/res/a/b/c");
  errorOf("/res/tracks-vq/index.m3u8");
  parse("/res/index.m3u8", "a");
  parse("/res/tracks-v1_a2/index.m3u8");
  const std::string text = log.text();
  // The messages are matched as literal substrings, spelling included, so rewording a log line
  // means updating it here. The path is logged without its leading slash.
  EXPECT_NE(text.find("Unknown URL format : res/a/b/c"), std::string::npos) << text;
  EXPECT_NE(text.find("makeStreams : unknown incoming stream type : q"), std::string::npos) << text;
  EXPECT_NE(text.find("Warning: could not parse incomming param : a"), std::string::npos) << text;
  EXPECT_NE(text.find("ManifestRequest error : can`t read trackId "), std::string::npos) << text;
}

}  // namespace
}  // namespace edgecast::http::request
