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

namespace edgecast::testsupport {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "edgecast-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return root; }
  std::string file(const std::string& name) const { return (root / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

 private:
  std::filesystem::path root;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` until it holds or `limit` passes; the last answer of `done`.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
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
