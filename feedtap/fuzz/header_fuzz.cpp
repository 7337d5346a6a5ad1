// libFuzzer target for the HTTP input's reply header reader: any bytes end in one state,
// never past the limit, and a redirect names the location line of the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "feedtap/src/datastream/http_reply_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using feedtap::datastream::HttpReplyHeader;
  const size_t limit = size > 0 ? 1 + bytes[0] % 128 : 1;
  HttpReplyHeader header(limit);
  size_t used = 0;
  HttpReplyHeader::State state = HttpReplyHeader::State::NeedMore;
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  while (used < size && state == HttpReplyHeader::State::NeedMore) state = header.push(input[used++]);
  if (used > limit && state != HttpReplyHeader::State::TooLong) __builtin_trap();
  if (state == HttpReplyHeader::State::TooLong && used != limit + 1) __builtin_trap();
  // Carriage returns are skipped wherever they are.
  std::string withoutReturns = input.substr(0, used);
  std::erase(withoutReturns, '\r');
  if (state == HttpReplyHeader::State::Redirected &&
      withoutReturns.find("\nLocation: " + header.location() + "\n") == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
