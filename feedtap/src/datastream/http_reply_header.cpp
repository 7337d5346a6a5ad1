/*
 * Gathers the pushed bytes into lines: the first line picks between stream, redirect and refusal,
 * and a later one matters only as a redirect's target or as the empty line that ends the block.
 */
#include "feedtap/src/datastream/http_reply_header.h"

namespace feedtap::datastream {

namespace {
constexpr char kLocation[] = "Location: ";
constexpr size_t kLocationLength = sizeof(kLocation) - 1;
}  // namespace

HttpReplyHeader::State HttpReplyHeader::push(char byte) {
  // The byte at the limit still passes: with maxBytes_ 65536, byte 65537 gives TooLong.
  if (++bytes_ > maxBytes_) return State::TooLong;
  if (byte == '\r') return State::NeedMore;
  if (byte != '\n') {
    line_.push_back(byte);
    return State::NeedMore;
  }
  if (line_.empty()) return State::Accepted;
  if (!statusSeen_) {
    statusSeen_ = true;
    if (line_.find("200") != std::string::npos) {
      // accepted
    } else if (line_.find("301") != std::string::npos || line_.find("302") != std::string::npos) {
      redirect_ = true;
    } else {
      return State::Refused;
    }
  } else if (redirect_ && line_.compare(0, kLocationLength, kLocation) == 0) {
    location_ = line_.substr(kLocationLength);
    return State::Redirected;
  }
  line_.clear();
  return State::NeedMore;
}

}  // namespace feedtap::datastream
