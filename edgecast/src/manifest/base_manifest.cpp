/*
 * Renders a stored time as UTC text by letting the calendar functions format its whole seconds and
 * appending the remaining milliseconds.
 */
#include "edgecast/src/manifest/base_manifest.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "transport/resource/time_units.h"

namespace edgecast::manifest {

std::string formatUtcTime(uint64_t time) {
  uint64_t seconds = ::resource::timeToSeconds(time);
  // The cast below would change a count above time_t's maximum, so such a time ends here.
  if (seconds > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) return "";
  time_t t = static_cast<time_t>(seconds);
  struct tm calendar {};
  if (::gmtime_r(&t, &calendar) == nullptr) return "";
  char text[26];
  if (std::strftime(text, sizeof(text), "%FT%T", &calendar) == 0) return "";
  char millis[8];
  std::snprintf(millis, sizeof(millis), ".%03uZ", static_cast<unsigned>(::resource::millisecondsOfSecond(time)));
  return std::string(text) + millis;
}

}  // namespace edgecast::manifest
