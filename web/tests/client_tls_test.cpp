// HTTPS client against `openssl s_server`, with a certificate authority made for the
// test and pointed to by SSL_CERT_FILE.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"
#include "web/client.h"
#include "web/server.h"
#include "web/tests/test_support.h"

namespace {

::testing::AssertionResult run(const std::vector<std::string>& args) {
  // Asks for standard error as well, since openssl explains its failures there and the message
  // below quotes r.out. That message also reads args[0] and args[1], so a caller must pass at
  // least two arguments.
  const auto r = ::testsupport::runTool(args, {.withStderr = true});
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << args[0] << " " << args[1] << " ended with " << r.exitCode << ": " << r.out;
}

// Lets a listener pick the port, then drops it on return so that openssl can bind the same number.
// Take the port just before it is used, because nothing holds it in between.
std::uint16_t freePort() {
  web::Server s;
  s.listen();
  return s.port();
}

// Gives each test its own authority, a certificate for localhost signed by it, and an openssl
// s_server that presents it. SetUp points SSL_CERT_FILE at the new authority last, and TearDown
// puts the old value back. dir_ is declared before server_, so the directory with the key files
// and the log outlives the process.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = [&](const char* name) { return dir_.file(name); };
    dir_.write("ext.cnf", "subjectAltName=DNS:localhost\n");
    // The order of the three commands matters: the self-signed authority and the server's signing
    // request must both exist before the last command signs one with the other.
    ASSERT_TRUE(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"), "-out",
                     p("ca.pem"), "-days", "2", "-subj", "/CN=Web Test CA"}));
    ASSERT_TRUE(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("srv.key"), "-out",
                     p("srv.csr"), "-subj", "/CN=localhost"}));
    ASSERT_TRUE(run({"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                     "-CAcreateserial", "-out", p("srv.pem"), "-days", "2", "-extfile", p("ext.cnf")}));
    port_ = freePort();
    // With -www the server answers a GET with a status page, in which the first test looks for
    // "s_server".
    server_ = std::make_unique<::testsupport::Process>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", std::to_string(port_), "-cert",
                                 p("srv.pem"), "-key", p("srv.key"), "-www"},
        p("s_server.log"));
    ASSERT_TRUE(server_->started());
    // Wait until it accepts connections (bounded).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A started process need not be listening yet, so connect until it works. The probe connection
    // is dropped at once.
    for (;;) {
      try {
        webtest::RawPeer probe(port_, "127.0.0.1", 1000);
        break;
      } catch (const std::exception&) {
        // The fatal assertion leaves SetUp when the ten seconds are over and shows the server's
        // log, where a failed bind would be explained.
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "openssl s_server did not start: " << server_->log();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // The value is copied because the pointer from getenv may not survive the setenv below. The
    // flag tells a variable that was unset from one that was set to nothing.
    const char* old = ::getenv("SSL_CERT_FILE");
    oldCertFile_ = old ? old : "";
    hadCertFile_ = old != nullptr;
    ::setenv("SSL_CERT_FILE", p("ca.pem").c_str(), 1);
  }

  void TearDown() override {
    // There is no process when SetUp ended early on a failed assertion, as TearDown runs even
    // then.
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait(std::chrono::seconds(10));
    }
    if (hadCertFile_) {
      ::setenv("SSL_CERT_FILE", oldCertFile_.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

  ::testsupport::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<::testsupport::Process> server_;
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
  // Same server and same trusted authority as above; just the name differs, so the refusal must
  // come from the name check.
  web::Client client("127.0.0.1:" + std::to_string(port_), web::Client::Scheme::Https);
  client.setRequestTimeout(std::chrono::seconds(10));
  try {
    client.request("GET", "/");
    FAIL() << "a certificate without this address must be refused";
  } catch (const web::ClientError& e) {
    // The text shows that the handshake failed, and not the connect or a time-out.
    EXPECT_NE(std::string(e.what()).find("TLS handshake"), std::string::npos) << e.what();
  }
}

TEST_F(TlsServer, UntrustedAuthorityIsRefused) {
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", dir_.file("nothing").c_str(), 1);  // no system CA knows the test CA anyway
  // The name matches here, so the unknown authority is what is left to refuse.
  web::Client client("localhost:" + std::to_string(port_), web::Client::Scheme::Https);
  client.setRequestTimeout(std::chrono::seconds(10));
  EXPECT_THROW(client.request("GET", "/"), web::ClientError);
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(TlsServer, PlainHttpToTlsPortFailsCleanly) {
  // Without a scheme the client sends its request in the clear, where the server expects a TLS
  // handshake. The failure has to arrive as a ClientError; another exception type fails the test.
  web::Client client("localhost:" + std::to_string(port_));
  client.setRequestTimeout(std::chrono::seconds(10));
  EXPECT_THROW(client.request("GET", "/"), web::ClientError);
}
