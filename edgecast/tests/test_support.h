#pragma once
// Helpers of edgecast's tests: a temporary directory and a capture of the main log.

#include <unistd.h>

#include <filesystem>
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
