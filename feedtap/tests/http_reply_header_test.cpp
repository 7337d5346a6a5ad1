// The reply header reader of the HTTP input, byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "feedtap/src/datastream/http_reply_header.h"

namespace feedtap::datastream {
namespace {

using State = HttpReplyHeader::State;

// Feeds scripted replies to the header reader one byte at a time and checks the state it ends in,
// the number of bytes it took and the redirect target it found. The tests go through readAll,
// which packs those three results into a Read, so a table row can state the exact byte at which
// the decision must fall.
struct Read {
  State state = State::NeedMore;
  size_t used = 0;  // bytes pushed up to the end state
  std::string location;
};

// Stops at the first state other than NeedMore, so used includes the byte that decided. A reply
// that runs out first leaves NeedMore and used equal to its length.
Read readAll(const std::string& reply, size_t limit = 65536) {
  HttpReplyHeader header(limit);
  Read r;
  for (char byte : reply) {
    ++r.used;
    r.state = header.push(byte);
    if (r.state != State::NeedMore) break;
  }
  r.location = header.location();
  return r;
}

TEST(HttpReplyHeader, StatusLineDecidesAndAnEmptyLineEndsTheBlock) {
  const struct {
    const char* name;
    std::string reply;
    State state;
    // Shows how early the decision falls: the absolute 302 row is 54 bytes long but ends at 52, on
    // the line feed of its Location line.
    size_t used;
    std::string location;
  } cases[] = {
      {"200 with headers", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nBODY", State::Accepted, 30, ""},
      {"bare line feeds", "HTTP/1.1 200 OK\nA: b\n\nBODY", State::Accepted, 22, ""},
      {"302 with an absolute location", "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:9/x\r\n\r\n",
       State::Redirected, 52, "http://127.0.0.1:9/x"},
      {"301", "HTTP/1.0 301 Moved\r\nLocation: http://h/\r\n", State::Redirected, 41, "http://h/"},
      {"redirect without a location reads on", "HTTP/1.0 302 Found\r\nX: y\r\n\r\n", State::Accepted, 28, ""},
      {"location on a 200 is not a redirect", "HTTP/1.0 200 OK\r\nLocation: http://h/\r\n\r\n", State::Accepted,
       40, ""},
      {"404", "HTTP/1.0 404 Not Found\r\n\r\n", State::Refused, 24, ""},
      {"an empty block", "\r\n", State::Accepted, 2, ""},
      {"an unfinished block", "HTTP/1.0 200 OK\r\nA: b", State::NeedMore, 21, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = readAll(c.reply);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.used, c.used);
    EXPECT_EQ(r.location, c.location);
  }
}

TEST(HttpReplyHeader, ABlockOverItsLimitIsRefusedAtTheFirstByteTooMany) {
  // 17 + 100 + 4 = 121 bytes: a limit of 121 accepts, while 120 fails on byte 121.
  const std::string reply = "HTTP/1.0 200 OK\r\n" + std::string(100, 'a') + "\r\n\r\n";
  EXPECT_EQ(readAll(reply, reply.size()).state, State::Accepted);
  const Read over = readAll(reply, reply.size() - 1);
  EXPECT_EQ(over.state, State::TooLong);
  EXPECT_EQ(over.used, reply.size());
}

}  // namespace
}  // namespace feedtap::datastream
