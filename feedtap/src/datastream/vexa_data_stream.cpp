/*
 * Checks for an input to put around a system call: checkUsable before it, checkedRead or
 * checkedWrite on its result, judged by the descriptor and the shut flag.
 */
#include "feedtap/src/datastream/vexa_data_stream.h"

#include <cerrno>
#include <cstring>

namespace feedtap::datastream {

void VexaDataStream::checkUsable(const char* operation) {
  if (descriptor.load() < 0) {
    throw VexaDataStreamNotOpenedException("Datastream not opened, called from %s, (%s)",
                                           operation, url.c_str());
  }
  if (shut.load()) {
    throw VexaDataStreamNotOpenedException("Datastream shutown, called from %s, (%s)", operation,
                                           url.c_str());
  }
}

int64_t VexaDataStream::checkedRead(ssize_t n) {
  if (n < 1) {
    // Tested before the error case, because a shutdown during the call can end it with 0 or with
    // an error, and both have to count as an interruption.
    if (shut.load() || descriptor.load() < 0) {
      throw VexaMediaInterruptedException("Read interrupted (%s)", url.c_str());
    }
    if (n < 0) {
      throw VexaDataStreamErrorException("Read error: %s (URL: %s)", std::strerror(errno),
                                         url.c_str());
    }
  }
  // 0 gets through here, so an end of file reaches the caller as a plain result.
  return n;
}

int64_t VexaDataStream::checkedWrite(ssize_t n) {
  if (n < 1) {
    if (shut.load() || descriptor.load() < 0) {
      throw VexaMediaInterruptedException("Write interrupted (%s)", url.c_str());
    }
    if (n < 0) {
      throw VexaDataStreamErrorException("Write error: %s (URL: %s)", std::strerror(errno),
                                         url.c_str());
    }
  }
  return n;
}

}  // namespace feedtap::datastream
