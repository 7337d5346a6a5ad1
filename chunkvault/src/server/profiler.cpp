/*
 * Builds one timing line per request and writes it once the response is released.
 * createProfilerContext copies method, client and path out of the request at the start and ties
 * the context to the response through the release hook. Checkpoints collect in the context in
 * between, guarded by its mutex. At release the hook hands the start and end times to finish,
 * which has makeLine format them.
 */
#include "chunkvault/src/server/profiler.h"

#include <iomanip>
#include <sstream>

#include "common/logger.h"

namespace chunkvault::server {

namespace {

// Integer division drops the fraction of a millisecond first: 1,999,999 ns becomes 1 ms, then
// 0.001.
double wholeMillisecondsAsSeconds(std::chrono::system_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1000000;
  return static_cast<double>(ms) / 1000.0;
}

}  // namespace

std::atomic<bool>& profilerEnabled() {
  static std::atomic<bool> enabled{false};
  return enabled;
}

void ProfileLogContext::addCheckpoint() {
  std::lock_guard<std::mutex> lock(mutex);
  checkpoints.push_back(Clock::now());
}

std::string ProfileLogContext::makeLine(Clock::time_point start, Clock::time_point end) {
  std::lock_guard<std::mutex> lock(mutex);
  totalSeconds = wholeMillisecondsAsSeconds(end - start);
  checkpointSeconds.clear();
  // Each checkpoint is measured from the start, not from the one before.
  for (const auto& c : checkpoints) checkpointSeconds.push_back(wholeMillisecondsAsSeconds(c - start));
  const int64_t endNs = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  endSeconds = static_cast<std::time_t>(endNs / 1000000000);
  endMilliseconds = (endNs % 1000000000) / 1000000;

  std::ostringstream timing;
  for (double s : checkpointSeconds) timing << s << "/";
  timing << totalSeconds;

  std::tm local{};
  ::localtime_r(&endSeconds, &local);
  char date[64];
  std::strftime(date, sizeof(date), "%FT%T", &local);
  char zone[16];
  std::strftime(zone, sizeof(zone), "%z", &local);

  std::ostringstream line;
  // setw holds for the next output only and pads the milliseconds, so 7 prints as 007.
  line << client << " - " << " [" << date << "." << std::setw(3) << std::setfill('0') << endMilliseconds
       << zone << "]" << " \"" << method << " " << path << " \"" << timing.str() << "\"";
  return line.str();
}

void ProfileLogContext::finish(Clock::time_point start, Clock::time_point end) {
  std::string line = makeLine(start, end);
  // Read at release, so a request already running follows a switch changed meanwhile.
  if (!profilerEnabled().load()) return;
  line += "\n";
  Logger::getProfilerLogger()->writeRaw(line);
}

std::string profilerClient(const web::Request& request) {
  const std::string* realIp = request.header("X-Real-IP");
  if (realIp != nullptr && !realIp->empty()) return *realIp;
  return request.peer().address;
}

ProfileLogContextPtr createProfilerContext(const web::ResponsePtr& response, const web::RequestPtr& request) {
  std::string path = request->path();
  if (!request->query().empty()) path += "?" + request->query();
  auto context = std::make_shared<ProfileLogContext>(request->method(), profilerClient(*request), std::move(path));
  // The captured pointer keeps the context alive after the handler drops its own.
  response->setReleaseHook([context](ProfileLogContext::Clock::time_point start,
                                     ProfileLogContext::Clock::time_point end) { context->finish(start, end); });
  return context;
}

}  // namespace chunkvault::server
