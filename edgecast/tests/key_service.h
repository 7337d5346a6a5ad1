#pragma once
// The cloud key service inside a test: edgecast/tests/data/https_key_service.py on loopback
// with a certificate made for the test by its own certificate authority, which is trusted
// through SSL_CERT_FILE (set for this process, and for children it starts) while the object
// lives. Every POST (and GET) is kept; each is answered with the status and body last set.
//
//   KeyServiceStandIn service;
//   ASSERT_TRUE(service.ready()) << service.failure();
//   service.answer("200 OK", KeyServiceStandIn::keysAnswer({{"AUDIO", {kid, key}}}));
//   endpoints.production = service.endpoint();          // "localhost:<port>"

#include <signal.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/base64.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"
#include "tests/support/wait.h"

namespace edgecast::testsupport {

class KeyServiceStandIn {
 public:
  using Block = std::array<uint8_t, 16>;

  KeyServiceStandIn() {
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() / "work");
    ::testsupport::writeFile(dir.path() / "ext.cnf", "subjectAltName=DNS:localhost\n");
    const std::string d = dir.path().string() + "/";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Key Test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "srv.key", "-out", d + "srv.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
         "-CAcreateserial", "-out", d + "srv.pem", "-days", "2", "-extfile", d + "ext.cnf"},
    };
    for (const auto& step : steps) {
      ::testsupport::ToolOptions options;
      options.withStderr = true;
      auto result = ::testsupport::runTool(step, options);
      if (!result.ok()) {
        failure_ = step[1] + " failed: " + result.out;
        return;
      }
    }
    answer("200 OK", "{}");
    process = std::make_unique<::testsupport::Process>(
        std::vector<std::string>{"python3", std::string(VEXA_SOURCE_DIR) + "/edgecast/tests/data/https_key_service.py",
                                 d + "port", d + "srv.pem", d + "srv.key", d + "work"},
        d + "service.log");
    // Python and its TLS set-up start slowly on a busy machine.
    if (!::testsupport::waitUntil([&] { return fs::exists(dir.path() / "port"); }, std::chrono::seconds(60))) {
      failure_ = "the key service did not start: " + ::testsupport::readFile(d + "service.log");
      return;
    }
    port_ = ::testsupport::readFile(d + "port");
    setenv("SSL_CERT_FILE", (d + "ca.pem").c_str(), 1);
  }
  ~KeyServiceStandIn() {
    if (!port_.empty()) unsetenv("SSL_CERT_FILE");
    if (process && process->running()) {
      process->signal(SIGTERM);
      process->wait(std::chrono::seconds(5));
    }
  }
  KeyServiceStandIn(const KeyServiceStandIn&) = delete;
  KeyServiceStandIn& operator=(const KeyServiceStandIn&) = delete;

  bool ready() const { return !port_.empty(); }
  const std::string& failure() const { return failure_; }
  // Where the service answers, as the key service endpoints take it.
  std::string endpoint() const { return "localhost:" + port_; }
  std::string caFile() const { return dir.file("ca.pem"); }

  void answer(const std::string& status, const std::string& body) {
    ::testsupport::writeFile(dir.path() / "work" / "answer.status", status);
    ::testsupport::writeFile(dir.path() / "work" / "answer.data", body);
  }
  int requests() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "work"))
      if (e.path().extension() == ".body") ++n;
    return n;
  }
  std::string requestPath(int n) const { return ::testsupport::readFile(dir.file("work/request-" + std::to_string(n) + ".path")); }
  std::string requestBody(int n) const { return ::testsupport::readFile(dir.file("work/request-" + std::to_string(n) + ".body")); }

  // A successful answer of the service with the (KID, key) of each named track and a
  // Widevine protection header.
  static std::string keysAnswer(const std::map<std::string, std::pair<Block, Block>>& tracks) {
    auto b64 = [](const Block& b) { return base64Encode(std::string(b.begin(), b.end())); };
    std::string list;
    for (const auto& [name, keys] : tracks) {
      if (!list.empty()) list += ",";
      list += R"({"type":")" + name + R"(","key_id":")" + b64(keys.first) + R"(","key":")" + b64(keys.second) +
              R"(","pssh":[{"drm_type":"WIDEVINE","boxes":")" + base64Encode("pssh box of " + name) + R"("}]})";
    }
    const std::string inner = R"({"status":"OK","tracks":[)" + list + "]}";
    return R"({"response":")" + base64Encode(inner) + R"("})";
  }

 private:
  ::testsupport::TempDir dir;
  std::unique_ptr<::testsupport::Process> process;
  std::string port_;
  std::string failure_;
};

}  // namespace edgecast::testsupport
