/*
 * Checks the profiler's log line: its exact text, the client address it names, and the moment it
 * is written. The line is built by a context that gathers checkpoints while a request is served.
 * The last test follows the whole path through a real log file, from creating the context to
 * releasing the response. The time zone and the profiler switch are shared by the process, so the
 * fixture sets and restores them.
 */
#include "chunkvault/src/server/profiler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>

#include "chunkvault/tests/test_support.h"

namespace chunkvault {

namespace {

using Clock = std::chrono::system_clock;

class ProfilerLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (tz != nullptr) oldTz = tz;
    hadTz = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTz) {
      ::setenv("TZ", oldTz.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    server::profilerEnabled().store(false);
  }
  std::string oldTz;
  bool hadTz = false;
};

web::RequestPtr request(const std::string& target, web::Headers headers, const std::string& peer) {
  return std::make_shared<web::Request>("POST", target, std::move(headers), "", web::Peer::fromAddress(peer));
}

TEST_F(ProfilerLine, HoldsClientTimePathCheckpointsAndTotal) {
  // 2020-09-13T12:26:40.007Z
  const Clock::time_point start = Clock::time_point(std::chrono::milliseconds(1600000000000));
  server::ProfileLogContext context("POST", "192.0.2.7", "/time?a=1");
  // The time in brackets is that of the end: 12:26:40.000 plus 7900 microseconds gives .007. Both
  // it and the total are cut to milliseconds, not rounded to .008.
  const std::string line = context.makeLine(start, start + std::chrono::microseconds(7900));
  EXPECT_EQ(line, R"(192.0.2.7 -  [2020-09-13T12:26:40.007+0000] "POST /time?a=1 "0.007")");
}

TEST_F(ProfilerLine, ClientIsTheRealIpHeaderOrTheDottedPeer) {
  struct Case {
    web::Headers headers;
    const char* peer;
    const char* client;
  };
  // An IPv4 address mapped into IPv6 loses its prefix, while a true IPv6 address stays as it is.
  // The header wins over the peer whatever its letter case, but an empty header counts as absent.
  const std::vector<Case> cases = {
      {{}, "::ffff:10.1.2.3", "10.1.2.3"},
      {{}, "10.1.2.3", "10.1.2.3"},
      {{}, "2001:db8::1", "2001:db8::1"},
      {{{"x-real-ip", "192.0.2.7"}}, "::ffff:10.1.2.3", "192.0.2.7"},
      {{{"X-Real-IP", ""}}, "::ffff:10.1.2.3", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(server::profilerClient(*request("/list", c.headers, c.peer)), c.client);
  }
}

TEST_F(ProfilerLine, IsWrittenWhenTheResponseIsReleasedAndOnlyWhenSwitchedOn) {
  testsupport::TempDir dir;
  const std::string path = dir.str() + "/profiler.log";
  Logger::setProfilerLogFile(path, 0);
  // The same request runs once switched off and once on, so the single line expected below also
  // proves that the first round wrote nothing.
  for (bool on : {false, true}) {
    server::profilerEnabled().store(on);
    auto response = web::Response::detached();
    auto context = server::createProfilerContext(response, request("/list?x=2", {}, "::ffff:127.0.0.1"));
    context->addCheckpoint();
    context->addCheckpoint();
    response->write(200, "{}");
    // Both handles must be released before the file is read, since the line is not written by
    // write() itself.
    context.reset();
    response.reset();
  }
  Logger::setProfilerLogFile("", 0);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.rfind("127.0.0.1 -  [", 0), 0u) << text;
  // Two checkpoints, then the total.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] "POST /list\?x=2 "[0-9.]+/[0-9.]+/[0-9.]+"\n$)"))) << text;
}

}  // namespace

}  // namespace chunkvault
