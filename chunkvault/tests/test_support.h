#pragma once
// Helpers shared by chunkvault's tests: a temporary directory, a capture of the main log and
// a statistics registry that only keeps its collectors.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/statistics/statistics_api.h"
#include "tests/support/fake_statistics.h"
#include "tests/support/temp_dir.h"
#include "tests/support/log_capture.h"

namespace chunkvault::testsupport {

using ::testsupport::TempDir;

using ::testsupport::LogCapture;

using ::testsupport::FakeStatistics;

// A listing of every path below root with file sizes, to compare a tree before and after.
inline std::string snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> items;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    auto rel = std::filesystem::relative(e.path(), root).string();
    items[rel] = e.is_directory() ? "dir" : std::to_string(e.file_size());
  }
  std::string out;
  for (auto& [k, v] : items) out += k + " " + v + "\n";
  return out;
}

}  // namespace chunkvault::testsupport
