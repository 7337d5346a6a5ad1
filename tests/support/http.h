#pragma once
// One HTTP exchange with curl (an argument vector, no shell) on a loopback port.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace testsupport
