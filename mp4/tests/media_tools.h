#pragma once
// Test helper: files, a temporary directory and outside tools (ffmpeg, ffprobe,
// openssl) run from an argument vector with their standard output captured.
//
//   mp4::test::TempDir tmp;
//   writeFile(tmp.path / "a.mp4", bytes);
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

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vexa-mp4-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

// Runs a program with its arguments (no shell); standard output is returned (with
// standard error when `withStderr`, else that goes to the test's own). `status` gets
// the exit status (-1 when the program could not be run).
inline std::string runTool(const std::vector<std::string>& args, int* status = nullptr, bool withStderr = false) {
  std::string out;
  int fds[2];
  if (args.empty() || ::pipe(fds) != 0) {
    if (status) *status = -1;
    return out;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    if (withStderr) ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int wstatus = 0;
  if (pid < 0 || ::waitpid(pid, &wstatus, 0) < 0) {
    if (status) *status = -1;
    return out;
  }
  if (status) *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return out;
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
