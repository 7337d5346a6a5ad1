#pragma once
// Helpers for tests that run the services as processes on loopback: temporary
// directories, free ports, child processes with their output in a file, and an in-test
// receiver of push frames.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "transport/resource/fragment.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parses a JSON answer; a text that does not parse gives a null value.
inline Json::Value parseJson(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vexa-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A TCP port nobody listens on right now (bound to port 0 and released).
// Connects to a loopback port; -1 when nobody listens.
inline int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int freeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool tcpPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Listens on a TCP port of every address for as long as it lives, so that a service
// started on that port finds it taken.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// A port p such that p and p + 1 are both free (an HTTP port and the port after it).
inline int freeTcpPortPair() {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int i = 0; i < 200; ++i) {
    int p = pick(rng);
    if (tcpPortFree(p) && tcpPortFree(p + 1)) return p;
  }
  return 0;
}

inline int freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A child process started from an argument vector (no shell), with standard output and
// error appended to one file.
class Process {
 public:
  Process(std::vector<std::string> argv, std::string logPath) : logPath_(std::move(logPath)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Children get the default signal dispositions and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Process() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return false;
    }
    return r == 0;
  }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  // The exit code (128 + signal when killed by one), or nothing when still running.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    waitUntil([&] { return !running(); }, limit);
    if (!status_) return std::nullopt;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    if (WIFSIGNALED(*status_)) return 128 + WTERMSIG(*status_);
    return -1;
  }
  std::string log() const { return readFile(logPath_); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit, size_t count = 1) {
    return waitUntil([&] { return countOf(log(), text) >= count; }, limit);
  }
  const std::string& logPath() const { return logPath_; }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end; returns its exit code and what it wrote (stdout and stderr).
inline std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::string& logPath,
                                       std::chrono::milliseconds limit = 60s) {
  Process p(argv, logPath);
  auto code = p.wait(limit);
  return {code.value_or(-1), p.log()};
}

// One HTTP answer as curl saw it: status (-1 when curl failed), body and header block.
struct HttpAnswer {
  int status = -1;
  std::string body;
  std::string headers;
  std::string bodyFile;  // where curl wrote the body
};

// One request with curl (an argument vector, no shell) to 127.0.0.1:port; the body is
// sent with --data-binary. The files of the exchange go to `dir`.
inline HttpAnswer curlRequest(const TempDir& dir, int port, const std::string& method, const std::string& path,
                              const std::string& body = "", const std::vector<std::string>& extra = {}) {
  static std::atomic<int> counter{0};
  const std::string id = std::to_string(++counter);
  const std::string bodyFile = dir.file("answer" + id), headerFile = dir.file("headers" + id);
  std::vector<std::string> argv{"curl", "-s", "-X", method, "-o", bodyFile, "-D", headerFile, "-w", "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!body.empty()) {
    writeFile(dir.file("request" + id), body);
    argv.insert(argv.end(), {"--data-binary", "@" + dir.file("request" + id)});
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  auto [code, status] = run(argv, dir.file("curl" + id), 20s);
  HttpAnswer a;
  a.status = code == 0 ? std::atoi(status.c_str()) : -1;
  a.body = readFile(bodyFile);
  a.headers = readFile(headerFile);
  a.bodyFile = bodyFile;
  return a;
}

// One push frame as received, with the number of the connection it came on.
struct ReceivedFrame {
  int connection = 0;
  resource::Fragment fragment;
  std::vector<uint8_t> payload() const {
    return fragment.data ? *fragment.data : std::vector<uint8_t>{};
  }
};

// Listens on a loopback port and cuts the push frames of every connection it accepts
// with the transport frame reader. disconnectAll() closes the current connections;
// later connections are accepted as before.
class PushReceiver {
 public:
  explicit PushReceiver(int port = 0) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listenFd_, 8);
    thread_ = std::thread([this] { loop(); });
  }
  ~PushReceiver() {
    stop_ = true;
    thread_.join();
    for (auto& c : connections_) ::close(c.fd);
    ::close(listenFd_);
  }

  int port() const { return port_; }
  std::vector<ReceivedFrame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t frameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  int connectionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  void disconnectAll() { disconnect_ = true; waitUntil([&] { return !disconnect_; }, 2s); }

 private:
  struct Connection {
    int fd;
    int number;
    resource::FragmentReader reader;
  };

  void loop() {
    std::vector<uint8_t> buf(1 << 16);
    while (!stop_) {
      if (disconnect_) {
        for (auto& c : connections_) ::close(c.fd);
        connections_.clear();
        disconnect_ = false;
      }
      std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
      for (auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          connections_.push_back({fd, ++accepted_, resource::FragmentReader()});
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Connection& c = connections_[i - 1];
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.reader.append(buf.data(), static_cast<size_t>(n));
        while (auto fragment = c.reader.next()) {
          std::lock_guard<std::mutex> lock(mutex_);
          frames_.push_back({c.number, std::move(*fragment)});
        }
      }
      std::erase_if(connections_, [](const Connection& c) { return c.fd < 0; });
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> disconnect_{false};
  std::mutex mutex_;
  std::vector<Connection> connections_;
  std::vector<ReceivedFrame> frames_;
  int accepted_ = 0;
  std::thread thread_;
};

// Where the programs of this build are; empty when not built.
inline std::string programPath(const std::string& name) {
  fs::path p = fs::path(VEXA_BINARY_DIR) / name / name;
  return fs::exists(p) ? p.string() : std::string();
}

inline bool haveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// ffmpeg making `seconds` of a synthetic H.264 + AAC MPEG-TS in real time (-re), written to
// every output of the tee list ("[f=mpegts:pcr_period=40]<target>" each).
inline std::vector<std::string> liveStreamCommand(const std::vector<std::string>& targets,
                                                  int seconds) {
  std::string tee;
  for (const auto& t : targets) {
    if (!tee.empty()) tee += "|";
    tee += "[f=mpegts:pcr_period=40]" + t;
  }
  return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
          "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
          "-t", std::to_string(seconds), "-map", "0:v", "-map", "1:a",
          "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac",
          "-flush_packets", "1", "-f", "tee", tee};
}

}  // namespace e2e
