/*
 * Checks what the signal handlers do to the process-wide flags and when an interrupt kills the
 * process. The flags outlive a test, so tests that depend on a start value store it first.
 * Sequences with SIGTERM or SIGINT run in a death-test child, because they would end or mark the
 * test process itself.
 */
#include "common/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

TEST(Signals, HangupRequestsAReloadEveryTime) {
  ASSERT_TRUE(installSignalHandlers());
  reloadRequested = 0;
  ASSERT_EQ(std::raise(SIGHUP), 0);
  EXPECT_EQ(reloadRequested.load(), 1);
  EXPECT_EQ(stopRequested.load(), 0);
  reloadRequested = 0;  // the main loop clears it when it reloads
  ASSERT_EQ(std::raise(SIGHUP), 0);
  EXPECT_EQ(reloadRequested.load(), 1);
}

TEST(Signals, OtherSignalsChangeNothing) {
  reloadRequested = 0;
  stopRequested = 0;
  handleSignal(SIGUSR1);
  EXPECT_EQ(reloadRequested.load(), 0);
  EXPECT_EQ(stopRequested.load(), 0);
}

TEST(SignalsDeathTest, TerminateThenInterruptEndsTheProcess) {
  // The threadsafe style runs the test binary again for the child, so flags set by earlier tests
  // don't carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        installSignalHandlers();
        std::raise(SIGTERM);
        if (stopRequested.load() != 1 || stopSignal.load() != SIGTERM || reloadRequested.load() != 0) _exit(3);
        std::raise(SIGINT);  // the default action now
        _exit(4);
      },
      testing::KilledBySignal(SIGINT), "");
}

TEST(SignalsDeathTest, SecondTerminateOnlySetsTheFlagAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        installSignalHandlers();
        std::raise(SIGTERM);
        std::raise(SIGTERM);
        _exit(stopRequested.load() == 1 ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SignalsDeathTest, InterruptStopsOnceThenKills) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        installSignalHandlers();
        std::raise(SIGINT);
        if (stopRequested.load() != 1 || stopSignal.load() != SIGINT) _exit(3);
        std::raise(SIGINT);
        _exit(4);
      },
      testing::KilledBySignal(SIGINT), "");
}

}  // namespace
