/*
 * Collects what one request did and turns it into one text line. createAccessLogContext copies the
 * request's fields into a shared context and hangs a hook on the response; handlers then add time
 * marks, the cache state and the answer's status and size. When the response is released, the hook
 * has makeLine format all of it, so whatever is set later is not logged.
 */
#include "edgecast/src/server/access_log.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/logger.h"

namespace edgecast::server {

namespace {

// The cast cuts off parts of a millisecond: 4.9 ms gives 0.004.
float wholeMillisecondsAsSeconds(AccessLogContext::Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<float>(ms) / 1000.0f;
}

const char* cacheText(int32_t state) {
  switch (state) {
    case 2: return "HIT";
    case 1: return "HMISS";
    default: return "MISS";
  }
}

// Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and pass
// for control bytes.
bool needsEscape(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f;
}

// The runs of bytes that go as they are (nearly always the whole text) are appended at once.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t plain = 0;  // the first byte not appended yet
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needsEscape(text[i])) continue;
    out.append(text.data() + plain, i - plain);
    const auto byte = static_cast<unsigned char>(text[i]);
    // A quote (0x22) becomes \x22. A backslash is escaped too, so a literal \x22 sent by a client
    // stays distinguishable.
    const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0f]};
    out.append(escaped, sizeof(escaped));
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

// A time in seconds as a stream prints a double by default (six significant digits). The
// times are whole milliseconds: below 100 s they come out as the exact decimal, written
// here without printf.
void appendNumber(std::string& out, float value) {
  const auto ms = static_cast<int64_t>(std::lround(static_cast<double>(value) * 1000.0));
  // The same float division as in wholeMillisecondsAsSeconds, so its results compare equal here;
  // other values, and those from 100 s up, go to %g, which shows 1234.567 as 1234.57.
  if (ms >= 0 && ms < 100000 && static_cast<float>(ms) / 1000.0f == value) {
    out += std::to_string(ms / 1000);
    int64_t fraction = ms % 1000;
    if (fraction == 0) return;
    char digits[4] = {'.', static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                      static_cast<char>('0' + fraction % 10)};
    // Trailing zeros go, 1500 ms giving 1.5 and 42 ms 0.042; the loop ends because the fraction is
    // not zero.
    size_t length = 4;
    while (digits[length - 1] == '0') --length;
    out.append(digits, length);
    return;
  }
  char text[32];
  const int length = std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
  // snprintf returns the length it wanted to write, so it is capped at what the buffer holds.
  if (length > 0) out.append(text, static_cast<size_t>(std::min<int>(length, sizeof(text) - 1)));
}

}  // namespace

std::string escapeLogField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

// The clock is read before addMark takes the lock, so waiting for it does not shift the mark.
void AccessLogContext::markTime() { addMark(Clock::now()); }

void AccessLogContext::addMark(Clock::time_point at) {
  std::lock_guard<std::mutex> lock(marksMutex);
  marks.push_back(at);
}

void AccessLogContext::recordAnswer(const web::Response& response) {
  status = response.status();
  bytes = response.bytesWritten();
}

std::string AccessLogContext::makeLine(Clock::time_point start, Clock::time_point end) {
  totalSeconds = wholeMillisecondsAsSeconds(end - start);
  {
    std::lock_guard<std::mutex> lock(marksMutex);
    // Emptied first, so that a repeated call does not list the marks twice.
    offsets.clear();
    for (const auto& mark : marks) offsets.push_back(wholeMillisecondsAsSeconds(mark - start));
  }
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  endSeconds = sinceEpoch / 1000000000;
  endMilliseconds = (sinceEpoch % 1000000000) / 1000000;

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(endSeconds);
  tv.tv_usec = static_cast<suseconds_t>(endMilliseconds * 1000);

  std::string line;
  // Only an estimate: escaping can make a field four times as long, and the string then grows.
  line.reserve(160 + client.size() + target.size() + userAgent.size() + session.size());
  appendEscaped(line, client);
  line += " - ";
  line += cacheText(cacheState);
  line += " [";
  line += formatLogTime(tv);
  line += "] \"";
  appendEscaped(line, method);
  line += ' ';
  appendEscaped(line, target);
  line += "\" ";
  line += std::to_string(status);
  line += ' ';
  line += std::to_string(bytes);
  line += " \"";
  appendEscaped(line, userAgent);
  line += "\" \"";
  appendEscaped(line, session);
  line += "\" \"";
  appendNumber(line, totalSeconds);
  line += "\" \"";
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (i > 0) line += '/';
    appendNumber(line, offsets[i]);
  }
  line += "\"\n";
  return line;
}

AccessLogContextPtr createAccessLogContext(const web::ResponsePtr& response, const web::Request& request) {
  auto context = std::make_shared<AccessLogContext>();
  context->method = request.method();
  const std::string realIp = request.headers().get("X-Real-IP");
  context->client = realIp.empty() ? request.peer().address : realIp;
  // Without a query the question mark is left out too.
  context->target = request.query().empty() ? request.path() : request.path() + "?" + request.query();
  context->userAgent = request.headers().get("User-Agent");
  context->session = request.headers().get("X-Playback-Session-Id");
  context->markTime();
  // The hook holds the context by value, which keeps it alive until the line is written even if
  // the caller drops its pointer.
  response->setReleaseHook([context](AccessLogContext::Clock::time_point start, AccessLogContext::Clock::time_point end) {
    Logger::getAccessLogger()->writeRaw(context->makeLine(start, end));
  });
  return context;
}

}  // namespace edgecast::server
