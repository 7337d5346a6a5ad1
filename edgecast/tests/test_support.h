#pragma once
// Helpers of edgecast's tests: a temporary directory and a capture of the main log.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/logger.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace edgecast::testsupport {

using ::testsupport::TempDir;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` until it holds or `limit` passes; the last answer of `done`.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return ::testsupport::waitUntil(done, limit);
}

// Sends one of the process-wide logs to a file for the lifetime of the object.
class LogCapture {
 public:
  enum class Which { Main, Access };
  explicit LogCapture(Which which = Which::Main) : which(which), file(dir.file("captured.log")) { set(file); }
  ~LogCapture() { set(""); }
  std::string text() const { return readFile(file); }
  bool contains(const std::string& what) const { return text().find(what) != std::string::npos; }

 private:
  void set(const std::string& path) {
    if (which == Which::Main) {
      Logger::setMainLogFile(path, 0);
    } else {
      Logger::setAccessLogFile(path, 0);
    }
  }
  Which which;
  TempDir dir;
  std::string file;
};

}  // namespace edgecast::testsupport
