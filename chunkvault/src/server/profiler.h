#pragma once
// The profiler log of the storage server's HTTP API: one line per answered request, who
// asked for what and how long it took, with the checkpoints its handler marked:
//
//   192.0.2.7 -  [2026-12-14T15:12:00.007+0000] "POST /time "0.001/0.002/0.003"
//
// (the quote opened before the method is closed only after the path: the format the log
// readers expect). The line is written when the response is released, and only while the
// profiler switch is on.

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/request.h"
#include "web/response.h"

namespace chunkvault::server {

// The process-wide profiler switch ("profiler" of the configuration).
std::atomic<bool>& profilerEnabled();

class ProfileLogContext {
 public:
  using Clock = std::chrono::system_clock;

  ProfileLogContext(std::string method, std::string client, std::string path)
      : method(std::move(method)), client(std::move(client)), path(std::move(path)) {}

  // Marks now.
  void addCheckpoint();
  // The line for a request that started at `start` and ended at `end`, without the
  // final line end; also fills the computed fields.
  std::string makeLine(Clock::time_point start, Clock::time_point end);
  // What the release hook does: makes the line and writes it when the switch is on.
  void finish(Clock::time_point start, Clock::time_point end);

  const std::string method;
  const std::string client;
  const std::string path;

 private:
  std::mutex mutex;
  std::vector<Clock::time_point> checkpoints;
  std::vector<double> checkpointSeconds;
  double totalSeconds = 0;
  std::time_t endSeconds = 0;
  int64_t endMilliseconds = 0;
};

using ProfileLogContextPtr = std::shared_ptr<ProfileLogContext>;

// The client text of a request: a non-empty "X-Real-IP" header, else the peer address
// (an IPv4 peer, also one seen through the dual-stack socket, in dotted form).
std::string profilerClient(const web::Request& request);

// Makes the record of a request and installs the line writer as the response's release
// hook. Handlers call it first.
ProfileLogContextPtr createProfilerContext(const web::ResponsePtr& response, const web::RequestPtr& request);

}  // namespace chunkvault::server
