#include "feedtap/src/datastream/vexa_media_exception.h"

#include <cstdio>

namespace feedtap::datastream {

VexaMediaException::VexaMediaException(const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatV(format, args);
  va_end(args);
}

void VexaMediaException::formatV(const char* format, va_list args) {
  // vsnprintf cuts the text to the buffer and always terminates it.
  if (std::vsnprintf(message, sizeof(message), format, args) < 0) message[0] = '\0';
}

}  // namespace feedtap::datastream
