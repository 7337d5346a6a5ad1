#include "common/concurrency/named_thread.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;

std::string currentName() {
  char buffer[16] = {};
  ::prctl(PR_GET_NAME, buffer, 0, 0, 0);
  return buffer;
}

TEST(NamedThread, RunsUnderItsNameAndStopsThroughItsToken) {
  std::promise<std::string> name;
  std::atomic<bool> sawStop{false};
  {
    auto thread = concurrency::startNamedThread("cleaner", [&](std::stop_token stop) {
      name.set_value(currentName());
      sawStop = concurrency::waitForStop(stop, std::chrono::hours(1));
    });
    auto seen = name.get_future();
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seen.get(), "cleaner");
  }  // the jthread asks for the stop and joins; an hour-long wait must not hold it up
  EXPECT_TRUE(sawStop.load());
}

TEST(NamedThread, LongNamesAreCutToWhatTheSystemKeeps) {
  std::string seen;
  concurrency::startNamedThread("a_very_long_thread_name", [&](std::stop_token) { seen = currentName(); }).join();
  EXPECT_EQ(seen, "a_very_long_thr");
}

TEST(NamedThread, WaitForStopReturnsFalseWhenThePeriodEnds) {
  std::stop_source source;
  EXPECT_FALSE(concurrency::waitForStop(source.get_token(), 1ms));
  source.request_stop();
  EXPECT_TRUE(concurrency::waitForStop(source.get_token(), std::chrono::hours(1)));
}

}  // namespace
