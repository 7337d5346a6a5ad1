/*
 * Checks the live MPD text, and the values MpegDashManifest derives from a list of segment
 * records, mostly by building a manifest, writing it to a string and searching that string. Small
 * builders make streams, fragments and whole windows whose times count ticks of 1/10000 s, so the
 * expected numbers can be worked out from kStart. One test compares a complete document, a table
 * of cases covers encryption, limits, incomplete records and escaping, and the rest cover Periods,
 * delay, depth, window length and update period. Keys and the discontinuity sequence are set after
 * construction and before the write() whose text is checked.
 */
#include "edgecast/src/manifest/mpegdash_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "edgecast/tests/test_support.h"
#include "tests/support/tool.h"

namespace edgecast::manifest {
namespace {

using testsupport::LogCapture;
using testsupport::xmlProblems;
using DrmKeys = MpegDashManifest::DrmKeys;

// In ticks of 1/10000 s: 16700000000000 / 10000 is 1670000000 s since 1970. The same second is the
// default initTime in entry(), so init names and first segment times line up.
constexpr uint64_t kStart = 16700000000000;    // 2022-12-02T16:53:20.000Z
constexpr uint64_t kPublish = 17000000005000;  // 2023-11-14T22:13:20.500Z
// The shift tells the two times apart in the output: video timelines are expected at the sync time
// (...000) and audio timelines at the fragment time (...100).
constexpr uint64_t kFragmentShift = 100;       // fragment times lie this far after sync times

// The size matters for video only; for other types width and height are dropped and info keeps its
// default.
resource::MediaStream stream(uint64_t id, resource::MediaStream::Type type, std::string codecs, uint32_t width = 0,
                             uint32_t height = 0) {
  resource::MediaStream s;
  s.id = id;
  s.type = type;
  s.codecsString = std::move(codecs);
  if (type == resource::MediaStream::Type::Video) s.info = resource::MediaStream::VideoInfo(width, height, 24);
  return s;
}

// Video 1 (720p), audio 2 and a subtitle track 3.
std::shared_ptr<resource::MediaInfoEntry> videoAndAudio() {
  auto info = std::make_shared<resource::MediaInfoEntry>();
  info->streams = {stream(1, resource::MediaStream::Type::Video, "avc1.64001f", 1280, 720),
                   stream(2, resource::MediaStream::Type::Audio, "mp4a.40.2"),
                   stream(3, resource::MediaStream::Type::Subtitles, "wvtt")};
  return info;
}

// Two rates per track id, of which the second sets the written bandwidth, raised by 1%: 5000000
// gives 5050000 and 128000 gives 129280. Tracks 4 and 5, used by some cases, have no entry on
// purpose of testing unknown rates.
const TrackBitrates kBitrates = {{1, {4000000, 5000000}}, {2, {120000, 128000}}};

// Times and duration are in ticks, but initTime is in whole seconds: 1670000006 appears in an init
// name as time-16700000060000. Fragments with another initTime belong to another init segment.
resource::ResourceEntry entry(uint16_t track, uint64_t syncTime, uint64_t duration, uint32_t sequence,
                              uint64_t initTime = 1670000000) {
  resource::ResourceEntry e;
  e.trackId = track;
  e.syncTime = syncTime;
  e.fragmentTime = syncTime + kFragmentShift;
  e.duration = duration;
  e.sequence = sequence;
  e.initTime = initTime;
  return e;
}

// `count` consecutive segments of `ticks` each on `tracks`, sequences from 20.
MpegDashManifest::Segments window(int count, uint64_t ticks = 60000, std::vector<uint16_t> tracks = {1, 2}) {
  MpegDashManifest::Segments segments;
  for (int i = 0; i < count; ++i) {
    auto record = std::make_shared<SegmentRecord>(tracks.front());
    for (uint16_t track : tracks) record->addFragment(entry(track, kStart + i * ticks, ticks, 20 + i));
    segments.push_back(record);
  }
  return segments;
}

// AUDIO and HD get different key ids and pssh texts, so a test can tell from the MPD which entry
// was used. Without AUDIO only the HD entry is left.
std::shared_ptr<const DrmKeys> keys(bool withAudio) {
  auto k = std::make_shared<DrmKeys>();
  encrypting::CencKeyProvider::TrackKeys audio;
  // Gives the bytes a0 to af, all different, so that a wrong byte order or a misplaced dash in the
  // written key id shows.
  for (uint8_t i = 0; i < 16; ++i) audio.kid[i] = static_cast<uint8_t>(0xa0 + i);
  audio.pssh = {{"edef8ba9-79d6-4ace-a3c8-27dcd51d21ed", "AAAAOHBzc2g="},
                {"9a04f079-9840-4286-ab92-e65be0885f95", "AAAAQHBzc2g="}};
  encrypting::CencKeyProvider::TrackKeys hd;
  hd.kid.fill(0x11);
  hd.pssh = {{"edef8ba9-79d6-4ace-a3c8-27dcd51d21ed", "AAAASEQ="}};
  if (withAudio) (*k)["AUDIO"] = audio;
  (*k)["HD"] = hd;
  return k;
}

// A fixed publish time keeps the text the same on every run; the overload without it takes the
// current time and has its own test at the end.
std::string write(const MpegDashManifest& mpd) {
  std::ostringstream out;
  mpd.write(out, kPublish);
  return out.str();
}

// Counts matches that do not overlap, as each search resumes after the last match. The text
// searched for must not be empty, or the search would never advance.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}


// Three segments of 6 s give a depth of 18 s, a delay of half of it, 9 s, and an update period of
// one segment, 6 s. The subtitle track gets no representation. The whole text is compared, so a
// change of spacing or attribute order fails here too.
TEST(MpegDashManifestTest, LiveVideoAndAudio) {
  MpegDashManifest mpd(0, videoAndAudio(), kBitrates, 0, 0, false, window(3));
  const std::string text = write(mpd);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n"
            "     xmlns:cenc=\"urn:mpeg:cenc:2013\"\n"
            "     type=\"dynamic\"\n"
            "     minimumUpdatePeriod=\"PT6S\"\n"
            "     publishTime=\"2023-11-14T22:13:20.500Z\"\n"
            "     availabilityStartTime=\"1970-01-01T00:00:00.000Z\"\n"
            "     minBufferTime=\"PT2S\"\n"
            "     suggestedPresentationDelay=\"PT9S\"\n"
            "     timeShiftBufferDepth=\"PT18.000S\"\n"
            "     profiles=\"urn:mpeg:dash:profile:isoff-live:2011\">\n"
            "  <Period start=\"PT0S\" id=\"1\">\n"
            "    <AdaptationSet mimeType=\"video/mp4\" contentType=\"video\" segmentAlignment=\"true\"\n"
            "startWithSAP=\"1\" subsegmentAlignment=\"true\" subsegmentStartsWithSAP=\"1\">\n"
            "      <Representation id=\"tracks-v1\" width=\"1280\" height=\"720\" bandwidth=\"5050000\" "
            "codecs=\"avc1.64001f\" >\n"
            "        <SegmentTemplate timescale=\"10000\" presentationTimeOffset=\"0\" startNumber=\"0\" "
            "initialization=\"tracks-v1/time-16700000000000.init.mp4\" media=\"tracks-v1/time-$Time$.mp4\" "
            "><SegmentTimeline>\n"
            "          <S t=\"16700000000000\" d=\"60000\"/>\n"
            "          <S t=\"16700000060000\" d=\"60000\"/>\n"
            "          <S t=\"16700000120000\" d=\"60000\"/>\n"
            "        </SegmentTimeline></SegmentTemplate>\n"
            "      </Representation>\n"
            "    </AdaptationSet>\n"
            "    <AdaptationSet  mimeType=\"audio/mp4\" contentType=\"audio\" segmentAlignment=\"false\">\n"
            "      <Representation id=\"tracks-a2\" bandwidth=\"129280\" codecs=\"mp4a.40.2\" >\n"
            "        <AudioChannelConfiguration "
            "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" "
            "value=\"2\"></AudioChannelConfiguration>\n"
            "        <SegmentTemplate timescale=\"10000\" presentationTimeOffset=\"0\" startNumber=\"0\" "
            "initialization=\"tracks-a2/time-16700000000000.init.mp4\" media=\"tracks-a2/time-$Time$.mp4\" "
            "><SegmentTimeline>\n"
            "          <S t=\"16700000000100\" d=\"60000\"/>\n"
            "          <S t=\"16700000060100\" d=\"60000\"/>\n"
            "          <S t=\"16700000120100\" d=\"60000\"/>\n"
            "        </SegmentTimeline></SegmentTemplate>\n"
            "      </Representation>\n"
            "    </AdaptationSet>\n"
            "\n"
            "  </Period>\n"
            "</MPD>\n");
  // Equal text alone would not show that the expected literal is itself well formed.
  EXPECT_EQ(xmlProblems(text), "");
  // Type finders that sniff the first 512 bytes (GStreamer's) see the whole MPD start tag.
  EXPECT_LT(text.find('>', text.find("<MPD")), 512u);
}

// One case: what is built, and texts the MPD must hold (with their counts) or must not hold.
struct Case {
  std::string name;
  // In ticks; 0 is written as the start of 1970.
  uint64_t availabilityStart = 0;
  // Null by default, so each case has to set it, even the one without streams.
  std::shared_ptr<resource::MediaInfoEntry> info{};
  MpegDashManifest::Segments segments{};
  bool cenc = false;
  // Null means that setCencKeys is not called at all, which is a different case from a map without
  // entries.
  std::shared_ptr<const DrmKeys> keys{};
  // For both limits 0 means no limit.
  uint32_t maxBandwidth = 0;
  uint32_t maxVideoWidth = 0;
  // The count must match exactly, and 0 demands that the text is absent.
  std::vector<std::pair<std::string, size_t>> holds{};
  std::vector<std::string> lacks{};
  // Part of a message expected in the log; when empty the log is not checked.
  std::string logged{};
  // Runs after the manifest has been written, for values that the text does not show.
  std::function<void(const MpegDashManifest&)> check{};
};

// Each block builds one independent case, and fields left alone keep the defaults of Case. To add
// a case, append a block with info set and a name that identifies it in a failure.
std::vector<Case> cases() {
  std::vector<Case> all;
  {
    // 16990000000000 ticks are 1699000000 s, which is 2023-11-03T08:26:40Z. Only the availability
    // start moves; the publish time stays the one given to write().
    Case c{"time-shifted"};
    c.availabilityStart = 16990000000000;
    c.info = videoAndAudio();
    c.segments = window(2);
    c.holds = {{"availabilityStartTime=\"2023-11-03T08:26:40.000Z\"", 1},
               {"publishTime=\"2023-11-14T22:13:20.500Z\"", 1}};
    all.push_back(c);
  }
  {
    // Both the video and the audio set carry the AUDIO entry, hence the counts of 2, and nothing
    // of the HD entry appears. Each pssh gets a ContentProtection of its own next to the one with
    // the key id.
    Case c{"cenc with keys"};
    c.info = videoAndAudio();
    c.segments = window(2);
    c.cenc = true;
    c.keys = keys(true);
    c.holds = {{"<ContentProtection value=\"cenc\" schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" "
                "cenc:default_KID=\"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf\"/>",
                2},
               {"      <ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\">\n"
                "        <cenc:pssh>AAAAOHBzc2g=</cenc:pssh>\n"
                "      </ContentProtection>\n",
                2},
               {"<ContentProtection schemeIdUri=\"urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95\">", 2},
               {"AAAASEQ=", 0},
               {"media=\"tracks-v1/time-$Time$.cenc.mp4\"", 1},
               {"media=\"tracks-a2/time-$Time$.cenc.mp4\"", 1},
               {"initialization=\"tracks-v1/time-16700000000000.cenc.init.mp4\"", 1},
               {"initialization=\"tracks-a2/time-16700000000000.cenc.init.mp4\"", 1}};
    all.push_back(c);
  }
  {
    // The cenc flag alone changes the name of the init segment; media names get their .cenc only
    // once keys are set.
    Case c{"cenc without keys set"};
    c.info = videoAndAudio();
    c.segments = window(1);
    c.cenc = true;
    c.holds = {{"initialization=\"tracks-v1/time-16700000000000.cenc.init.mp4\"", 1},
               {"media=\"tracks-v1/time-$Time$.mp4\"", 1}};
    c.lacks = {"ContentProtection"};
    all.push_back(c);
  }
  {
    // The key id of the HD entry is used for both sets, but its pssh is left out and the lack of
    // AUDIO is logged.
    Case c{"keys without an AUDIO entry"};
    c.info = videoAndAudio();
    c.segments = window(1);
    c.cenc = true;
    c.keys = keys(false);
    c.holds = {{"cenc:default_KID=\"11111111-1111-1111-1111-111111111111\"", 2}};
    c.lacks = {"cenc:pssh"};
    c.logged = "No keys for AUDIO";
    all.push_back(c);
  }
  {
    // An empty map still counts as keys being set: media names carry .cenc, while no protection
    // element can be written.
    Case c{"keys with no entry"};
    c.info = videoAndAudio();
    c.segments = window(1);
    c.cenc = true;
    c.keys = std::make_shared<DrmKeys>();
    c.holds = {{"media=\"tracks-a2/time-$Time$.cenc.mp4\"", 1}};
    c.lacks = {"ContentProtection"};
    c.logged = "No keys";
    all.push_back(c);
  }
  {
    // Each audio track has an AdaptationSet of its own, so two tracks make two sets.
    Case c{"audio only"};
    c.info = std::make_shared<resource::MediaInfoEntry>();
    c.info->streams = {stream(2, resource::MediaStream::Type::Audio, "mp4a.40.2"),
                       stream(4, resource::MediaStream::Type::Audio, "ec-3")};
    c.segments = window(2, 60000, {2, 4});
    c.holds = {{"<AdaptationSet  mimeType=\"audio/mp4\"", 2}, {"id=\"tracks-a2\"", 1}, {"id=\"tracks-a4\"", 1}};
    c.lacks = {"video/mp4"};
    all.push_back(c);
  }
  {
    // Tracks reach the live edge one after another: the newest record lacks the audio, and
    // the oldest lacks the video. Neither gives its track a time-0 segment, and each track
    // starts (number and init) at its own first record.
    Case c{"records missing a track"};
    c.info = videoAndAudio();
    // Sequence 20 holds audio only, 21 both tracks and 22 video only, so each track ends up with
    // two segments.
    auto first = std::make_shared<SegmentRecord>(1);
    first->addFragment(entry(2, kStart, 60000, 20, 1670000000));
    auto second = std::make_shared<SegmentRecord>(1);
    second->addFragment(entry(1, kStart + 60000, 60000, 21, 1670000006));
    second->addFragment(entry(2, kStart + 60000, 60000, 21, 1670000000));
    auto third = std::make_shared<SegmentRecord>(1);
    third->addFragment(entry(1, kStart + 120000, 60000, 22, 1670000006));
    c.segments = {first, second, third};
    // The video starts at the second record, whose initTime 1670000006 gives time-16700000060000;
    // the audio starts one record earlier with its own init time.
    c.holds = {{"initialization=\"tracks-v1/time-16700000060000.init.mp4\"", 1},
               {"initialization=\"tracks-a2/time-16700000000000.init.mp4\"", 1},
               {"<S t=\"16700000060000\" d=\"60000\"/>\n          <S t=\"16700000120000\" d=\"60000\"/>\n"
                "        </SegmentTimeline>",
                1},
               {"<S t=\"16700000000100\" d=\"60000\"/>\n          <S t=\"16700000060100\" d=\"60000\"/>\n"
                "        </SegmentTimeline>",
                1}};
    c.lacks = {"<S t=\"0\"", "d=\"0\"", "time-0."};
    // Read from the representations because the MPD text has startNumber="0" even for a window
    // that begins at sequence 20.
    c.check = [](const MpegDashManifest& mpd) {
      EXPECT_EQ(mpd.getVideoRepresentations().at(1).startNumber, 21u);
      EXPECT_EQ(mpd.getAudioRepresentations().at(2).startNumber, 20u);
    };
    all.push_back(c);
  }
  {
    // 1.92 s as float seconds comes back as 19199 ticks; the tick sum is exact.
    Case c{"durations are tick sums"};
    c.info = videoAndAudio();
    // Two video fragments of 9600 ticks in one record must be listed as one segment of 19200, the
    // same as the single audio fragment.
    auto record = std::make_shared<SegmentRecord>(1);
    record->addFragment(entry(1, kStart, 9600, 20));
    record->addFragment(entry(1, kStart + 9600, 9600, 20));
    record->addFragment(entry(2, kStart, 19200, 20));
    auto next = std::make_shared<SegmentRecord>(1);
    next->addFragment(entry(1, kStart + 19200, 96000, 21));
    next->addFragment(entry(2, kStart + 19200, 96000, 21));
    c.segments = {record, next};
    // One entry per track gives the counts of 2. The longest segment lasts 9.6 s, and the update
    // period is cut to whole seconds, 9.
    c.holds = {{"d=\"19200\"", 2}, {"d=\"96000\"", 2}, {"minimumUpdatePeriod=\"PT9S\"", 1}};
    all.push_back(c);
  }
  {
    Case c{"one time twice keeps the later duration"};
    c.info = videoAndAudio();
    // Starts at the same time as the only segment of window(1) but lasts 5 s, not 6 s. One S
    // element per track must remain, with the duration of the record that comes last.
    auto later = std::make_shared<SegmentRecord>(1);
    later->addFragment(entry(1, kStart, 50000, 21));
    later->addFragment(entry(2, kStart, 50000, 21));
    c.segments = {window(1).front(), later};
    c.holds = {{"<S t=", 2}, {"d=\"50000\"", 2}};
    c.lacks = {"d=\"60000\""};
    all.push_back(c);
  }
  {
    Case c{"bandwidth limit at the peak keeps the video"};
    c.info = videoAndAudio();
    c.segments = window(1);
    // Exactly the written bandwidth, 5000000 plus 1%, so this pins that the limit is inclusive.
    c.maxBandwidth = 5050000;
    c.holds = {{"id=\"tracks-v1\"", 1}};
    all.push_back(c);
  }
  {
    // Audio is never left out; with no video left there is no video set.
    Case c{"bandwidth limit below the peak drops the video"};
    c.info = videoAndAudio();
    c.segments = window(1);
    // Equal to the rate in kBitrates yet below the written 5050000, so the raised figure is the
    // one that has to fit.
    c.maxBandwidth = 5000000;
    c.holds = {{"id=\"tracks-a2\"", 1}};
    c.lacks = {"tracks-v1", "video/mp4"};
    all.push_back(c);
  }
  {
    Case c{"width limit"};
    c.info = std::make_shared<resource::MediaInfoEntry>();
    c.info->streams = {stream(1, resource::MediaStream::Type::Video, "avc1.640028", 1920, 1080),
                       stream(5, resource::MediaStream::Type::Video, "avc1.64001f", 1280, 720)};
    c.segments = window(1, 60000, {1, 5});
    // Inclusive as well: 1920 is left out and 1280 stays.
    c.maxVideoWidth = 1280;
    // No rate known for track 5: a stand-in, never bandwidth="0" (players choose by it).
    c.holds = {{"id=\"tracks-v5\" width=\"1280\" height=\"720\" bandwidth=\"512000\"", 1}};
    c.lacks = {"tracks-v1", "bandwidth=\"0\""};
    all.push_back(c);
  }
  {
    // A representation without segments asks the player to come back soon.
    Case c{"no segments"};
    // The representations are still listed, without a SegmentTemplate, and the update period falls
    // to its lower bound of 2 s.
    c.info = videoAndAudio();
    c.holds = {{"<Representation", 2}, {"minimumUpdatePeriod=\"PT2S\"", 1}};
    c.lacks = {"SegmentTemplate"};
    all.push_back(c);
  }
  {
    // With no representation to shorten it, the update period stays at its upper bound of 24 s.
    Case c{"no streams"};
    c.info = std::make_shared<resource::MediaInfoEntry>();
    c.segments = window(1);
    c.holds = {{"<Period start=\"PT0S\" id=\"1\">\n\n  </Period>", 1}, {"minimumUpdatePeriod=\"PT24S\"", 1}};
    c.lacks = {"AdaptationSet"};
    all.push_back(c);
  }
  {
    // Texts from the storage and the key service cannot break the document.
    Case c{"escaped texts"};
    c.info = std::make_shared<resource::MediaInfoEntry>();
    // The text holds all five characters that XML escapes, and would close the attribute and open
    // a new element if written as it is.
    c.info->streams = {stream(1, resource::MediaStream::Type::Video, "avc1\"/><x a='&", 640, 360)};
    c.segments = window(1, 60000, {1});
    auto k = std::make_shared<DrmKeys>();
    (*k)["AUDIO"].pssh = {{"a\"b<c", "</cenc:pssh>&"}};
    // The cenc flag stays false here; setting keys is enough for ContentProtection to be written.
    c.keys = k;
    c.holds = {{"codecs=\"avc1&quot;/&gt;&lt;x a=&apos;&amp;\" >", 1},
               {"urn:uuid:a&quot;b&lt;c\"", 1},
               {"<cenc:pssh>&lt;/cenc:pssh&gt;&amp;</cenc:pssh>", 1}};
    all.push_back(c);
  }
  return all;
}

// Runs the table through one path: build, set keys, write, then compare. The trace names the case
// in each failure.
TEST(MpegDashManifestTest, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Created before the manifest, so messages logged while it is built, given keys or written are
    // all captured.
    LogCapture log;
    auto mpd = std::make_shared<MpegDashManifest>(c.availabilityStart, c.info, kBitrates, c.maxBandwidth,
                                                  c.maxVideoWidth, c.cenc, c.segments);
    if (c.keys) mpd->setCencKeys(c.keys);
    const std::string text = write(*mpd);
    for (const auto& [what, count] : c.holds) EXPECT_EQ(countOf(text, what), count) << what << "\n" << text;
    for (const auto& what : c.lacks) EXPECT_EQ(text.find(what), std::string::npos) << what << "\n" << text;
    // The codec of the subtitle track, which videoAndAudio() includes, must not reach the MPD in
    // any case.
    EXPECT_EQ(text.find("wvtt"), std::string::npos);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    if (c.check) c.check(*mpd);
    EXPECT_EQ(xmlProblems(text), "") << text;
  }
}

// A window whose fourth segment begins a new source session (other init data, the time
// line going on after a gap).
MpegDashManifest::Segments windowWithRestart() {
  MpegDashManifest::Segments segments;
  for (int i = 0; i < 6; ++i) {
    auto record = std::make_shared<SegmentRecord>(1);
    const uint64_t time = kStart + i * 60000 + (i >= 3 ? 25000 : 0);
    const uint64_t init = i >= 3 ? 1670000100 : 1670000000;
    for (uint16_t track : {1, 2}) record->addFragment(entry(track, time, 60000, 20 + i, init));
    segments.push_back(record);
  }
  return segments;
}

TEST(MpegDashManifestTest, ADiscontinuityStartsANewPeriod) {
  MpegDashManifest mpd(0, videoAndAudio(), kBitrates, 0, 0, false, windowWithRestart());
  // A discontinuity is named by the sequence of the first segment after it: 20 + 3.
  EXPECT_EQ(mpd.getDiscontinuities(), (std::set<uint32_t>{23}));
  const std::string text = write(mpd);
  EXPECT_EQ(xmlProblems(text), "");
  EXPECT_EQ(countOf(text, "<Period "), 2u) << text;
  // The first Period as without a break; the second from its first segment's time, whose
  // presentation time offset keeps the presentation times, with its own init segment.
  EXPECT_NE(text.find("<Period start=\"PT0S\" id=\"1\">"), std::string::npos) << text;
  // This is 16700000205000 ticks, or 1670000020.5 s, which is the start written for the second
  // Period.
  const uint64_t restart = kStart + 3 * 60000 + 25000;
  const size_t second = text.find("<Period start=\"PT1670000020.500S\" id=\"2\">");
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_NE(text.find("presentationTimeOffset=\"" + std::to_string(restart) + "\"", second), std::string::npos);
  EXPECT_NE(text.find("tracks-v1/time-16700001000000.init.mp4", second), std::string::npos) << text;
  // The first segment listed after the second Period tag must also be the first place where the
  // restart time occurs, so it was not listed in the first Period.
  EXPECT_EQ(text.find("<S t=\"" + std::to_string(restart) + "\""), text.find("<S t=", second)) << text;
  // The time is kStart + 120000, the last segment before the break, which must not be repeated in
  // the second Period.
  EXPECT_EQ(text.find("<S t=\"" + std::to_string(restart - 25000 - 60000) + "\"", second), std::string::npos);

  // The resource remembers where the second Period starts.
  const WindowTimes times = mpd.getWindowTimes(windowWithRestart());
  // One point per later Period, in ticks; the start of the window itself is reported in first.
  EXPECT_EQ(times.points, (std::vector<uint64_t>{restart}));
  EXPECT_EQ(times.first, kStart);

  // Once the window has slid past the break, the Period keeps its id, its start and its
  // presentation time offset; its timeline begins with the window.
  MpegDashManifest::Segments later = windowWithRestart();
  // Removes the three segments of the old session and the first of the new one, so the window
  // begins 60000 ticks after the restart and holds no break itself.
  later.erase(later.begin(), std::next(later.begin(), 4));
  MpegDashManifest slid(0, videoAndAudio(), kBitrates, 0, 0, false, later);
  EXPECT_TRUE(slid.getWindowTimes(later).points.empty());
  // One break has left the window, hence Period id 2. The manifest cannot find the restart time in
  // its segments any more, so the caller passes the remembered one.
  slid.setDiscontinuitySequence(1, restart);
  const std::string after = write(slid);
  EXPECT_EQ(countOf(after, "<Period "), 1u) << after;
  EXPECT_NE(after.find("<Period start=\"PT1670000020.500S\" id=\"2\">"), std::string::npos) << after;
  // Once for the video and once for the audio template.
  EXPECT_EQ(countOf(after, "presentationTimeOffset=\"" + std::to_string(restart) + "\""), 2u) << after;
  EXPECT_NE(after.find("<SegmentTimeline>\n          <S t=\"" + std::to_string(restart + 60000) + "\""),
            std::string::npos)
      << after;
  EXPECT_EQ(xmlProblems(after), "");
  // A start after the window's first segment cannot be its Period's: the segment's own
  // time is kept.
  MpegDashManifest odd(0, videoAndAudio(), kBitrates, 0, 0, false, later);
  // The given start is 1670000032.5 s, but the window begins at 1670000026.5 s.
  odd.setDiscontinuitySequence(1, restart + 120000);
  EXPECT_NE(write(odd).find("<Period start=\"PT1670000026.500S\" id=\"2\">"), std::string::npos);
}

// Players play the suggested delay behind the live edge, which must lie among the listed
// segments: 30 s, or half of a shorter window; of the usual window where the MPD lists more
// (after an outage), so that players that start meanwhile start as near the live edge as ever.
TEST(MpegDashManifestTest, SuggestedDelayLiesWithinTheWindow) {
  struct Case {
    int segments;
    uint64_t ticks;
    uint64_t usual;  // setUsualWindow's ticks (0: not set)
    uint32_t seconds;
  };
  // The delay is half of the listed or the usual window, whichever is shorter, kept between 1 and
  // 30 s. One segment of 1 s gives 1, not 0; 40 segments of 2 s with a usual window of 10 s give
  // 5; and a usual window of 24 s does not lengthen the delay of an 18 s list. Without segments it
  // is 30.
  for (const Case& c : std::vector<Case>{{0, 60000, 0, 30},
                                         {1, 10000, 0, 1},
                                         {6, 10000, 0, 3},
                                         {3, 60000, 0, 9},
                                         {10, 60000, 0, 30},
                                         {20, 60000, 0, 30},
                                         {12, 20000, 100000, 5},
                                         {40, 20000, 100000, 5},
                                         {3, 60000, 240000, 9}}) {
    SCOPED_TRACE(std::to_string(c.segments) + " x " + std::to_string(c.ticks) + ", usual " + std::to_string(c.usual));
    MpegDashManifest mpd(0, videoAndAudio(), kBitrates, 0, 0, false, window(c.segments, c.ticks));
    if (c.usual != 0) mpd.setUsualWindow(c.usual);
    EXPECT_EQ(mpd.getSuggestedPresentationDelay(), c.seconds);
    EXPECT_EQ(countOf(write(mpd), "suggestedPresentationDelay=\"PT" + std::to_string(c.seconds) + "S\""), 1u);
  }
}

// A player keeps its position within the time-shift buffer, [now - depth, now], and moves it
// only once it falls out: the depth is the listed segments' length, so that a player that
// fell behind them is moved back among them instead of waiting for a segment no longer listed.
TEST(MpegDashManifestTest, TimeShiftBufferDepthIsTheListedWindow) {
  struct Case {
    int segments;
    uint64_t ticks;
    const char* depth;
  };
  // The depth is written to the millisecond: 7 * 3333 is 23331 ticks, written as 2.333 s. Unlike
  // the delay it has no cap, as the 120 s row shows.
  for (const Case& c : std::vector<Case>{{1, 10000, "PT1.000S"},
                                         {10, 10000, "PT10.000S"},
                                         {3, 60000, "PT18.000S"},
                                         {7, 3333, "PT2.333S"},
                                         {20, 60000, "PT120.000S"}}) {
    SCOPED_TRACE(std::to_string(c.segments) + " x " + std::to_string(c.ticks));
    MpegDashManifest mpd(0, videoAndAudio(), kBitrates, 0, 0, false, window(c.segments, c.ticks));
    EXPECT_EQ(mpd.getTimeShiftBufferDepth(), c.segments * c.ticks);
    EXPECT_EQ(countOf(write(mpd), std::string("timeShiftBufferDepth=\"") + c.depth + "\""), 1u);
    // A window longer than usual (after an outage) lists its depth all the same.
    mpd.setUsualWindow(10000);
    EXPECT_EQ(mpd.getTimeShiftBufferDepth(), c.segments * c.ticks);
    EXPECT_EQ(mpd.getOldestStart(), kStart);
    // The start of the last segment, not its end, so one segment less than the depth.
    EXPECT_EQ(mpd.getNewestStart(), kStart + (c.segments - 1) * c.ticks);
  }
  // Across a restart the depth counts the listed media, not the gap between the sessions.
  MpegDashManifest::Segments segments = window(4, 10000);
  auto late = std::make_shared<SegmentRecord>(1);
  // The four segments before it end at kStart + 40000, so the gap is 2 s and the new init time
  // makes it a restart. Five segments of 1 s still give 50000 ticks, although the window spans
  // 70000 from start to end.
  for (uint16_t track : {1, 2}) late->addFragment(entry(track, kStart + 60000, 10000, 24, 1670000006));
  segments.push_back(late);
  MpegDashManifest restarted(0, videoAndAudio(), kBitrates, 0, 0, false, segments);
  EXPECT_EQ(restarted.getDiscontinuities().size(), 1u);
  EXPECT_EQ(restarted.getTimeShiftBufferDepth(), 50000u);
  EXPECT_EQ(restarted.getOldestStart(), kStart);
  EXPECT_EQ(restarted.getNewestStart(), kStart + 60000);
}

// A live window lists the resource's segment count and at least 10 s where the storage holds
// that much: a player that reloads every 5 s sees every segment at least once.
TEST(MpegDashManifestTest, ALiveWindowListsAtLeastTenSecondsOfSegments) {
  struct Case {
    int records;     // what the storage answered
    uint64_t ticks;  // each
    uint32_t count;  // the resource's segment count
    size_t kept;     // the newest ones
  };
  // The oldest records go until the larger of the count and 10 s is left. With 1 s segments and a
  // count of 4, 10 stay; with 6 s segments 4 stay, already 24 s; with half-second segments all 20
  // are needed. A short answer from the storage is kept whole.
  for (const Case& c : std::vector<Case>{{20, 10000, 4, 10},
                                         {20, 60000, 4, 4},
                                         {20, 10000, 12, 12},
                                         {20, 5000, 4, 20},
                                         {6, 10000, 4, 6},
                                         {3, 10000, 4, 3},
                                         {0, 10000, 4, 0}}) {
    SCOPED_TRACE(std::to_string(c.records) + " x " + std::to_string(c.ticks) + ", count " + std::to_string(c.count));
    MpegDashManifest::Segments segments = window(c.records, c.ticks);
    MpegDashManifest::fitWindow(segments, c.count);
    ASSERT_EQ(segments.size(), c.kept);
    // An empty window has no front() or back() to look at.
    if (c.kept == 0) continue;
    // The oldest record kept, with records - kept of them dropped: for 20 records and 10 kept it
    // starts 10 segments after kStart. Together with the next check this proves that the newest
    // are the ones kept.
    EXPECT_EQ(segments.front()->getTime(1, 0), kStart + (c.records - c.kept) * c.ticks);
    EXPECT_EQ(segments.back()->getTime(1, 0), kStart + (c.records - 1) * c.ticks);
  }
  // Uneven segments: the oldest go while the rest still last 10 s.
  MpegDashManifest::Segments segments;
  uint64_t at = kStart;
  for (uint64_t ticks : {30000, 30000, 30000, 30000, 30000}) {
    auto record = std::make_shared<SegmentRecord>(1);
    record->addFragment(entry(1, at, ticks, 20));
    segments.push_back(record);
    at += ticks;
  }
  // Five segments of 3 s last 15 s. Dropping one leaves 12 s, but dropping a second would leave 9
  // s, so four stay although the count asks for two.
  MpegDashManifest::fitWindow(segments, 2);
  EXPECT_EQ(segments.size(), 4u);
  EXPECT_EQ(MpegDashManifest::listedDuration(segments), 120000u);
  // Enough records are asked for to fill 10 s of half-second segments.
  EXPECT_EQ(MpegDashManifest::recordsToFetch(4), 20u);
  EXPECT_EQ(MpegDashManifest::recordsToFetch(30), 30u);
}

TEST(MpegDashManifestTest, UpdatePeriodFollowsTheShortestLongestSegment) {
  struct Period {
    uint64_t videoTicks;
    uint64_t audioTicks;
    uint32_t seconds;
  };
  // Each track's longest segment is taken, then the shortest of these, cut to whole seconds and
  // kept between 2 and 24. Video of 30 s with audio of 6 s gives 6, as the audio needs the earlier
  // reload; 1.9 s is raised to 2 and 30 s lowered to 24.
  for (const Period& p : std::vector<Period>{{19000, 19000, 2},
                                             {10000, 60000, 2},
                                             {30000, 30000, 3},
                                             {60000, 60000, 6},
                                             {300000, 60000, 6},
                                             {300000, 300000, 24}}) {
    SCOPED_TRACE(std::to_string(p.videoTicks) + "/" + std::to_string(p.audioTicks));
    auto record = std::make_shared<SegmentRecord>(1);
    record->addFragment(entry(1, kStart, p.videoTicks, 20));
    record->addFragment(entry(2, kStart, p.audioTicks, 20));
    MpegDashManifest mpd(0, videoAndAudio(), kBitrates, 0, 0, false, {record});
    EXPECT_EQ(mpd.getMinUpdatePeriod(), p.seconds);
    EXPECT_NE(write(mpd).find("minimumUpdatePeriod=\"PT" + std::to_string(p.seconds) + "S\""), std::string::npos);
  }
}

TEST(MpegDashManifestTest, PublishTimeIsNowWithoutFraction) {
  MpegDashManifest mpd(0, videoAndAudio(), kBitrates, 0, 0, false, window(1));
  // The clock is read before and after the write, since the second may change in between; either
  // value is accepted. Whole seconds times 10000 give ticks.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr)) * 10000;
  std::ostringstream out;
  mpd.write(out);
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr)) * 10000;
  const std::string text = out.str();
  const bool one = text.find("publishTime=\"" + formatUtcTime(before) + "\"") != std::string::npos;
  const bool other = text.find("publishTime=\"" + formatUtcTime(after) + "\"") != std::string::npos;
  EXPECT_TRUE(one || other) << text;
  // Shows that the compared texts end in whole seconds, so a match above also proves that the
  // publish time has no fraction.
  EXPECT_NE(formatUtcTime(before).find(".000Z"), std::string::npos);
}

}  // namespace
}  // namespace edgecast::manifest
