#pragma once
// One of the process-wide logs (main or access) sent to a file of a private temporary
// directory while the object lives, so a test can read what was logged. Needs the common
// module (the test links vexa_common).

#include <cstddef>
#include <string>
#include <vector>

#include "common/logger.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class LogCapture {
 public:
  enum class Which { Main, Access };
  explicit LogCapture(Which which = Which::Main) : which_(which), file_(dir_.file("captured.log")) { set(file_); }
  ~LogCapture() { set(""); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return readFile(file_); }
  // The file the log goes to.
  const std::string& path() const { return file_; }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  // The records whose level letter is one of `levels` ("WE": Warnings and Errors), each
  // with the lines that continue it.
  std::vector<std::string> records(const std::string& levels) const {
    std::vector<std::string> out;
    const std::string t = text();
    bool keep = false;
    for (size_t at = 0; at < t.size();) {
      size_t end = t.find('\n', at);
      if (end == std::string::npos) end = t.size();
      const std::string line = t.substr(at, end - at);
      const bool starts = line.size() >= 4 && line[0] == '[' && line[2] == ']' && line[3] == ' ';
      if (starts) {
        keep = levels.find(line[1]) != std::string::npos;
        if (keep) out.push_back(line);
      } else if (keep && !out.empty()) {
        out.back() += "\n" + line;
      }
      at = end + 1;
    }
    return out;
  }
  // Occurrences of `needle` (overlapping ones too).
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  void set(const std::string& path) const {
    if (which_ == Which::Main) {
      Logger::setMainLogFile(path, 0);
    } else {
      Logger::setAccessLogFile(path, 0);
    }
  }
  Which which_;
  TempDir dir_;
  std::string file_;
};

}  // namespace testsupport
