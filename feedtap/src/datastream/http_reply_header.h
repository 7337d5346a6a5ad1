#pragma once
// The header block of an HTTP/1.0 reply, read one byte at a time as it arrives: the status
// line decides between the stream (200), a redirect (301, 302 with an absolute
// "Location: ") and a refusal; an empty line ends the block. Carriage returns are skipped;
// a block longer than its limit is refused. Pure: no sockets, no logging.

#include <cstddef>
#include <string>

namespace feedtap::datastream {

class HttpReplyHeader {
 public:
  enum class State {
    NeedMore,    // the block goes on
    Accepted,    // the block ended; the body that follows is the stream
    Redirected,  // location() is where to go
    Refused,     // a status other than 200, 301 and 302
    TooLong,     // more than the limit of bytes without the end of the block
  };

  explicit HttpReplyHeader(size_t maxBytes) : maxBytes_(maxBytes) {}

  // One byte of the reply; the state after it. Bytes after an end state are not read.
  State push(char byte);
  const std::string& location() const { return location_; }

 private:
  const size_t maxBytes_;
  size_t bytes_ = 0;
  std::string line_;
  bool statusSeen_ = false;
  bool redirect_ = false;
  std::string location_;
};

}  // namespace feedtap::datastream
