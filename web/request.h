#pragma once
// One received HTTP request as the handlers see it: method, raw path and query,
// headers in received order, the whole body and the peer recorded at accept time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/headers.h"

namespace web {

// The remote end of a connection, read once when the connection is accepted.
struct Peer {
  // The address as the socket reports it; IPv4 clients of the dual-stack listener
  // appear as "::ffff:a.b.c.d".
  std::string rawAddress;
  // The same address with IPv4-mapped IPv6 addresses written in dotted IPv4 form.
  std::string address;
  std::uint16_t port = 0;
  // 127.0.0.0/8, ::1 or an IPv4-mapped loopback address.
  bool loopback = false;

  // Builds the record from an address text ("::ffff:10.0.0.1", "::1", "192.0.2.7").
  // An empty or unparsable text gives address "unknown", not loopback.
  static Peer fromAddress(std::string_view addressText, std::uint16_t port = 0);
};

class Request {
 public:
  Request();
  // `target` is split at its first "?" into path and query, without any decoding.
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {},
          Peer peer = {}, unsigned version = 11);
  // The same with the peer record of the connection, shared by all of its requests.
  Request(std::string method, std::string target, Headers headers, std::string body,
          std::shared_ptr<const Peer> peer, unsigned version);

  const std::string& method() const noexcept { return method_; }
  // The request target as received (path, "?" and query).
  const std::string& target() const noexcept { return target_; }
  const std::string& path() const noexcept { return path_; }
  // The text after the first "?" (empty when there is none).
  const std::string& query() const noexcept { return query_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const noexcept { return version_; }

  const Headers& headers() const noexcept { return headers_; }
  // First value of a header (name compared without regard to case), or nullptr.
  const std::string* header(std::string_view name) const noexcept { return headers_.find(name); }

  const std::string& body() const noexcept { return body_; }
  std::string& body() noexcept { return body_; }

  const Peer& peer() const noexcept { return *peer_; }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string query_;
  unsigned version_ = 11;
  Headers headers_;
  std::string body_;
  std::shared_ptr<const Peer> peer_;  // never null
};

using RequestPtr = std::shared_ptr<Request>;

}  // namespace web
