#include "edgecast/src/server/access_log.h"

#include <sys/time.h>

#include <sstream>

#include "common/logger.h"

namespace edgecast::server {

namespace {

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

}  // namespace

std::string escapeLogField(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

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
    offsets.clear();
    for (const auto& mark : marks) offsets.push_back(wholeMillisecondsAsSeconds(mark - start));
  }
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  endSeconds = sinceEpoch / 1000000000;
  endMilliseconds = (sinceEpoch % 1000000000) / 1000000;

  std::ostringstream offsetsText;
  for (float offset : offsets) offsetsText << '/' << static_cast<double>(offset);
  std::string joined = offsetsText.str();
  if (!joined.empty()) joined.erase(0, 1);

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(endSeconds);
  tv.tv_usec = static_cast<suseconds_t>(endMilliseconds * 1000);

  std::ostringstream line;
  line << escapeLogField(client) << " - " << cacheText(cacheState) << " [" << formatLogTime(tv) << "] \""
       << escapeLogField(method) << ' ' << escapeLogField(target) << "\" " << status << ' ' << bytes << " \""
       << escapeLogField(userAgent) << "\" \"" << escapeLogField(session) << "\" \""
       << static_cast<double>(totalSeconds) << "\" \"" << joined << "\"\n";
  return line.str();
}

AccessLogContextPtr createAccessLogContext(const web::ResponsePtr& response, const web::Request& request) {
  auto context = std::make_shared<AccessLogContext>();
  context->method = request.method();
  const std::string realIp = request.headers().get("X-Real-IP");
  context->client = realIp.empty() ? request.peer().address : realIp;
  context->target = request.query().empty() ? request.path() : request.path() + "?" + request.query();
  context->userAgent = request.headers().get("User-Agent");
  context->session = request.headers().get("X-Playback-Session-Id");
  context->markTime();
  response->setReleaseHook([context](AccessLogContext::Clock::time_point start, AccessLogContext::Clock::time_point end) {
    Logger::getAccessLogger()->writeRaw(context->makeLine(start, end));
  });
  return context;
}

}  // namespace edgecast::server
