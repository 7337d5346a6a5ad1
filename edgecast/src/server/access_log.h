#pragma once
// The access log of the streaming server: one line per request that reached a handler,
// written at the raw level to the access-log instance when the HTTP layer releases the
// response:
//
//   127.0.0.1 - HIT [2024-05-01T12:00:00.042+0300] "GET /cam1/index.m3u8?uuid=u" 200 731 "curl/7.88" "u" "0.004" "0/0.001/0.004"
//
// client (X-Real-IP, else the peer address taken at accept time), cache state, end time,
// method and target, status and bytes written (status line, headers and body as sent),
// User-Agent, session id, total seconds and the offsets of the time marks from the start.
// Text that comes from the client is escaped (quote, backslash and control bytes as
// \xHH), so no request can forge a line or a field.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/request.h"
#include "web/response.h"

namespace edgecast::server {

class AccessLogContext {
 public:
  using Clock = std::chrono::system_clock;

  AccessLogContext() { marks.reserve(4); }  // a player request makes three marks

  // Appends the current time to the marks.
  void markTime();
  void addMark(Clock::time_point at);
  // Status and size of the answer written into the response.
  void recordAnswer(const web::Response& response);
  // The line (with its final line end) for a response created at `start` and released
  // at `end`; also fills the computed fields.
  std::string makeLine(Clock::time_point start, Clock::time_point end);

  int32_t cacheState = 0;  // 0 MISS, 1 HMISS, 2 HIT
  std::string method;
  std::string client;
  std::string target;
  std::string userAgent;
  std::string session;
  int32_t status = 0;
  uint64_t bytes = 0;

  // Computed by makeLine.
  std::vector<float> offsets;
  float totalSeconds = 0;
  int64_t endSeconds = 0;
  int64_t endMilliseconds = 0;

 private:
  std::mutex marksMutex;
  std::vector<Clock::time_point> marks;
};

using AccessLogContextPtr = std::shared_ptr<AccessLogContext>;

// Adds the last time mark when destroyed.
class ProcessTimeCounter {
 public:
  explicit ProcessTimeCounter(AccessLogContextPtr context) : context(std::move(context)) {}
  ~ProcessTimeCounter() {
    if (context) context->markTime();
  }
  ProcessTimeCounter(const ProcessTimeCounter&) = delete;
  ProcessTimeCounter& operator=(const ProcessTimeCounter&) = delete;

 private:
  AccessLogContextPtr context;
};

// Fills method, client, target, User-Agent and session ("X-Playback-Session-Id") from
// the request, adds the first mark and installs the release hook that writes the line.
AccessLogContextPtr createAccessLogContext(const web::ResponsePtr& response, const web::Request& request);

// Quote, backslash and bytes below 0x20 or equal to 0x7f as \xHH; everything else as is.
std::string escapeLogField(std::string_view text);

}  // namespace edgecast::server
