#include "edgecast/src/muxer/webvtt.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

namespace edgecast::muxer {
namespace {

constexpr std::string_view kMarker = "#SUBTITLES|";
constexpr uint64_t kPesTimestampMask = (uint64_t{1} << 33) - 1;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A signed decimal number: leading white space and a sign accepted, reading stops at the
// first non-digit, no digits read as 0. Empty when the value does not fit 64 bits.
std::optional<int64_t> readNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

std::string header(int64_t start, VttTimeline timeline) {
  // 90 kHz ticks of the first cue: on the MPEG-TS clock a PES timestamp (33 bits); on the
  // fMP4 media's timeline the decode time itself, which counts from 1970 and does not wrap.
  uint64_t mpegTs = static_cast<uint64_t>(start) * 9;
  if (timeline == VttTimeline::MpegTs) mpegTs &= kPesTimestampMask;
  return "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:" + std::to_string(mpegTs) + ",LOCAL:00:00:00.000\n\n";
}

// A time in 1/10000 s as hh:mm:ss.mmm; the hours run on past 23.
std::string cueTime(uint64_t time) {
  const uint64_t ms = time / 10;
  char text[48];
  std::snprintf(text, sizeof text, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64, ms / 3600000,
                ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return text;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when there is none.
size_t utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && byte(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// One line of cue text: valid UTF-8, no "-->".
void appendCueLine(std::string& out, std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    if (line.compare(i, 3, "-->") == 0) {
      out += "--&gt;";
      i += 3;
      continue;
    }
    const size_t length = utf8SequenceLength(line.substr(i));
    if (length == 0) {
      out += kReplacementCharacter;
      ++i;
    } else {
      out.append(line.data() + i, length);
      i += length;
    }
  }
}

// The text of a cue with its lines (ended by CR, LF or CR LF) joined by LF, empty lines
// left out: an empty line would end the cue, and what follows it would be read as
// something else.
void appendCueText(std::string& out, std::string_view text) {
  bool firstLine = true;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) {
      if (!firstLine) out += '\n';
      appendCueLine(out, text.substr(i, end - i));
      firstLine = false;
    }
    i = end;
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
}

}  // namespace

WebVttResult subtitlesToWebVtt(std::string_view stored, VttTimeline timeline) {
  std::string s;
  s.reserve(stored.size());
  for (char c : stored)
    if (c != '\0') s.push_back(c);

  WebVttResult result;
  if (s.empty()) {
    result.document = header(0, timeline);
    return result;
  }
  std::string& out = result.document;
  const auto fail = [&](std::string why) {
    result.error = std::move(why);
    return result;
  };
  if (s.compare(0, kMarker.size(), kMarker) != 0) return fail("No subtitle packet");

  bool first = true;
  int64_t base = 0;
  size_t pos = kMarker.size();
  for (;;) {
    const size_t bar = pos < s.size() ? s.find('|', pos) : std::string::npos;
    if (bar == std::string::npos) return fail("Incorrect subtitle syntax");
    if (bar - pos != 14 && bar - pos != 15) return fail("Incorrect subtitle timestamp");
    // 15 characters always fit 64 bits.
    const int64_t start = *readNumber(std::string_view(s).substr(pos, bar - pos));
    if (start <= 0) return fail("Incorrect subtitle timestamp syntax");
    const std::string startText = std::to_string(start);
    const size_t lineFeed = bar + 1 < s.size() ? s.find('\n', bar + 1) : std::string::npos;
    if (lineFeed == std::string::npos) return fail("No subtitle text in timestamp: " + startText);
    const std::optional<int64_t> duration = readNumber(std::string_view(s).substr(bar + 1, lineFeed - bar - 1));
    if (!duration) return fail("Incorrect subtitle duration in timestamp: " + startText);
    if (*duration == 0) return fail("No subtitle duration in timestamp: " + startText);
    const size_t next = s.find(kMarker, lineFeed + 1);
    const size_t textEnd = next == std::string::npos ? s.size() : next;

    if (first) {
      base = start;
      out += header(start, timeline);
      first = false;
    }
    // Cue times are shown unsigned: an entry before the first one, or one that ends before
    // it starts, has no place in the document.
    const int64_t cueStart = start - base;
    if (cueStart < 0) return fail("Subtitle starts before the first one in timestamp: " + startText);
    if (*duration < 0) return fail("Negative subtitle duration in timestamp: " + startText);
    if (*duration > std::numeric_limits<int64_t>::max() - cueStart)
      return fail("Incorrect subtitle duration in timestamp: " + startText);
    const int64_t cueEnd = cueStart + *duration;

    out += cueTime(static_cast<uint64_t>(cueStart));
    out += " --> ";
    out += cueTime(static_cast<uint64_t>(cueEnd));
    out += '\n';
    appendCueText(out, std::string_view(s).substr(lineFeed + 1, textEnd - lineFeed - 1));
    out += "\n\n";

    if (next == std::string::npos) break;
    pos = next + kMarker.size();
    if (pos >= s.size()) break;
  }
  return result;
}

}  // namespace edgecast::muxer
