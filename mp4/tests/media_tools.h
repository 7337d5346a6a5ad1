#pragma once
// Test helper: files, a temporary directory and outside tools (ffmpeg, ffprobe,
// openssl) run from an argument vector with their standard output captured.
//
//   mp4::test::TempDir tmp;
//   writeFile(tmp.path() / "a.mp4", bytes);
//   std::string md5 = runTool({"ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-"});

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace mp4::test {

namespace fs = std::filesystem;

inline std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                               static_cast<std::streamsize>(data.size()));
}

// The init segment of a fixture followed by its fragment `index`.
inline std::vector<uint8_t> fixtureSegment(const std::string& name, int index) {
  const fs::path dir = fs::path(VEXA_FIXTURES_DIR) / name;
  std::vector<uint8_t> data = readFile(dir / "init.mp4");
  const std::vector<uint8_t> seg = readFile(dir / ("seg-" + std::to_string(index) + ".m4s"));
  data.insert(data.end(), seg.begin(), seg.end());
  return data;
}

using ::testsupport::TempDir;

// Runs a program with its arguments (no shell); standard output is returned (with
// standard error when `withStderr`, else that goes to the test's own). `status` gets
// the exit status (-1 when the program could not be run).
inline std::string runTool(const std::vector<std::string>& args, int* status = nullptr, bool withStderr = false) {
  ::testsupport::ToolOptions options;
  options.withStderr = withStderr;
  ::testsupport::ToolResult result = ::testsupport::runTool(args, options);
  if (status) *status = result.exitCode;
  return result.out;
}

// The hash column of `ffmpeg -f framemd5` (one line per decoded frame), with
// `extra` arguments placed before the input.
inline std::vector<std::string> frameHashes(const fs::path& file, std::vector<std::string> extra = {},
                                            const std::string& streams = "") {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-i", file.string()});
  if (!streams.empty()) args.insert(args.end(), {"-map", streams});
  args.insert(args.end(), {"-f", "framemd5", "-"});
  std::istringstream lines(runTool(args));
  std::vector<std::string> hashes;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

}  // namespace mp4::test
