#pragma once
// Waiting for a condition with a bound: a test that would otherwise hang fails instead.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// Polls `done` until it holds or `limit` passes; the last answer of `done`.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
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

}  // namespace testsupport
