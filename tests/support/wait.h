#pragma once
// Waiting for a condition with a bound: a test that would otherwise hang fails instead.
//
// In a sanitizer build (`make test SANITIZE=thread|address`) the instrumented programs run
// several times slower: the bounds of these waits, of a Process's wait and of runTool are
// stretched by kTimeScale there, and a normal build keeps them as written. A test that
// measures a time itself stretches its bound with scaled().

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

namespace testsupport {

#ifdef VEXA_SANITIZER_BUILD
inline constexpr bool kSanitizerBuild = true;
inline constexpr int kTimeScale = 3;
#else
inline constexpr bool kSanitizerBuild = false;
inline constexpr int kTimeScale = 1;
#endif

// A bound of a test, stretched in a sanitizer build.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> bound) {
  return bound * kTimeScale;
}

// Polls `done` until it holds or `limit` passes; the last answer of `done`.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// How many times `what` occurs in `text` (occurrences may overlap).
inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Whether the thread `tid` (gettid() on that thread) of this process is asleep: blocked in
// a wait, as a thread is once it waits on a condition. A barrier for "the consumer waits".
inline bool threadAsleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');  // the name in parentheses may hold spaces
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Runs `work` (a wait that only the code under test can end: a join, a blocking call) on a
// thread of its own and returns once it has returned. When it is still running after
// `limit`, the test would hang: the program says what did not finish and aborts instead (it
// cannot go on, the work still uses the test's objects); children it started end with it
// (children.h), and the runner reports the test as failed.
//   finishWithin(5s, "the pop woken by a push", [&] { consumer.join(); });
inline void finishWithin(std::chrono::milliseconds limit, const std::string& what, const std::function<void()>& work) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread runner([&] {
    work();
    done.set_value();
  });
  if (finished.wait_for(scaled(limit)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not finish within %lld ms; ending the test program\n", what.c_str(),
                 static_cast<long long>(scaled(limit).count()));
    std::fflush(stderr);
    std::abort();
  }
  runner.join();
}

}  // namespace testsupport
