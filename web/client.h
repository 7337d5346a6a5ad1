#pragma once
// Blocking HTTP/1.1 client over plain TCP or TLS (OpenSSL), safe to share between
// threads: each request takes a kept-alive connection from a small pool (or opens a
// new one) and returns it when the answer allows reuse.
//
//   web::Client storage("10.0.0.5:8090");
//   storage.setConnectTimeout(std::chrono::seconds(8));
//   storage.setRequestTimeout(std::chrono::seconds(10));
//   auto answer = storage.request("POST", "/time", body);
//   if (answer.status == "200 OK") use(answer.body);
//
// Failures (name resolution, connect, TLS handshake or certificate check, a broken
// exchange, a time limit, an answer over the size cap) throw web::ClientError.
// HTTPS checks the server certificate and its host name against the system trust
// store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and sends SNI.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "web/headers.h"

namespace web {

class ClientError : public std::runtime_error {
 public:
  // How far the exchange came, for callers that tell what the peer did.
  enum class Stage {
    Other,     // the request itself, a broken answer body, anything else
    Connect,   // no connection: the name did not resolve, refused, unreachable, time limit
    NoAnswer,  // connected and sent: nothing came back within the time limit
    Closed,    // connected: the peer closed or reset the connection without answering
    NotHttp,   // what came back does not begin an HTTP answer
  };
  explicit ClientError(const std::string& what, Stage stage = Stage::Other)
      : std::runtime_error(what), stage_(stage) {}
  Stage stage() const noexcept { return stage_; }

 private:
  Stage stage_;
};

// An answer body larger than the cap of its request.
class ClientAnswerTooLarge : public ClientError {
 public:
  using ClientError::ClientError;
};

struct ClientResponse {
  int statusCode = 0;
  std::string status;  // code, blank and reason phrase as received: "200 OK"
  Headers headers;
  std::string body;
};

struct ClientOptions {
  // 0 means no limit. The connect limit covers name resolution, TCP connect and the
  // TLS handshake; the request limit covers the whole call, connecting included.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(300);
  std::size_t maxBodySize = 0;  // 0: no cap
  std::size_t maxIdleConnections = 8;
};

class Client {
 public:
  enum class Scheme { Http, Https };

  // `hostPort` is "host", "host:port" or "[v6-address]:port". Without a port, 80 for
  // HTTP and 443 for HTTPS. Throws ClientError on a bad port.
  explicit Client(std::string_view hostPort, Scheme scheme = Scheme::Http, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before the client is shared between threads.
  void setConnectTimeout(std::chrono::milliseconds timeout);
  void setRequestTimeout(std::chrono::milliseconds timeout);
  void setMaxBodySize(std::size_t bytes);

  // Sends one request and waits for the whole answer (chunked answers included). The
  // client adds Host and, when there is a body or the method is POST or PUT,
  // Content-Length. Thread-safe.
  ClientResponse request(std::string_view method, std::string_view path, std::string_view body = {},
                         const Headers& headers = {});
  // The same with a cap of its own on the answer body (0: none), in place of the client's.
  // An answer over it throws ClientAnswerTooLarge before its body is read in: a stated
  // length over the cap is refused at once, a chunked or unstated one once the cap is
  // passed; that connection is dropped.
  ClientResponse request(std::string_view method, std::string_view path, std::string_view body,
                         const Headers& headers, std::size_t maxBodySize);

  const std::string& host() const noexcept;
  std::uint16_t port() const noexcept;
  Scheme scheme() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
