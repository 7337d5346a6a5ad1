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

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"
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

using ::testsupport::LogCapture;

// xmllint's complaints about a document, empty when it is well-formed (a missing xmllint is
// a complaint too: make deps installs it).
inline std::string xmlProblems(const std::string& document) {
  if (!::testsupport::haveTool("xmllint")) return "xmllint is not on PATH (make deps installs it)";
  TempDir dir;
  const std::string path = dir.write("document.xml", document);
  auto result = ::testsupport::runTool({"xmllint", "--noout", path}, {std::chrono::seconds(20), true});
  return result.ok() ? "" : "xmllint failed: " + result.out;
}

}  // namespace edgecast::testsupport
