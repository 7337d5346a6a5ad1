#pragma once
// Helpers for the web tests: a server running on its own thread, a raw TCP peer that
// sends exact bytes and reads answers, and a program runner for curl/openssl.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "web/server.h"
#include "tests/support/tool.h"
#include "tests/support/wait.h"

namespace webtest {

// The value of a promise that the code under test keeps (a handler, a release hook). When it
// is not kept within `limit`, throws, which fails the test instead of hanging it.
//   auto request = kept(seen.get_future(), "the handler's call");
template <class T>
T kept(std::future<T> future, const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (future.wait_for(::testsupport::scaled(limit)) != std::future_status::ready) {
    throw std::runtime_error(what + " did not come within " +
                             std::to_string(::testsupport::scaled(limit).count()) + " ms");
  }
  return future.get();
}

// Runs a configured server's start() on a thread; stops and joins on destruction.
class RunningServer {
 public:
  explicit RunningServer(web::Server& server) : server_(server) {
    server_.listen();
    thread_ = std::thread([this] { server_.start(); });
  }
  ~RunningServer() { stop(); }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  web::Server& server_;
  std::thread thread_;
};

struct Answer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // every byte of this answer
  std::string header(const std::string& name) const {
    for (auto& [n, v] : headers) {
      if (web::iequals(n, name)) return v;
    }
    return {};
  }
  bool has(const std::string& name) const {
    for (auto& [n, v] : headers) {
      if (web::iequals(n, name)) return true;
    }
    return false;
  }
};

// A blocking TCP peer with a receive time-out, for exact request bytes.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port, const char* address = "127.0.0.1", int timeoutMs = 5000)
      : timeoutMs_(timeoutMs) {
    bool v6 = std::strchr(address, ':') != nullptr;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  // Takes over a connected socket.
  struct Adopt {
    int fd;
  };
  explicit RawPeer(Adopt a, int timeoutMs = 5000) : fd_(a.fd), timeoutMs_(timeoutMs) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads until `n` more bytes are buffered; false on close or time-out.
  bool fill(std::size_t n) {
    while (buf_.size() < n) {
      if (!readSome()) return false;
    }
    return true;
  }

  // True when the server closed the connection (EOF or reset) within the time-out.
  bool closedByServer() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs_) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // Reads one answer; for a HEAD request pass headOnly (no body follows).
  Answer read(bool headOnly = false) {
    Answer a;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!readSome()) throw std::runtime_error("no complete answer head; got: " + buf_);
    }
    std::string head = buf_.substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    a.statusLine = head.substr(0, lineEnd);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    std::size_t length = 0;
    if (a.has("Content-Length")) length = std::stoull(a.header("Content-Length"));
    if (headOnly || a.statusLine.find(" 100 ") != std::string::npos) length = 0;
    if (!fill(end + 4 + length)) throw std::runtime_error("answer body cut short");
    a.raw = buf_.substr(0, end + 4 + length);
    a.body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return a;
  }

  // Bytes received beyond the answers read so far.
  const std::string& pending() const { return buf_; }
  int fd() const { return fd_; }

 private:
  bool readSome() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs_) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  int timeoutMs_;
  std::string buf_;
};

using ProgramResult = ::testsupport::ToolResult;

// Runs a program with an argument vector (no shell) and collects its standard output.
inline ProgramResult runProgram(const std::vector<std::string>& args) { return ::testsupport::runTool(args); }

}  // namespace webtest
