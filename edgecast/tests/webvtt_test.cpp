// Stored subtitle text to WebVTT: the exact document, the refusals with what was written
// before them, and documents that ffprobe reads cue for cue even when the stored text is
// hostile.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edgecast/src/muxer/webvtt.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace edgecast::muxer {
namespace {

using namespace std::string_literals;

// Start and duration are strings, not numbers, so a case can pass wrong lengths, signs, blanks or
// letters. Nothing follows the text: when entries are joined, the next marker stands directly
// behind it and is what ends it.
std::string entry(const std::string& start, const std::string& duration, const std::string& text) {
  return "#SUBTITLES|" + start + "|" + duration + "\n" + text;
}

// Times count in 1/10000 s: the second entry starts 30000 units, or 3 s, after the first and lasts
// 15000, or 1.5 s. Cue times are relative to the first entry's start, hence 00:00:03.000 to
// 00:00:04.500 below.
const std::string kTwoEntries = entry("16000000000000", "20000", "Hello") + entry("16000000030000", "15000", "World");
// The map carries the absolute start in 90 kHz ticks: 16000000000000 x 9 = 144000000000000, which
// modulo 2^33 leaves 6926434304.
const std::string kTwoEntriesVtt =
    "WEBVTT\n"
    "X-TIMESTAMP-MAP=MPEGTS:6926434304,LOCAL:00:00:00.000\n"
    "\n"
    "00:00:00.000 --> 00:00:02.000\n"
    "Hello\n"
    "\n"
    "00:00:03.000 --> 00:00:04.500\n"
    "World\n"
    "\n";

TEST(WebVtt, TwoEntriesGiveTheHeaderAndTwoCuesExactly) {
  const WebVttResult r = subtitlesToWebVtt(kTwoEntries);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.document, kTwoEntriesVtt);
}

// The fMP4 media's decode times are the storage times (seconds since 1970) in the track's
// time scale: the map names them whole, in 90 kHz ticks, where the MPEG-TS clock wraps.
TEST(WebVtt, TheFmp4TimelineMapsToTheWholeDecodeTime) {
  const WebVttResult r = subtitlesToWebVtt(kTwoEntries, VttTimeline::Fmp4);
  EXPECT_EQ(r.error, "");
  std::string expected = kTwoEntriesVtt;
  // 10 is the number of digits replaced, so only the map's value changes; the cue times stay the
  // same on both timelines.
  expected.replace(expected.find("6926434304"), 10, "144000000000000");  // 16000000000000 x 9
  EXPECT_EQ(r.document, expected);
  // Naming MpegTs gives the same document as the call without a timeline in the test above.
  EXPECT_EQ(subtitlesToWebVtt(kTwoEntries, VttTimeline::MpegTs).document, kTwoEntriesVtt);
}

TEST(WebVtt, NulBytesAnywhereAreDroppedFirst) {
  std::string spread;
  // The s suffix makes a one-byte string holding the NUL; a plain "\0" + c would be pointer
  // arithmetic.
  for (char c : kTwoEntries) spread += "\0"s + c;  // inside the marker and the numbers too
  spread += "\0\0"s;
  EXPECT_EQ(subtitlesToWebVtt(spread).document, kTwoEntriesVtt);

  // Text of nothing but NULs counts as empty, which is no error: it gives the header with
  // timestamp 0 and no cue. Text that is not empty but lacks the marker is refused further down.
  const WebVttResult empty = subtitlesToWebVtt("\0\0\0"s);
  EXPECT_EQ(empty.error, "");
  EXPECT_EQ(empty.document, "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n");
  EXPECT_EQ(subtitlesToWebVtt("").document, empty.document);
}

TEST(WebVtt, AcceptedForms) {
  // Shared by all cases, as each first start reads as 16000000 however it is padded: x 9 =
  // 144000000, still below 2^33 and so not wrapped.
  const std::string header = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:144000000,LOCAL:00:00:00.000\n\n";
  struct Case {
    const char* name;
    std::string stored;
    std::string cues;
  };
  // Blanks and the sign count towards the 14 or 15 characters of a start. A duration of 25 is 2.5
  // ms and is cut to 2, not rounded. For the longest hours, 500016000000 - 16000000 is 50000000 s,
  // or 13888:53:20; its 5 x 10^10 milliseconds would not fit 32 bits. An empty text still gives a
  // cue, with an empty line in place of the text.
  const std::vector<Case> cases = {
      {"15-character start", entry("000000016000000", "10000", "a"), "00:00:00.000 --> 00:00:01.000\na\n\n"},
      {"blanks and a sign before the numbers", entry("  +0016000000 ", " +25", "a"),
       "00:00:00.000 --> 00:00:00.002\na\n\n"},
      {"tenths of a millisecond dropped", entry("00000016000000", "19999", "a"),
       "00:00:00.000 --> 00:00:01.999\na\n\n"},
      {"empty text", entry("00000016000000", "10000", ""), "00:00:00.000 --> 00:00:01.000\n\n\n"},
      {"empty text before a marker", entry("00000016000000", "10000", "") + entry("00000016010000", "10000", "b"),
       "00:00:00.000 --> 00:00:01.000\n\n\n00:00:01.000 --> 00:00:02.000\nb\n\n"},
      {"bare marker at the end", entry("00000016000000", "10000", "a") + "#SUBTITLES|",
       "00:00:00.000 --> 00:00:01.000\na\n\n"},
      {"hours past 23", entry("00000016000000", "10000", "a") + entry("00000916000000", "10000", "b"),
       "00:00:00.000 --> 00:00:01.000\na\n\n25:00:00.000 --> 25:00:01.000\nb\n\n"},
      {"hours past 2^32 milliseconds", entry("00000016000000", "10000", "a") + entry("000500016000000", "10000", "b"),
       "00:00:00.000 --> 00:00:01.000\na\n\n13888:53:20.000 --> 13888:53:21.000\nb\n\n"},
      {"two lines kept", entry("00000016000000", "10000", "one\ntwo"), "00:00:00.000 --> 00:00:01.000\none\ntwo\n\n"},
  };
  for (const Case& c : cases) {
    const WebVttResult r = subtitlesToWebVtt(c.stored);
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.document, header + c.cues) << c.name;
  }
}

TEST(WebVtt, RefusalsKeepWhatWasWrittenBefore) {
  const std::string good = entry("00000016000000", "10000", "a") + entry("00000016010000", "10000", "b");
  // Holds the two good cues alone: a refused third entry must leave no part of itself, such as a
  // timing line, behind them.
  const std::string goodVtt = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:144000000,LOCAL:00:00:00.000\n\n"
                              "00:00:00.000 --> 00:00:01.000\na\n\n00:00:01.000 --> 00:00:02.000\nb\n\n";
  struct Case {
    const char* name;
    std::string third;  // appended behind two good entries
    // Messages that name a timestamp show the start as read, without its leading zeros.
    std::string error;
  };
  // The two wrong lengths give a different message from a start of 14 characters that does not
  // read as a positive number. 9223372036854775807 still fits a signed 64-bit integer, but adding
  // it to the cue's start does not. The last case starts 10000 units, or 1 s, before the first
  // entry, so its relative time would be negative.
  const std::vector<Case> cases = {
      {"no bar", "#SUBTITLES|00000016020000", "Incorrect subtitle syntax"},
      {"13-character start", entry("0000016020000", "10000", "c"), "Incorrect subtitle timestamp"},
      {"16-character start", entry("0000000016020000", "10000", "c"), "Incorrect subtitle timestamp"},
      {"zero start", entry("00000000000000", "10000", "c"), "Incorrect subtitle timestamp syntax"},
      {"start without digits", entry("abcdefghijklmn", "10000", "c"), "Incorrect subtitle timestamp syntax"},
      {"negative start", entry("-0000016020000", "10000", "c"), "Incorrect subtitle timestamp syntax"},
      {"nothing after the bar", "#SUBTITLES|00000016020000|", "No subtitle text in timestamp: 16020000"},
      {"no line feed", "#SUBTITLES|00000016020000|10000", "No subtitle text in timestamp: 16020000"},
      {"zero duration", entry("00000016020000", "0", "c"), "No subtitle duration in timestamp: 16020000"},
      {"duration without digits", entry("00000016020000", "x", "c"), "No subtitle duration in timestamp: 16020000"},
      {"duration past 64 bits", entry("00000016020000", "99999999999999999999", "c"),
       "Incorrect subtitle duration in timestamp: 16020000"},
      {"duration that overflows the cue end", entry("00000016020000", "9223372036854775807", "c"),
       "Incorrect subtitle duration in timestamp: 16020000"},
      {"negative duration", entry("00000016020000", "-5000", "c"), "Negative subtitle duration in timestamp: 16020000"},
      {"start before the first entry", entry("00000015990000", "10000", "c"),
       "Subtitle starts before the first one in timestamp: 15990000"},
  };
  for (const Case& c : cases) {
    const WebVttResult r = subtitlesToWebVtt(good + c.third);
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.document, goodVtt) << c.name;
  }

  // The marker includes its bar and must be the very first thing in the text.
  for (const std::string& notSubtitles : {"WEBVTT\n"s, "#SUBTITLES"s, "x#SUBTITLES|00000016000000|1\na"s}) {
    const WebVttResult r = subtitlesToWebVtt(notSubtitles);
    EXPECT_EQ(r.error, "No subtitle packet") << notSubtitles;
    // Here not even the header is written, unlike a refusal after good entries.
    EXPECT_EQ(r.document, "") << notSubtitles;
  }
  // Nothing after the first marker: the first entry has no bar.
  EXPECT_EQ(subtitlesToWebVtt("#SUBTITLES|").error, "Incorrect subtitle syntax");
}

TEST(WebVtt, TheLowThirtyThreeBitsOfTheStartMakeTheTimestamp) {
  // 9 x 10^12 ticks of 90 kHz are far above 2^33: the timestamp wraps as a PES timestamp does.
  const uint64_t start = 1000000000000;
  const uint64_t expected = (start * 9) % 8589934592ULL;
  // The two zeros bring the 13 digits to 15 characters, a length that is accepted.
  const WebVttResult r = subtitlesToWebVtt(entry("00" + std::to_string(start), "10000", "a"));
  EXPECT_EQ(r.error, "");
  // Looking for the label and the comma as well makes the whole number match, not part of a longer
  // one.
  EXPECT_NE(r.document.find("MPEGTS:" + std::to_string(expected) + ",LOCAL"), std::string::npos) << r.document;
}

TEST(WebVtt, HostileTextStaysInsideItsCue) {
  // A blank line would end a cue and "-->" would make a timing line, so the first text tries to
  // forge a cue at 9 s. The second has line breaks at its start, bytes that are not UTF-8 and an
  // encoded surrogate; the third has a valid euro sign and a line feed at its end.
  const std::string stored =
      entry("00000016000000", "10000", "a --> b\n\n00:00:09.000 --> 00:00:10.000\nforged") +
      entry("00000016010000", "10000", "\r\n\r\nlate\r\rstart\xff\xc0\xafx\xed\xa0\x80y") +
      entry("00000016020000", "10000", "\xe2\x82\xac ok\n");
  const WebVttResult r = subtitlesToWebVtt(stored);
  ASSERT_EQ(r.error, "");
  // Runs of line breaks shrink to one line feed, those at either end of a text go, and the ">" of
  // an arrow is escaped. Each bad byte becomes its own U+FFFD: three before the x, three for the
  // surrogate.
  EXPECT_EQ(r.document,
            "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:144000000,LOCAL:00:00:00.000\n\n"
            "00:00:00.000 --> 00:00:01.000\na --&gt; b\n00:00:09.000 --&gt; 00:00:10.000\nforged\n\n"
            "00:00:01.000 --> 00:00:02.000\nlate\nstart\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy\n\n"
            "00:00:02.000 --> 00:00:03.000\n\xe2\x82\xac ok\n\n");

  // An outside reader finds exactly the three cues at their times.
  testsupport::TempDir dir;
  const std::string path = dir.write("hostile.vtt", r.document);
  const testsupport::ToolResult probe =
      testsupport::runTool({"ffprobe", "-v", "error", "-f", "webvtt", "-show_entries", "packet=pts_time,duration_time",
                            "-of", "csv=p=0", path});
  ASSERT_TRUE(probe.ok()) << probe.out;
  // One line per cue, start then duration: a forged cue would show as a fourth line.
  EXPECT_EQ(probe.out, "0.000000,1.000000\n1.000000,1.000000\n2.000000,1.000000\n");
}

TEST(WebVtt, FfprobeReadsTheTwoEntryDocument) {
  testsupport::TempDir dir;
  const std::string path = dir.write("two.vtt", subtitlesToWebVtt(kTwoEntries).document);
  const testsupport::ToolResult probe =
      testsupport::runTool({"ffprobe", "-v", "error", "-f", "webvtt", "-show_entries", "packet=pts_time,duration_time",
                            "-of", "csv=p=0", path});
  ASSERT_TRUE(probe.ok()) << probe.out;
  // ffprobe gives durations, not ends: 4.5 - 3 = 1.5 for the second cue.
  EXPECT_EQ(probe.out, "0.000000,2.000000\n3.000000,1.500000\n");
}

}  // namespace
}  // namespace edgecast::muxer
