/*
 * Checks that a started thread runs under its name, that destroying its handle stops and joins it,
 * and that waitForStop tells a stop from an elapsed period. Waits of an hour run inside
 * finishWithin with a 30 s limit, and their results are asserted after it.
 */
#include "common/concurrency/named_thread.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <future>
#include <string>

#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

std::string currentName() {
  // PR_GET_NAME fills up to 16 bytes, the closing null included.
  char buffer[16] = {};
  ::prctl(PR_GET_NAME, buffer, 0, 0, 0);
  return buffer;
}

TEST(NamedThread, RunsUnderItsNameAndStopsThroughItsToken) {
  std::promise<std::string> name;
  std::atomic<bool> sawStop{false};
  std::string seenName;
  testsupport::finishWithin(30s, "a named thread stopped through its token", [&] {
    auto thread = concurrency::startNamedThread("cleaner", [&](std::stop_token stop) {
      name.set_value(currentName());
      sawStop = concurrency::waitForStop(stop, std::chrono::hours(1));
    });
    auto seen = name.get_future();
    // A bounded wait leaves seenName empty, instead of blocking, if no name arrives.
    if (seen.wait_for(10s) == std::future_status::ready) seenName = seen.get();
  });  // the jthread asks for the stop and joins; an hour-long wait must not hold it up
  EXPECT_EQ(seenName, "cleaner");
  EXPECT_TRUE(sawStop.load());
}

TEST(NamedThread, LongNamesAreCutToWhatTheSystemKeeps) {
  std::string seen;
  // Joining the temporary makes the write to seen complete before it is read.
  concurrency::startNamedThread("a_very_long_thread_name", [&](std::stop_token) { seen = currentName(); }).join();
  EXPECT_EQ(seen, "a_very_long_thr");
}

TEST(NamedThread, WaitForStopReturnsFalseWhenThePeriodEnds) {
  std::stop_source source;
  EXPECT_FALSE(concurrency::waitForStop(source.get_token(), 1ms));
  source.request_stop();
  bool stopped = false;
  testsupport::finishWithin(30s, "a wait for a stop already asked for",
                            [&] { stopped = concurrency::waitForStop(source.get_token(), std::chrono::hours(1)); });
  EXPECT_TRUE(stopped);
}

}  // namespace
