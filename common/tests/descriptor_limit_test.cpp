/*
 * Checks raiseDescriptorLimit on real process limits and httpConnectionLimit on a table.
 * RLIMIT_NOFILE belongs to the whole process, so the first test changes it in a forked child,
 * whose exit status is 0 or the number of the check that failed.
 */
#include "common/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

// In a child process: lower the soft limit, then raise it again.
int lowerAndRaise() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 64) return 0;  // nothing to show here
  rlimit low = limit;
  // The hard limit stays untouched, since an unprivileged process could not raise it again.
  low.rlim_cur = 64;
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 3;
  const common::DescriptorLimit result = common::raiseDescriptorLimit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  if (!result.raised || result.before != 64) return 4;
  if (result.now != after.rlim_cur || after.rlim_cur <= 64) return 5;
  if (limit.rlim_max != RLIM_INFINITY && after.rlim_cur != limit.rlim_max) return 6;
  // Raising again changes nothing.
  const common::DescriptorLimit again = common::raiseDescriptorLimit();
  if (again.raised || again.before != after.rlim_cur || again.now != after.rlim_cur) return 7;
  return 0;
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _Exit skips exit handlers and stream flushing, so the child neither repeats buffered test
  // output nor runs further tests.
  if (pid == 0) std::_Exit(lowerAndRaise());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DescriptorLimit, HttpConnectionsKeepToHalfTheDescriptors) {
  struct Case {
    std::size_t configured;
    std::uint64_t descriptors;
    std::size_t limit;
  } cases[] = {
      {1000, 1048576, 1000},
      {1000, 1024, 512},
      {0, 1024, 512},  // no limit of its own: still half the descriptors
      {10, 1, 1},
  };
  // Half of 1024 is 512, which is below 1000 and wins. Half of 1 would be 0 in integers, yet one
  // connection is expected.
  for (const auto& c : cases) {
    EXPECT_EQ(common::httpConnectionLimit(c.configured, c.descriptors), c.limit)
        << c.configured << " of " << c.descriptors;
  }
}
