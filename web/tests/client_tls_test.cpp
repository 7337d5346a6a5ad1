// HTTPS client against `openssl s_server`, with a certificate authority made for the
// test and pointed to by SSL_CERT_FILE.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "web/client.h"
#include "web/server.h"
#include "web/tests/test_support.h"

namespace {

bool run(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::uint16_t freePort() {
  web::Server s;
  s.listen();
  return s.port();
}

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/web_tls_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto p = [&](const char* name) { return dir_ + "/" + name; };
    std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:localhost\n";
    ASSERT_TRUE(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"), "-out",
                     p("ca.pem"), "-days", "2", "-subj", "/CN=Web Test CA"}));
    ASSERT_TRUE(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("srv.key"), "-out",
                     p("srv.csr"), "-subj", "/CN=localhost"}));
    ASSERT_TRUE(run({"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                     "-CAcreateserial", "-out", p("srv.pem"), "-days", "2", "-extfile", p("ext.cnf")}));
    port_ = freePort();
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string port = std::to_string(port_), cert = p("srv.pem"), key = p("srv.key");
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", port.c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), "-www", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until it accepts connections (bounded).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      try {
        webtest::RawPeer probe(port_, "127.0.0.1", 1000);
        break;
      } catch (const std::exception&) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "openssl s_server did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    const char* old = ::getenv("SSL_CERT_FILE");
    oldCertFile_ = old ? old : "";
    hadCertFile_ = old != nullptr;
    ::setenv("SSL_CERT_FILE", p("ca.pem").c_str(), 1);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (hadCertFile_) {
      ::setenv("SSL_CERT_FILE", oldCertFile_.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    webtest::runProgram({"rm", "-rf", dir_});
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string oldCertFile_;
  bool hadCertFile_ = false;
};

}  // namespace

TEST_F(TlsServer, TrustedCertificateWithMatchingName) {
  web::Client client("localhost:" + std::to_string(port_), web::Client::Scheme::Https);
  client.setRequestTimeout(std::chrono::seconds(10));
  auto r = client.request("GET", "/");
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_NE(r.body.find("s_server"), std::string::npos);
  // The server closes after each answer; a second request opens a new connection.
  EXPECT_EQ(client.request("GET", "/").statusCode, 200);
}

TEST_F(TlsServer, CertificateForAnotherNameIsRefused) {
  web::Client client("127.0.0.1:" + std::to_string(port_), web::Client::Scheme::Https);
  client.setRequestTimeout(std::chrono::seconds(10));
  try {
    client.request("GET", "/");
    FAIL() << "a certificate without this address must be refused";
  } catch (const web::ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("TLS handshake"), std::string::npos) << e.what();
  }
}

TEST_F(TlsServer, UntrustedAuthorityIsRefused) {
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", (dir_ + "/nothing").c_str(), 1);  // no system CA knows the test CA anyway
  web::Client client("localhost:" + std::to_string(port_), web::Client::Scheme::Https);
  client.setRequestTimeout(std::chrono::seconds(10));
  EXPECT_THROW(client.request("GET", "/"), web::ClientError);
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(TlsServer, PlainHttpToTlsPortFailsCleanly) {
  web::Client client("localhost:" + std::to_string(port_));
  client.setRequestTimeout(std::chrono::seconds(10));
  EXPECT_THROW(client.request("GET", "/"), web::ClientError);
}
