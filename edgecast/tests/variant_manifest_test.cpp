#include "edgecast/src/manifest/variant_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "edgecast/src/encrypting/aes128_encrypt.h"
#include "edgecast/src/manifest/base_manifest.h"
#include "edgecast/src/resource/resource.h"
#include "mp4/tests/media_tools.h"
#include "tests/support/tool.h"
#include "transport/resource/segment_grid.h"

namespace edgecast::manifest {
namespace {

constexpr uint64_t kStart = 16700000001234;  // 2022-12-02T16:53:20.123Z

resource::ResourceEntry entry(uint16_t track, uint64_t syncTime, uint64_t duration, uint32_t sequence,
                              uint64_t initTime = 1670000000) {
  resource::ResourceEntry e;
  e.trackId = track;
  e.syncTime = syncTime;
  e.fragmentTime = syncTime;
  e.duration = duration;
  e.sequence = sequence;
  e.initTime = initTime;
  return e;
}

// Records of consecutive 6 s segments with a video (1) and an audio (2) track, sequences from
// `firstSequence`; the main track is `main`.
VariantManifest::Segments window(int count, uint32_t firstSequence = 20, uint16_t main = 1,
                                 std::vector<uint16_t> tracks = {1, 2}) {
  VariantManifest::Segments segments;
  for (int i = 0; i < count; ++i) {
    auto record = std::make_shared<SegmentRecord>(main);
    for (uint16_t track : tracks) record->addFragment(entry(track, kStart + i * 60000, 60000, firstSequence + i));
    segments.push_back(record);
  }
  return segments;
}

std::string write(const VariantManifest& playlist, const std::string& query = "", const std::string& token = "",
                  bool legacyDrm = false) {
  std::ostringstream out;
  playlist.write(query, token, legacyDrm, out);
  return out.str();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::shared_ptr<encrypting::EncryptConfig> config(bool aes, bool cenc, bool sampleAes, uint32_t rotation = 0) {
  auto c = std::make_shared<encrypting::EncryptConfig>();
  c->resourceId = "chan1";
  c->allowAes128 = aes;
  c->allowCenc = cenc;
  c->allowSampleAes = sampleAes;
  c->decryptKeyServer = "https://keys.test/${id}/${sequence}.key";
  c->keyRotation = rotation;
  return c;
}

TEST(VariantManifestTest, EmptyWindows) {
  // Never a target duration of 0, which players refuse.
  EXPECT_EQ(write(VariantManifest("r", false, false, 1, {})), "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n");
  EXPECT_EQ(write(VariantManifest("r", true, false, 1, {})),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:1\n");
}

TEST(VariantManifestTest, ClearTsWithQuery) {
  VariantManifest playlist("r", false, false, 1, window(3));
  EXPECT_EQ(write(playlist, "token=abc&x=1"),
            "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:6\n"
            "#EXT-X-MEDIA-SEQUENCE:20\n#EXT-X-PROGRAM-DATE-TIME:2022-12-02T16:53:20.123Z\n"
            "#EXTINF:6.00,\ntime-16700000001234.ts?token=abc&x=1\n"
            "#EXTINF:6.00,\ntime-16700000061234.ts?token=abc&x=1\n"
            "#EXTINF:6.00,\ntime-16700000121234.ts?token=abc&x=1\n");
}

// A window of 6 s segments (sequences 20...) where segment `at` starts a new source session
// (other init data) or its time line jumps by `jump` ticks. With `otherStorage`, the segments
// from `at` on are read from another storage than those before.
VariantManifest::Segments windowWithBreak(int count, int at, int64_t jump, bool newInit, bool otherStorage = false) {
  VariantManifest::Segments segments;
  int64_t shift = 0;
  for (int i = 0; i < count; ++i) {
    if (i == at) shift += jump;
    auto record = std::make_shared<SegmentRecord>(1);
    const uint64_t init = newInit && i >= at ? 1670000100 : 1670000000;
    for (uint16_t track : {1, 2})
      record->addFragment(entry(track, kStart + i * 60000 + shift, 60000, 20 + i, init));
    record->setSource(otherStorage && i >= at ? "10.0.0.2:8080" : "10.0.0.1:8080");
    segments.push_back(record);
  }
  return segments;
}

TEST(VariantManifestTest, DiscontinuitiesAreMarkedWhereTheMediaDoesNotContinue) {
  struct Case {
    const char* name;
    int64_t jump;
    bool newInit;
    bool marked;
    bool otherStorage = false;  // the segments from the third on are another storage's
  };
  const Case cases[] = {
      {"continuous", 0, false, false},
      {"new source session", 0, true, true},
      {"jump forward by more than a segment", 60001, false, true},
      {"jump back", -90000, false, true},
      {"a hole of one segment", 60000, false, true},
      {"a hole of half a segment and more", 30001, false, true},
      {"a quarter of a segment late", 15000, false, false},
      {"rounding jitter", 3, false, false},
      // Each storage's ingest names init data of its own: the time line tells.
      {"another storage's ingest, continuous", 0, true, false, true},
      {"another storage's ingest, after a hole", 60000, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fmp4 : {false, true}) {
      VariantManifest playlist("r", fmp4, false, 1, windowWithBreak(4, 2, c.jump, c.newInit, c.otherStorage));
      const std::string text = write(playlist);
      EXPECT_EQ(playlist.getDiscontinuities(), c.marked ? std::set<uint32_t>{22} : std::set<uint32_t>{});
      const size_t tag = text.find("#EXT-X-DISCONTINUITY\n");
      if (!c.marked) {
        EXPECT_EQ(tag, std::string::npos) << text;
        continue;
      }
      // Right before the third segment (and its new init map in fMP4), once.
      ASSERT_NE(tag, std::string::npos) << text;
      EXPECT_EQ(text.find("#EXT-X-DISCONTINUITY\n", tag + 1), std::string::npos) << text;
      const size_t third = text.find("time-" + std::to_string(kStart + 2 * 60000 + c.jump));
      const size_t second = text.find("time-" + std::to_string(kStart + 60000));
      EXPECT_LT(second, tag) << text;
      EXPECT_LT(tag, third) << text;
      // The date of the segment after the break is its own.
      EXPECT_EQ(text.find("#EXT-X-PROGRAM-DATE-TIME:" + formatUtcTime(kStart + 2 * 60000 + c.jump) + "\n", tag),
                tag + std::string("#EXT-X-DISCONTINUITY\n").size())
          << text;
      if (fmp4 && c.newInit) {
        EXPECT_NE(text.find("#EXT-X-MAP", tag), std::string::npos) << text;
      }
    }
  }
}

// Segments missing from a window keep their numbers (the storage lost them and no other
// storage gave them): each is listed as an EXT-X-GAP entry named by where it would start, so
// that every segment after the hole has the same implied sequence number as when the hole is
// filled, and the segment after the hole still begins a discontinuity.
TEST(VariantManifestTest, MissingNumbersAreListedAsGaps) {
  struct Case {
    const char* what;
    std::vector<int> held;  // indexes of the 6 s segments held (numbered 20 + index)
    bool fmp4;
    std::string query;
    std::string segments;  // the playlist from its first EXTINF line on
  };
  auto name = [](int index, const char* extension) {
    return "time-" + std::to_string(kStart + static_cast<uint64_t>(index) * 60000) + extension;
  };
  auto date = [](int index) {
    return "#EXT-X-PROGRAM-DATE-TIME:" + formatUtcTime(kStart + static_cast<uint64_t>(index) * 60000) + "\n";
  };
  const std::vector<Case> cases = {
      {"one missing", {0, 1, 3}, false, "",
       "#EXTINF:6.00,\n" + name(0, ".ts") + "\n#EXTINF:6.00,\n" + name(1, ".ts") +
           "\n#EXT-X-GAP\n#EXTINF:6.00,\n" + name(2, ".ts") + "\n#EXT-X-DISCONTINUITY\n" + date(3) +
           "#EXTINF:6.00,\n" + name(3, ".ts") + "\n"},
      {"two missing, fMP4 with a query", {0, 3}, true, "a=1",
       "#EXTINF:6.00,\n" + name(0, ".mp4?a=1") + "\n#EXT-X-GAP\n#EXTINF:6.00,\n" + name(1, ".mp4?a=1") +
           "\n#EXT-X-GAP\n#EXTINF:6.00,\n" + name(2, ".mp4?a=1") + "\n#EXT-X-DISCONTINUITY\n" + date(3) +
           "#EXTINF:6.00,\n" + name(3, ".mp4?a=1") + "\n"},
      {"none missing", {0, 1, 2}, false, "",
       "#EXTINF:6.00,\n" + name(0, ".ts") + "\n#EXTINF:6.00,\n" + name(1, ".ts") + "\n#EXTINF:6.00,\n" +
           name(2, ".ts") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VariantManifest::Segments segments;
    for (int index : c.held) {
      auto record = std::make_shared<SegmentRecord>(1);
      for (uint16_t track : {1, 2})
        record->addFragment(entry(track, kStart + static_cast<uint64_t>(index) * 60000, 60000, 20 + index));
      segments.push_back(record);
    }
    VariantManifest playlist("r", c.fmp4, false, 1, segments);
    const std::string text = write(playlist, c.query);
    EXPECT_NE(text.find("#EXT-X-MEDIA-SEQUENCE:20\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find("#EXTINF")), c.segments) << text;
  }
}

TEST(VariantManifestTest, DiscontinuitySequenceIsWrittenOnlyWhenNotZero) {
  VariantManifest playlist("r", false, false, 1, window(2));
  EXPECT_EQ(write(playlist).find("DISCONTINUITY"), std::string::npos);
  playlist.setDiscontinuitySequence(3);
  EXPECT_NE(write(playlist).find("#EXT-X-MEDIA-SEQUENCE:20\n#EXT-X-DISCONTINUITY-SEQUENCE:3\n"), std::string::npos);
}

TEST(VariantManifestTest, TargetDurationIsTheLongestAsShownRoundedHalfUp) {
  struct Case {
    uint64_t ticks;
    int target;
  } cases[] = {{59600, 6}, {64000, 6}, {65000, 7}, {64951, 7}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    auto record = std::make_shared<SegmentRecord>(1);
    record->addFragment(entry(1, kStart, c.ticks, 1));
    auto shorter = std::make_shared<SegmentRecord>(1);
    shorter->addFragment(entry(1, kStart + c.ticks, 10000, 2));
    EXPECT_EQ(VariantManifest("r", false, false, 1, {shorter, record}).getTargetDuration(), std::max(c.target, 1));
  }
}

// The target duration is never below a duration the EXTINF lines show (the main track's,
// rounded to the nearest second), whichever track the playlist is read by, and never 0.
TEST(VariantManifestTest, TargetDurationCoversEveryListedDurationAndIsNeverZero) {
  struct Case {
    uint16_t playlistTrack;
    uint64_t mainTicks;   // track 1, the main track
    uint64_t otherTicks;  // track 2
    int target;
  } cases[] = {
      {1, 800, 800, 1},       // a clock that jumps all the time: 0.08 s segments
      {2, 800, 900, 1},
      {2, 74000, 60000, 7},   // EXTINF:7.40 for an audio-track playlist
      {1, 60000, 74000, 6},   // the other track is not what the lines show
      {2, 0, 60000, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.playlistTrack << " " << c.mainTicks << " " << c.otherTicks);
    VariantManifest::Segments segments;
    for (uint32_t i = 0; i < 3; ++i) {
      auto record = std::make_shared<SegmentRecord>(1);
      record->addFragment(entry(1, kStart + i * 80000, c.mainTicks, 20 + i));
      record->addFragment(entry(2, kStart + i * 80000, c.otherTicks, 20 + i));
      segments.push_back(record);
    }
    VariantManifest playlist("r", false, false, c.playlistTrack, segments);
    EXPECT_EQ(playlist.getTargetDuration(), c.target);
    const std::string text = write(playlist);
    EXPECT_NE(text.find("#EXT-X-TARGETDURATION:" + std::to_string(c.target) + "\n"), std::string::npos) << text;
  }
}

// Segments an ingest numbers by the cell of its grid (the segment starting in cell n of a 2 s
// grid is number n) are announced with the grid's target duration at least, so that a
// window of shorter segments (a loss, uneven fragments) does not lower it between reloads
// and every edge announces the same; a longer segment still raises it. Gap entries last as
// long as the hole they stand for, together, and the target covers each.
TEST(VariantManifestTest, TargetDurationFollowsTheGridAndCoversGapEntriesThatAddUpToTheirHole) {
  constexpr uint64_t kCell = 20000;
  constexpr uint64_t kFirstCell = kStart / kCell + 1;
  struct Segment {
    uint64_t start;  // ticks from the first cell's start
    uint64_t ticks;
    uint32_t number;  // 0: the grid cell it starts in
  };
  struct Case {
    const char* what;
    std::vector<Segment> segments;
    int target;
    uint64_t gapTicks;  // the hole the gap entries stand for, 0: none
  };
  const std::vector<Case> cases = {
      {"whole cells", {{0, 20000, 0}, {20000, 20000, 0}, {40000, 20000, 0}}, 2, 0},
      {"fragments shorter than the grid", {{0, 12000, 0}, {20000, 14000, 0}, {40000, 6000, 0}}, 2, 0},
      {"a segment longer than two cells", {{0, 20000, 0}, {20000, 40800, 0}, {60800, 20000, 0}}, 4, 0},
      {"not numbered by a grid", {{0, 12000, 20}, {12000, 14000, 21}}, 1, 0},
      {"one segment off the grid", {{0, 12000, 0}, {12000, 14000, 7}}, 1, 0},
      {"five entries for an 11.92 s hole", {{0, 20000, 20}, {139200, 20000, 26}}, 2, 119200},
      {"one entry for a 14 s hole", {{0, 100000, 20}, {240000, 100000, 22}}, 14, 140000},
      {"two entries for a 21.2 s hole", {{0, 100000, 20}, {312000, 100000, 23}}, 11, 212000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VariantManifest::Segments segments;
    for (const Segment& segment : c.segments) {
      const uint64_t start = kFirstCell * kCell + segment.start;
      const uint32_t number = segment.number != 0 ? segment.number : static_cast<uint32_t>(start / kCell);
      auto record = std::make_shared<SegmentRecord>(1);
      record->addFragment(entry(1, start, segment.ticks, number));
      segments.push_back(record);
    }
    VariantManifest playlist("r", false, false, 1, segments);
    EXPECT_EQ(playlist.getTargetDuration(), c.target);
    const std::string text = write(playlist);
    std::istringstream lines(text);
    uint64_t gapHundredths = 0;
    bool gap = false;
    for (std::string line; std::getline(lines, line);) {
      if (line == "#EXT-X-GAP") gap = true;
      if (line.rfind("#EXTINF:", 0) != 0) continue;
      const double seconds = std::stod(line.substr(8));
      EXPECT_LE(std::lround(seconds), c.target) << text;
      if (gap) gapHundredths += static_cast<uint64_t>(std::llround(seconds * 100));
      gap = false;
    }
    EXPECT_EQ(gapHundredths, c.gapTicks / 100) << text;
  }
}

// The token goes into key URLs as the player sent it: a key server that decodes its query
// once gets the player's value back. Only what would break the URL or the quoted attribute
// is escaped.
TEST(VariantManifestTest, KeyUrlTokenIsAppendedAsReceived) {
  VariantManifest playlist("r", false, false, 1, window(1));
  playlist.setEncryptConfig(config(true, false, false));
  struct Case {
    std::string token;
    std::string inUrl;
  } cases[] = {
      {"a%2Fb", "?token=a%2Fb\""},
      {"abc.DEF-1_~", "?token=abc.DEF-1_~\""},
      {"x/y:z@w", "?token=x/y:z@w\""},
      {"q\"r#s&t u", "?token=q%22r%23s%26t%20u\""},
      {"\n\x7f\xc3\xa9", "?token=%0A%7F%C3%A9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string text = write(playlist, "", c.token);
    EXPECT_NE(text.find("URI=\"https://keys.test/chan1/0.key" + c.inUrl), std::string::npos) << text;
  }
}

TEST(VariantManifestTest, UtcTimes) {
  EXPECT_EQ(formatUtcTime(16700000001234), "2022-12-02T16:53:20.123Z");
  EXPECT_EQ(formatUtcTime(16700000000005), "2022-12-02T16:53:20.000Z");
  EXPECT_EQ(formatUtcTime(17000000005000), "2023-11-14T22:13:20.500Z");
  EXPECT_EQ(formatUtcTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(formatUtcTime(UINT64_MAX), "58457374-12-04T11:02:35.161Z");
}

TEST(VariantManifestTest, Fmp4InitChangeAndAes128WithRotation) {
  auto segments = window(3, 28);
  // The third segment comes from a new init.
  auto changed = std::make_shared<SegmentRecord>(1);
  changed->addFragment(entry(1, kStart + 180000, 60000, 31, 1670000100));
  segments.push_back(changed);
  VariantManifest playlist("r", true, false, 1, segments);
  playlist.setEncryptConfig(config(true, false, false, 10));
  encrypting::AES128KeyStore::KeyData key;
  key.keyUrl = "https://player.test/k?i=2";
  key.fallbackKeyUrl = "https://legacy.test/k2";
  playlist.setAES128Keys({{2, key}});
  EXPECT_EQ(playlist.getKeyIndexes(), (std::set<uint32_t>{2, 3}));
  const std::string iv28 = "0x0000000000000000000000000000001c";
  EXPECT_EQ(write(playlist, "", "t&1"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:6\n"
            "#EXT-X-MEDIA-SEQUENCE:28\n#EXT-X-PROGRAM-DATE-TIME:2022-12-02T16:53:20.123Z\n"
            "#EXT-X-MAP:URI=\"time-16700000000000.aes.init.mp4\"\n"
            "#EXT-X-KEY:METHOD=AES-128,IV=" + iv28 +
                ",URI=\"https://player.test/k?i=2&token=t%261\",KEYFORMAT=\"identity\"\n"
                "#EXTINF:6.00,\ntime-16700000001234.aes.mp4\n"
                "#EXT-X-KEY:METHOD=AES-128,IV=0x0000000000000000000000000000001d,"
                "URI=\"https://player.test/k?i=2&token=t%261\",KEYFORMAT=\"identity\"\n"
                "#EXTINF:6.00,\ntime-16700000061234.aes.mp4\n"
                "#EXT-X-KEY:METHOD=AES-128,IV=0x0000000000000000000000000000001e,"
                "URI=\"https://keys.test/chan1/3.key?token=t%261\",KEYFORMAT=\"identity\"\n"
                "#EXTINF:6.00,\ntime-16700000121234.aes.mp4\n"
                "#EXT-X-DISCONTINUITY\n"  // a new init: a new source session
                "#EXT-X-PROGRAM-DATE-TIME:2022-12-02T16:53:38.123Z\n"
                "#EXT-X-KEY:METHOD=NONE\n"
                "#EXT-X-MAP:URI=\"time-16700001000000.aes.init.mp4\"\n"
                "#EXT-X-KEY:METHOD=AES-128,IV=0x0000000000000000000000000000001f,"
                "URI=\"https://keys.test/chan1/3.key?token=t%261\",KEYFORMAT=\"identity\"\n"
                "#EXTINF:6.00,\ntime-16700000181234.aes.mp4\n");
  // The text kept for requests without query, token or legacy session: written once.
  EXPECT_EQ(*playlist.plainText(), write(playlist));
  EXPECT_EQ(playlist.plainText(), playlist.plainText());
  // The legacy URL when the key server named one; key index 3 has none.
  std::string legacy = write(playlist, "", "", true);
  EXPECT_NE(legacy.find("URI=\"https://legacy.test/k2\""), std::string::npos);
  EXPECT_NE(legacy.find("URI=\"https://keys.test/chan1/3.key\""), std::string::npos);
}

TEST(VariantManifestTest, TsAes128DeclaresVersion5AndRotationZeroUsesIndex0) {
  VariantManifest playlist("r", false, false, 1, window(2, 20));
  playlist.setEncryptConfig(config(true, false, false, 0));
  EXPECT_EQ(playlist.getKeyIndexes(), std::set<uint32_t>{0});
  std::string text = write(playlist);
  EXPECT_EQ(text.substr(0, 27), "#EXTM3U\n#EXT-X-VERSION:5\n#E");
  EXPECT_NE(text.find("URI=\"https://keys.test/chan1/0.key\""), std::string::npos);
}

// SAMPLE-AES with key rotation: each key period opens with an init of its own, named by the
// time of its first listed segment (an init carries one default key id, and a player that
// maps key ids to keys needs one per key); a new init within a period opens a new run too.
TEST(VariantManifestTest, SampleAesWithKeyRotationGivesEachKeyPeriodItsInit) {
  auto segments = window(5, 28);  // sequences 28 to 32: key indexes 9, 9, 10, 10, 10
  auto changed = std::make_shared<SegmentRecord>(1);
  changed->addFragment(entry(1, kStart + 300000, 60000, 33, 1670000100));  // a new init, key 11
  segments.push_back(changed);
  VariantManifest playlist("r", true, false, 1, segments);
  playlist.setEncryptConfig(config(false, false, true, 3));
  const std::string text = write(playlist, "q=1");
  std::vector<std::string> maps;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("#EXT-X-MAP:", 0) == 0) maps.push_back(line);
  EXPECT_EQ(maps, (std::vector<std::string>{"#EXT-X-MAP:URI=\"time-16700000001234.cbcs.init.mp4?q=1\"",
                                            "#EXT-X-MAP:URI=\"time-16700000121234.cbcs.init.mp4?q=1\"",
                                            "#EXT-X-MAP:URI=\"time-16700000301234.cbcs.init.mp4?q=1\""}))
      << text;
  // Each map comes before its period's key line and first segment.
  EXPECT_NE(text.find("#EXT-X-MAP:URI=\"time-16700000121234.cbcs.init.mp4?q=1\"\n"
                      "#EXT-X-KEY:METHOD=SAMPLE-AES,IV=0x3a6d1f9052c40be788215ea37419d64f,"
                      "URI=\"https://keys.test/chan1/10.key\",KEYFORMAT=\"identity\"\n"
                      "#EXTINF:6.00,\ntime-16700000121234.cbcs.mp4?q=1\n"),
            std::string::npos)
      << text;

  // Without rotation one init serves the whole window, named by its own time.
  VariantManifest one("r", true, false, 1, window(5, 28));
  one.setEncryptConfig(config(false, false, true, 0));
  const std::string plain = write(one);
  EXPECT_EQ(countOf(plain, "#EXT-X-MAP:"), 1u);
  EXPECT_NE(plain.find("#EXT-X-MAP:URI=\"time-16700000000000.cbcs.init.mp4\"\n"), std::string::npos);
}

// A live window slides through key periods one segment at a time: each period's init keeps
// the name it was first given for as long as it is listed (a live playlist may only grow at
// its end and lose segments at its head), though the period's first segment leaves the window
// before the period does.
TEST(VariantManifestTest, AKeyPeriodsInitKeepsItsNameWhileTheWindowSlides) {
  resource::MediaResource resource(config::ResourceConfig{});
  std::map<uint32_t, std::set<std::string>> names;  // key index -> every map line it got
  for (uint32_t first = 28; first <= 40; ++first) {
    VariantManifest::Segments segments;
    for (uint32_t sequence = first; sequence < first + 5; ++sequence) {
      auto record = std::make_shared<SegmentRecord>(1);
      record->addFragment(entry(1, kStart + (sequence - 28) * 60000, 60000, sequence));
      segments.push_back(record);
    }
    VariantManifest playlist("r", true, false, 1, segments);
    playlist.setEncryptConfig(config(false, false, true, 3));
    playlist.setMapTimes(resource.noteMapTimes(1, playlist.getMapCandidates()));
    const std::string text = write(playlist);
    std::istringstream lines(text);
    uint32_t sequence = first;
    std::string map;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("#EXT-X-MAP:", 0) == 0) map = line;
      if (line.rfind("time-", 0) == 0) names[sequence++ / 3].insert(map);
    }
  }
  ASSERT_EQ(names.size(), 6u);  // key periods 9 to 14
  for (const auto& [period, lines] : names) EXPECT_EQ(lines.size(), 1u) << "key period " << period;
  // A period whose first segment was listed is named by it; one met halfway by its first
  // listed segment.
  EXPECT_EQ(*names[9].begin(), "#EXT-X-MAP:URI=\"time-16700000001234.cbcs.init.mp4\"");
  EXPECT_EQ(*names[10].begin(), "#EXT-X-MAP:URI=\"time-16700000121234.cbcs.init.mp4\"");
}

// Segments numbered by the 2 s grid cell they start in (as every ingest fed by one source
// numbers them, a segment that starts a few ms before a line in the cell after it): a key
// period's init is named by the last tick its first number's cell holds, the same for every
// window that lists the period, built by any edge with no memory of the
// windows before, and whether or not the period's first segment is listed or stored.
TEST(VariantManifestTest, AKeyPeriodsInitIsNamedByTheGridWhereSegmentsAreNumberedByIt) {
  constexpr uint64_t kCell = 20000;
  constexpr uint32_t kFirst = 850000000;  // 2023-12-08, numbered by 2 s cells
  std::map<uint32_t, std::set<std::string>> names;  // key index -> every map line it got
  for (uint32_t first = kFirst; first <= kFirst + 12; ++first) {
    VariantManifest::Segments segments;
    for (uint32_t sequence = first; sequence < first + 5; ++sequence) {
      if (sequence == kFirst + 9) continue;  // lost, the first of key period 3
      auto record = std::make_shared<SegmentRecord>(1);
      // Starts anywhere in the cell (at a keyframe), up to a tenth of a second in, or 3 ms
      // before its line (a re-stamped keyframe).
      const uint64_t start = sequence % 4 == 1 ? sequence * kCell - 30 : sequence * kCell + 7 * (sequence % 100);
      record->addFragment(entry(1, start, 19000, sequence));
      segments.push_back(record);
    }
    VariantManifest playlist("r", true, false, 1, segments);
    playlist.setEncryptConfig(config(false, false, true, 3));
    bool fixed = false;
    playlist.setMapTimes(playlist.getMapCandidates(&fixed));
    EXPECT_TRUE(fixed);
    std::istringstream lines(write(playlist));
    std::string map;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("#EXT-X-MAP:", 0) == 0) map = line;
      if (line.rfind("time-", 0) == 0) {
        const uint64_t time = std::stoull(line.substr(5));
        names[static_cast<uint32_t>(::resource::gridCell(time, 2)) / 3].insert(map);
      }
    }
  }
  ASSERT_EQ(names.size(), 6u);
  for (const auto& [period, lines] : names) {
    ASSERT_EQ(lines.size(), 1u) << "key period " << period;
    // The next cell begins kGridTolerance before its line.
    EXPECT_EQ(*lines.begin(), "#EXT-X-MAP:URI=\"time-" +
                                  std::to_string((uint64_t{period} * 3 + 1) * kCell - ::resource::kGridTolerance - 1) +
                                  ".cbcs.init.mp4\"");
  }
  // Numbers that are no grid's: the first listed segment names the period.
  VariantManifest own("r", true, false, 1, window(1, 5));
  own.setEncryptConfig(config(false, false, true, 3));
  bool fixed = true;
  EXPECT_EQ(own.getMapCandidates(&fixed).begin()->second, kStart);
  EXPECT_FALSE(fixed);
}

TEST(VariantManifestTest, SampleAesAndCencKeyLines) {
  VariantManifest cbcs("r", true, false, 1, window(1, 5));
  cbcs.setEncryptConfig(config(true, false, true));
  EXPECT_NE(write(cbcs).find("#EXT-X-KEY:METHOD=SAMPLE-AES,IV=0x3a6d1f9052c40be788215ea37419d64f,"
                             "URI=\"https://keys.test/chan1/0.key\",KEYFORMAT=\"identity\"\n"
                             "#EXTINF:6.00,\ntime-16700000001234.cbcs.mp4\n"),
            std::string::npos);

  // CENC wins over AES-128; the key id is the first track name's, the pssh lines AUDIO's.
  VariantManifest cenc("r", true, false, 1, window(1, 5));
  cenc.setEncryptConfig(config(true, true, false));
  auto keys = std::make_shared<encrypting::CencKeyProvider::DrmKeys>();
  (*keys)["AUDIO"].kid.fill(0xab);
  (*keys)["AUDIO"].pssh = {{"edef8ba9-79d6-4ace-a3c8-27dcd51d21ed", "AAAA"}, {"9a04f079-9840-4286-ab92-e65be0885f95", "BBBB"}};
  (*keys)["HD"].kid.fill(0x01);
  cenc.setCencKeys(keys);
  EXPECT_EQ(write(cenc),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:6\n"
            "#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-PROGRAM-DATE-TIME:2022-12-02T16:53:20.123Z\n"
            "#EXT-X-MAP:URI=\"time-16700000000000.cenc.init.mp4\"\n"
            "#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"data:text/plain;base64,AAAA\",KEYID=0xabababababababababababababababab,"
            "KEYFORMAT=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\",KEYFORMATVERSION=\"1\"\n"
            "#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"data:text/plain;base64,BBBB\",KEYID=0xabababababababababababababababab,"
            "KEYFORMAT=\"urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95\",KEYFORMATVERSION=\"1\"\n"
            "#EXTINF:6.00,\ntime-16700000001234.cenc.mp4\n");

  // Without keys the segment is still listed, without a key line.
  VariantManifest noKeys("r", true, false, 1, window(1, 5));
  noKeys.setEncryptConfig(config(false, true, false));
  EXPECT_EQ(write(noKeys).find("#EXT-X-KEY"), std::string::npos);
}

TEST(VariantManifestTest, IncorrectEncryptionAndSubtitles) {
  VariantManifest ts("r", false, false, 1, window(2));
  ts.setEncryptConfig(config(false, false, true));
  EXPECT_EQ(write(ts), "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:6\n"
                       "#EXT-X-MEDIA-SEQUENCE:20\n#EXT-X-PROGRAM-DATE-TIME:2022-12-02T16:53:20.123Z\n");

  VariantManifest subs("r", true, true, 3, window(1, 20, 3, {3}));
  subs.setEncryptConfig(config(true, true, true));
  EXPECT_EQ(write(subs, "q=1"), "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:6\n"
                                "#EXT-X-MEDIA-SEQUENCE:20\n#EXT-X-PROGRAM-DATE-TIME:2022-12-02T16:53:20.123Z\n"
                                "#EXTINF:6.00,\ntime-16700000001234.fmp4.vtt?q=1\n");
  // The subtitle playlist of the MPEG-TS form names the segments whose map is on its clock.
  VariantManifest tsSubs("r", false, true, 3, window(1, 20, 3, {3}));
  EXPECT_NE(write(tsSubs).find("#EXTINF:6.00,\ntime-16700000001234.vtt\n"), std::string::npos);
}

TEST(VariantManifestTest, AbsentTrackFallsBackToTheMainTrack) {
  // Audio-only segments (main track 2) in a playlist named by track 65535.
  auto segments = window(2, 21, 2, {2});
  VariantManifest playlist("r", false, false, 65535, segments);
  playlist.setEncryptConfig(config(true, false, false, 10));
  EXPECT_EQ(playlist.getTargetDuration(), 6);
  EXPECT_EQ(playlist.getKeyIndexes(), std::set<uint32_t>{2});
  std::string text = write(playlist);
  EXPECT_NE(text.find("#EXT-X-TARGETDURATION:6\n"), std::string::npos);
  EXPECT_NE(text.find("IV=0x00000000000000000000000000000015,URI=\"https://keys.test/chan1/2.key\""), std::string::npos);
}

TEST(VariantManifestTest, BadSegmentsAreLeftOutOnlyAtTheEnds) {
  auto good = [](uint32_t sequence) {
    auto r = std::make_shared<SegmentRecord>(1);
    r->addFragment(entry(1, kStart + sequence * 60000, 60000, sequence));
    return r;
  };
  auto empty = std::make_shared<SegmentRecord>(1);
  auto zeroDuration = std::make_shared<SegmentRecord>(1);
  zeroDuration->addFragment(entry(1, kStart, 0, 3));
  auto zeroTime = std::make_shared<SegmentRecord>(1);
  zeroTime->addFragment(entry(1, 0, 60000, 5));

  // A bad head: the window starts at the first good segment, with its own sequence.
  std::string head = write(VariantManifest("r", false, false, 1, {empty, good(2), good(3)}));
  EXPECT_NE(head.find("#EXT-X-MEDIA-SEQUENCE:2\n#EXT-X-PROGRAM-DATE-TIME:2022-12-02T16:53:32.123Z\n"
                      "#EXTINF:6.00,\ntime-16700000121234.ts\n#EXTINF:6.00,\ntime-16700000181234.ts\n"),
            std::string::npos);
  // A bad segment in the middle ends the list there: no later segment changes its number.
  for (const auto& bad : {empty, zeroDuration, zeroTime}) {
    std::string text = write(VariantManifest("r", false, false, 1, {good(1), bad, good(3)}));
    EXPECT_TRUE(text.ends_with("#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-PROGRAM-DATE-TIME:2022-12-02T16:53:26.123Z\n"
                               "#EXTINF:6.00,\ntime-16700000061234.ts\n"))
        << text;
  }
  // Nothing good: the header and the first segment's sequence only.
  EXPECT_TRUE(write(VariantManifest("r", false, false, 1, {zeroDuration})).ends_with("#EXT-X-MEDIA-SEQUENCE:3\n#EXT-X-PROGRAM-DATE-TIME:2022-12-02T16:53:20.123Z\n"));
}

// ffmpeg plays a written playlist whose segments are files beside it, clear and AES-128
// encrypted with the playlist's IVs and key URI, to the same frames.
TEST(VariantManifestTest, FfmpegPlaysClearAndAes128Playlists) {
  mp4::test::TempDir dir;
  testsupport::ToolOptions options;
  options.limit = std::chrono::seconds(30);
  options.withStderr = true;
  testsupport::ToolResult made = testsupport::runTool(
      {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "6", "-c:v",
       "libx264", "-g", "50", "-force_key_frames", "expr:gte(t,n_forced*2)", "-f", "segment", "-segment_time", "2",
       "-segment_format", "mpegts", (dir.path() / "seg%d.ts").string()},
      options);
  ASSERT_TRUE(made.ok()) << made.out;

  const encrypting::Block key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  mp4::test::writeFile(dir.path() / "key.bin", std::vector<uint8_t>(key.begin(), key.end()));
  VariantManifest::Segments segments = window(3, 40, 1, {1});
  int i = 0;
  for (const auto& segment : segments) {
    // The records say 6 s; what the player reads are the files' own 2 s.
    std::vector<uint8_t> data = mp4::test::readFile(dir.path() / ("seg" + std::to_string(i++) + ".ts"));
    mp4::test::writeFile(dir.path() / segment->getSegmentName(false, false, ""), data);
    encrypting::AES128Encryptor(key, encrypting::makeSequenceIV(segment->getSequence(1))).encrypt(data, 0);
    mp4::test::writeFile(dir.path() / segment->getSegmentName(false, false, "aes"), data);
  }
  auto writeFile = [&](const std::string& name, const VariantManifest& playlist) {
    std::ofstream out(dir.path() / name);
    playlist.write("", "", false, out);
    out << "#EXT-X-ENDLIST\n";  // the writer marks no end; without one ffmpeg waits for more
  };
  VariantManifest clear("r", false, false, 1, segments);
  writeFile("clear.m3u8", clear);
  VariantManifest aes("r", false, false, 1, segments);
  auto settings = config(true, false, false);
  settings->decryptKeyServer = "key.bin";
  aes.setEncryptConfig(settings);
  writeFile("aes.m3u8", aes);

  auto frames = [&](const std::string& name) {
    // No end tag in the writer's output would keep ffmpeg waiting: the limit ends it.
    testsupport::ToolResult played = testsupport::runTool(
        {"ffmpeg", "-nostdin", "-v", "error", "-allowed_extensions", "ALL", "-i", (dir.path() / name).string(), "-f",
         "framemd5", "-"},
        options);
    EXPECT_TRUE(played.ok()) << played.out;
    return played.out;
  };
  std::string clearFrames = frames("clear.m3u8");
  EXPECT_GE(std::count(clearFrames.begin(), clearFrames.end(), '\n'), 150) << clearFrames;
  EXPECT_EQ(frames("aes.m3u8"), clearFrames);
}

}  // namespace
}  // namespace edgecast::manifest
