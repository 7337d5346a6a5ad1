#pragma once
// One HTTP exchange with curl (an argument vector, no shell) on a loopback port.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// One HTTP answer as curl saw it: status (-1 when curl failed), body and header block.
struct HttpAnswer {
  int status = -1;
  std::string body;
  std::string headers;
  std::string bodyFile;  // where curl wrote the body
};

// One request to 127.0.0.1:port; the body is sent with --data-binary. The files of the
// exchange go to `dir`.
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
  auto [code, status] = runLogged(argv, dir.file("curl" + id), std::chrono::seconds(20));
  HttpAnswer a;
  a.status = code == 0 ? std::atoi(status.c_str()) : -1;
  a.body = readFile(bodyFile);
  a.headers = readFile(headerFile);
  a.bodyFile = bodyFile;
  return a;
}

// Sends `request` on a new loopback connection and waits at most `limit` (from the connect)
// for the status line of its answer: the status code, or -1 when the connection could not
// be made, was closed, or nothing came in time.
inline int rawStatus(int port, const std::string& request, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const int fd = connectTo(port);
  if (fd < 0) return -1;
  int status = -1;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got;
    while (got.find("\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    if (got.rfind("HTTP/1.1 ", 0) == 0 && got.size() >= 12) status = std::atoi(got.substr(9, 3).c_str());
  }
  ::close(fd);
  return status;
}

}  // namespace testsupport
