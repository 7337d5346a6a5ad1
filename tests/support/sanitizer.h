#pragma once
// The sanitizer reports of the programs a test starts, in a sanitizer build (`make test
// SANITIZE=thread|address`; the time bounds it stretches are in wait.h). A program a test
// starts (Process) writes its sanitizer reports
// into the build directory, sanitizer-reports/<program>-<test pid>-<n>.<pid>, instead of
// into its log, which often lies in a temporary directory removed with the test. The
// Process that started it fails the test with each report it finds there (reportsOf).

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"

namespace testsupport {

namespace sanitizer_detail {

inline const char* const kOptionVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// `name=value` with `add` appended to the value (colon separated).
inline std::string withOption(const char* name, const std::string& add) {
  const char* now = std::getenv(name);
  std::string value = now != nullptr ? now : "";
  if (!value.empty()) value += ':';
  return std::string(name) + "=" + value + add;
}

}  // namespace sanitizer_detail

// Where the children started by the tests keep their reports.
inline std::filesystem::path sanitizerReportDir() {
  const auto dir = std::filesystem::path(tree::binaryDir()) / "sanitizer-reports";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

// A fresh report prefix for a child running `program` (no report of another child shares it).
inline std::string newSanitizerReportPrefix(const std::string& program) {
  static std::atomic<int> next{0};
  const std::string base = std::filesystem::path(program).filename().string();
  return (sanitizerReportDir() / (base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++next))).string();
}

// The environment of a child: this one's, with the sanitizers told to write their reports
// to files named `prefix`.<pid>. Unchanged in a normal build.
inline std::vector<std::string> childEnvironment(const std::string& prefix, char** environment) {
  std::vector<std::string> env;
  for (char** e = environment; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    if (kSanitizerBuild)
      for (const char* name : sanitizer_detail::kOptionVariables)
        if (entry.rfind(std::string(name) + "=", 0) == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  if (kSanitizerBuild)
    for (const char* name : sanitizer_detail::kOptionVariables)
      env.push_back(sanitizer_detail::withOption(name, "log_path=" + prefix));
  return env;
}

// The reports written under `prefix` (by the child and any program it started), each as
// its file's path and text; nothing in a normal build.
inline std::vector<std::pair<std::string, std::string>> reportsOf(const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> reports;
  if (!kSanitizerBuild || prefix.empty()) return reports;
  const std::filesystem::path p(prefix);
  const std::string stem = p.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(p.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(stem, 0) == 0) reports.emplace_back(entry.path().string(), readFile(entry.path()));
  }
  return reports;
}

}  // namespace testsupport
