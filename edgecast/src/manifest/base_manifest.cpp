#include "edgecast/src/manifest/base_manifest.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace edgecast::manifest {

std::string formatUtcTime(uint64_t time) {
  uint64_t seconds = time / 10000;
  if (seconds > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) return "";
  time_t t = static_cast<time_t>(seconds);
  struct tm calendar {};
  if (::gmtime_r(&t, &calendar) == nullptr) return "";
  char text[26];
  if (std::strftime(text, sizeof(text), "%FT%T", &calendar) == 0) return "";
  char millis[8];
  std::snprintf(millis, sizeof(millis), ".%03uZ", static_cast<unsigned>(time % 10000 / 10));
  return std::string(text) + millis;
}

}  // namespace edgecast::manifest
