/*
 * Checks the text of HLS master playlists, and the variants behind them, built from hand-made
 * streams and a table of bitrates. The stream helpers feed info(), which wraps their streams in a
 * shared entry, and write() renders the manifest to a string that is mostly compared whole, so
 * attribute order and line breaks count. The last two tests read getVariants() instead, to see
 * which variants the limits keep and how sortVariants() orders them. Where bitrates are known,
 * fMP4 expects 1% of overhead on them and MPEG-TS 6%.
 */
#include "edgecast/src/manifest/master_manifest.h"

#include <gtest/gtest.h>

#include <sstream>

namespace edgecast::manifest {
namespace {

using resource::MediaStream;

// type and info go together: info holds a VideoInfo here, an AudioInfo for sound and a bare string
// for subtitles.
MediaStream video(uint64_t id, uint32_t width, uint32_t height, const std::string& codecs = "avc1.64001f") {
  MediaStream s;
  s.id = id;
  s.type = MediaStream::Type::Video;
  s.codecsString = codecs;
  s.info = MediaStream::VideoInfo(width, height, 24);
  return s;
}

MediaStream audio(uint64_t id, const std::string& language, const std::string& codecs = "mp4a.40.2") {
  MediaStream s;
  s.id = id;
  s.type = MediaStream::Type::Audio;
  s.codecsString = codecs;
  MediaStream::AudioInfo details;
  details.language = language;
  s.info = details;
  return s;
}

MediaStream subtitles(uint64_t id, const std::string& language) {
  MediaStream s;
  s.id = id;
  s.type = MediaStream::Type::Subtitles;
  s.info = language;
  return s;
}

// The list is taken by value, so callers can pass a braced list or a copy. The pointer to const
// lets several manifests share one entry.
std::shared_ptr<const resource::MediaInfoEntry> info(std::vector<MediaStream> streams) {
  auto entry = std::make_shared<resource::MediaInfoEntry>();
  entry->streams = std::move(streams);
  return entry;
}

// The query goes in without its question mark: "token=x" comes back in the URIs as "?token=x".
std::string write(const MasterManifest& master, const std::string& query = "") {
  std::ostringstream out;
  master.write(query, out);
  return out.str();
}

TEST(MasterManifestTest, Fmp4WithRenditions) {
  // Each pair is the average bitrate, then the peak. Audio 5 has no entry on purpose and must not
  // disturb the sums.
  TrackBitrates bitrates = {{1, {4000000, 5000000}}, {2, {1000000, 2000000}}, {3, {128000, 130000}},
                            {4, {96000, 200000}}};
  // Both tracks 3 and 4 are "eng", so the second is named "eng 2" to keep names distinct in the
  // group; audio 5 has no language and is named by its id. Only the first audio is marked as
  // default. CODECS lists each audio codec once, with ec-3 ahead of mp4a although the streams come
  // the other way round.
  MasterManifest master(true, 0,
                        info({video(1, 1920, 1080), video(2, 1280, 720, "avc1.4d401f"), audio(3, "eng"),
                              audio(4, "eng", "ec-3"), audio(5, ""), subtitles(6, "fra")}),
                        bitrates, 0, 0);
  // The highest audio peak and the highest audio average are picked separately, even from
  // different tracks. For video 1 the peak is (5000000 + 200000) * 101 / 100 = 5252000 with track
  // 4, and the average (4000000 + 128000) * 101 / 100 = 4169280 with track 3.
  EXPECT_EQ(write(master, "token=x"),
            "#EXTM3U\n#EXT-X-VERSION:7\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"SUBS\",NAME=\"fra\",LANGUAGE=\"fra\","
            "URI=\"tracks-s6/time-0.fmp4.m3u8?token=x\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"AUDIO\",NAME=\"eng\",LANGUAGE=\"eng\",DEFAULT=YES,AUTOSELECT=YES,"
            "URI=\"tracks-a3/time-0.fmp4.m3u8?token=x\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"AUDIO\",NAME=\"eng 2\",LANGUAGE=\"eng\","
            "URI=\"tracks-a4/time-0.fmp4.m3u8?token=x\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"AUDIO\",NAME=\"5\",URI=\"tracks-a5/time-0.fmp4.m3u8?token=x\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=5252000,AVERAGE-BANDWIDTH=4169280,RESOLUTION=1920x1080,"
            "CODECS=\"avc1.64001f,ec-3,mp4a.40.2\",AUDIO=\"AUDIO\",SUBTITLES=\"SUBS\"\n"
            "tracks-v1/time-0.fmp4.m3u8?token=x\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2222000,AVERAGE-BANDWIDTH=1139280,RESOLUTION=1280x720,"
            "CODECS=\"avc1.4d401f,ec-3,mp4a.40.2\",AUDIO=\"AUDIO\",SUBTITLES=\"SUBS\"\n"
            "tracks-v2/time-0.fmp4.m3u8?token=x\n");

  // The filters take the renditions and the references to their groups; the query stays.
  EXPECT_EQ(write(master, "filter=noaudio&filter=nosubs"),
            "#EXTM3U\n#EXT-X-VERSION:7\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=5252000,AVERAGE-BANDWIDTH=4169280,RESOLUTION=1920x1080,"
            "CODECS=\"avc1.64001f,ec-3,mp4a.40.2\"\n"
            "tracks-v1/time-0.fmp4.m3u8?filter=noaudio&filter=nosubs\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2222000,AVERAGE-BANDWIDTH=1139280,RESOLUTION=1280x720,"
            "CODECS=\"avc1.4d401f,ec-3,mp4a.40.2\"\n"
            "tracks-v2/time-0.fmp4.m3u8?filter=noaudio&filter=nosubs\n");
  // One filter alone must leave the other group in place. In the text above, BANDWIDTH and CODECS
  // still count the audio under noaudio: the filter does not recompute the variant.
  std::string noSubs = write(master, "filter=nosubs");
  EXPECT_EQ(noSubs.find("SUBTITLES"), std::string::npos);
  EXPECT_NE(noSubs.find("AUDIO=\"AUDIO\""), std::string::npos);
}

TEST(MasterManifestTest, TsWithOneAndWithTwoAudioStreams) {
  // With the MPEG-TS overhead the peak is (2000000 + 100000) * 106 / 100 = 2226000 and the average
  // (1000000 + 100000) * 106 / 100 = 1166000.
  TrackBitrates bitrates = {{1, {1000000, 2000000}}, {2, {100000, 100000}}};
  // A lone audio track travels in the video's own segments (v1a2), so it needs no rendition line.
  // The second argument ends up as the time in the URI.
  MasterManifest one(false, 1670000000, info({video(1, 640, 360), audio(2, "eng")}), bitrates, 0, 0);
  EXPECT_EQ(write(one), "#EXTM3U\n#EXT-X-VERSION:4\n"
                        "#EXT-X-STREAM-INF:BANDWIDTH=2226000,AVERAGE-BANDWIDTH=1166000,RESOLUTION=640x360,"
                        "CODECS=\"avc1.64001f,mp4a.40.2\"\n"
                        "tracks-v1a2/time-1670000000.m3u8\n");

  // The default audio is already inside v1a2, so its rendition has no URI, while "deu" needs one.
  // With no bitrates at all, BANDWIDTH falls back to 512000 and the average is left out rather
  // than made up.
  MasterManifest two(false, 0, info({video(1, 640, 360), audio(2, "eng"), audio(3, "deu")}), {}, 0, 0);
  EXPECT_EQ(write(two), "#EXTM3U\n#EXT-X-VERSION:4\n"
                        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"AUDIO\",NAME=\"eng\",LANGUAGE=\"eng\",DEFAULT=YES,"
                        "AUTOSELECT=YES\n"
                        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"AUDIO\",NAME=\"deu\",LANGUAGE=\"deu\","
                        "URI=\"tracks-a3/time-0.m3u8\"\n"
                        "#EXT-X-STREAM-INF:BANDWIDTH=512000,RESOLUTION=640x360,CODECS=\"avc1.64001f,mp4a.40.2\","
                        "AUDIO=\"AUDIO\"\n"
                        "tracks-v1a2/time-0.m3u8\n");
}

TEST(MasterManifestTest, RawTsNoAudioAndEmpty) {
  // A raw stream has no codecs or picture size, so neither attribute is written. Its id 9 does not
  // reach the URI either, which says t0.
  MediaStream raw;
  raw.type = MediaStream::Type::MpegTs;
  raw.id = 9;
  // Both limits are 1 here, yet the variant stays although its 512000 is far above that.
  EXPECT_EQ(write(MasterManifest(false, 5, info({raw}), {}, 1, 1)),
            "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-STREAM-INF:BANDWIDTH=512000\ntracks-t0/time-5.m3u8\n");
  EXPECT_EQ(write(MasterManifest(false, 0, info({}), {}, 0, 0)), "#EXTM3U\n#EXT-X-VERSION:4\n");
  // Subtitles alone make no variant, but their rendition line is still written.
  EXPECT_EQ(write(MasterManifest(true, 0, info({subtitles(2, "")}), {}, 0, 0)),
            "#EXTM3U\n#EXT-X-VERSION:7\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"SUBS\",NAME=\"2\",URI=\"tracks-s2/time-0.fmp4.m3u8\"\n");
}

// A camera without a microphone and a sound-only stream both get variants, in both forms.
TEST(MasterManifestTest, VideoAloneAndAudioAlone) {
  // One table serves all the cases. Track 4 is not in it, so the variant with two audio streams
  // gets its 202000 from track 3 alone: 200000 * 101 / 100.
  const TrackBitrates bitrates = {{1, {1000000, 2000000}}, {3, {100000, 200000}}};
  // In the case with two audio streams the first one is the variant itself: its rendition carries
  // no URI, and CODECS leaves out the ac-3 of the second.
  struct Case {
    const char* name;
    bool fmp4;
    std::vector<MediaStream> streams;
    std::string expected;
  } cases[] = {
      {"video, MPEG-TS", false, {video(1, 640, 360), subtitles(2, "")},
       "#EXTM3U\n#EXT-X-VERSION:4\n"
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"SUBS\",NAME=\"2\",URI=\"tracks-s2/time-0.m3u8\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2120000,AVERAGE-BANDWIDTH=1060000,RESOLUTION=640x360,CODECS=\"avc1.64001f\","
       "SUBTITLES=\"SUBS\"\n"
       "tracks-v1/time-0.m3u8\n"},
      {"video, fMP4", true, {video(1, 640, 360)},
       "#EXTM3U\n#EXT-X-VERSION:7\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2020000,AVERAGE-BANDWIDTH=1010000,RESOLUTION=640x360,CODECS=\"avc1.64001f\"\n"
       "tracks-v1/time-0.fmp4.m3u8\n"},
      {"audio, MPEG-TS", false, {audio(3, "eng")},
       "#EXTM3U\n#EXT-X-VERSION:4\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=212000,AVERAGE-BANDWIDTH=106000,CODECS=\"mp4a.40.2\"\n"
       "tracks-a3/time-0.m3u8\n"},
      {"audio, fMP4", true, {audio(3, "eng")},
       "#EXTM3U\n#EXT-X-VERSION:7\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=202000,AVERAGE-BANDWIDTH=101000,CODECS=\"mp4a.40.2\"\n"
       "tracks-a3/time-0.fmp4.m3u8\n"},
      {"two audio streams, fMP4", true, {audio(3, "eng"), audio(4, "deu", "ac-3")},
       "#EXTM3U\n#EXT-X-VERSION:7\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"AUDIO\",NAME=\"eng\",LANGUAGE=\"eng\",DEFAULT=YES,AUTOSELECT=YES\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"AUDIO\",NAME=\"deu\",LANGUAGE=\"deu\","
       "URI=\"tracks-a4/time-0.fmp4.m3u8\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=202000,AVERAGE-BANDWIDTH=101000,CODECS=\"mp4a.40.2\",AUDIO=\"AUDIO\"\n"
       "tracks-a3/time-0.fmp4.m3u8\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(MasterManifest(c.fmp4, 0, info(c.streams), bitrates, 0, 0)), c.expected) << c.name;
}

TEST(MasterManifestTest, LimitsKeepAVariantExactlyAtTheLimit) {
  // fMP4 bandwidths: (peak + 0) * 101 / 100.
  TrackBitrates bitrates = {{1, {0, 1000000}}, {2, {0, 2000000}}};
  auto streams = info({video(1, 1280, 720), video(2, 1920, 1080), audio(3, "")});
  // Track 2 needs 2000000 * 101 / 100 = 2020000, which equals the limit and stays; one less drops
  // it. A limit of 0 means no limit, so each check tests one bound at a time.
  EXPECT_EQ(MasterManifest(true, 0, streams, bitrates, 2020000, 0).getVariants().size(), 2u);
  EXPECT_EQ(MasterManifest(true, 0, streams, bitrates, 2019999, 0).getVariants().size(), 1u);
  EXPECT_EQ(MasterManifest(true, 0, streams, bitrates, 0, 1920).getVariants().size(), 2u);
  auto narrow = MasterManifest(true, 0, streams, bitrates, 0, 1919).getVariants();
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow.front().videoTrackId, 1);
  // Track 1 needs 1010000, so nothing fits. The list must then be empty, with no variant kept as a
  // fallback.
  EXPECT_TRUE(MasterManifest(true, 0, streams, bitrates, 1, 0).getVariants().empty());
}

TEST(MasterManifestTest, SortPolicies) {
  // The averages are 0 and only the peaks differ, out of order by track, so an unsorted list
  // cannot pass for a sorted one.
  TrackBitrates bitrates = {{1, {0, 300}}, {2, {0, 100}}, {3, {0, 400}}, {4, {0, 200}}};
  auto streams = info({video(1, 1, 1), video(2, 1, 1), video(3, 1, 1), video(4, 1, 1), audio(5, "")});
  // Policy 0 is ascending and 3 descending. Policy 1 puts 303 first and policy 2 puts 202 first,
  // each with the rest ascending behind it. The unknown policy 7 must act like 0.
  struct Case {
    int policy;
    std::vector<int32_t> order;  // by track: 2 (101), 4 (202), 1 (303), 3 (404)
  } cases[] = {{0, {2, 4, 1, 3}}, {1, {1, 2, 4, 3}}, {2, {4, 2, 1, 3}}, {3, {3, 1, 4, 2}}, {7, {2, 4, 1, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // sortVariants() reorders the manifest itself, so each case starts from a new one and cannot
    // inherit the order of the case before.
    MasterManifest master(true, 0, streams, bitrates, 0, 0);
    master.sortVariants(c.policy);
    std::vector<int32_t> order;
    for (const auto& v : master.getVariants()) order.push_back(v.videoTrackId);
    EXPECT_EQ(order, c.order);
  }
}

}  // namespace
}  // namespace edgecast::manifest
