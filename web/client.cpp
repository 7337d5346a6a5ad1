/*
 * A blocking HTTP/1.1 client on top of Beast's asynchronous operations. A request takes an idle
 * connection from a mutex-guarded pool or opens a new one, runs one exchange on it under a
 * deadline, and puts it back if the answer allows. The calling thread itself runs the connection's
 * io_context until the queued operation is done, with timers to cut it off. If a pooled connection
 * proves to be closed, an internal exception makes the request go out once more on a new one;
 * other failures reach the caller as exceptions.
 */
#include "web/client.h"

#include <fcntl.h>
#include <poll.h>

#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// One kept-alive connection with its own io_context: each blocking call runs the
// asynchronous operations of this connection only, so per-operation deadlines work.
struct Connection {
  // Declared first so that it is destroyed last: the streams below refer to it.
  asio::io_context ioc;
  // Once connected, exactly one of the two is set: tcp for plain HTTP, tls for HTTPS, which takes
  // the TCP stream over.
  std::optional<beast::tcp_stream> tcp;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // Kept across exchanges, as a read may bring in more bytes than the answer it was for.
  beast::flat_buffer buffer;

  // The socket and the deadlines belong to the TCP stream, also when TLS lies on top.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *tcp; }

  // An idle connection that became readable was closed (or spoke out of turn).
  bool stale() {
    auto& s = lowest().socket();
    if (!s.is_open()) return true;
    // Leftover bytes belong to no request; the next answer would be parsed starting with them.
    if (buffer.size() > 0) return true;
    pollfd p{s.native_handle(), POLLIN, 0};
    // With a zero timeout poll returns at once. Only 0, nothing pending, leaves the connection
    // usable: data, end of stream, an error and a failed poll all count as stale.
    return ::poll(&p, 1, 0) != 0;
  }
};

// An exchange failure on a reused connection before any answer byte arrived: the
// server closed it while idle, so the request may be sent again on a fresh one.
struct StaleConnection {
  std::string what;
};

// Beast's own deadline and a timeout from the system read the same to the caller.
std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "time limit reached";
  return ec.message();
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct Client::Impl {
  // Without brackets for an IPv6 address, as the resolver and the certificate check need it.
  std::string host;
  std::uint16_t port = 80;
  Scheme scheme = Scheme::Http;
  // The host as a URL shows it, such as [::1]:8080; the port is there only if it is not the
  // scheme's default.
  std::string hostHeader;
  ClientOptions options;
  std::optional<ssl::context> tlsContext;

  // Guards idle alone. A connection taken out belongs to one request, so exchanges run without the
  // lock.
  std::mutex poolMutex;
  std::vector<std::unique_ptr<Connection>> idle;

  std::string where() const {
    return (scheme == Scheme::Https ? "https://" : "http://") + hostHeader;
  }

  // Takes the connection returned last, which has been idle the shortest. Stale ones are closed on
  // the way as c goes out of scope; nullptr means that the pool had nothing usable.
  std::unique_ptr<Connection> takeIdle() {
    std::lock_guard<std::mutex> lock(poolMutex);
    while (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      if (!c->stale()) return c;
    }
    return nullptr;
  }

  void giveBack(std::unique_ptr<Connection> c) {
    std::lock_guard<std::mutex> lock(poolMutex);
    // Beyond the limit c is destroyed on return, which closes the connection; a limit of 0 keeps
    // none.
    if (idle.size() < options.maxIdleConnections) idle.push_back(std::move(c));
  }

  std::unique_ptr<Connection> connect(SteadyClock::time_point deadline);
  ClientResponse exchange(Connection& c, bool reused, std::string_view method, std::string_view path,
                          std::string_view body, const Headers& headers, std::size_t maxBodySize,
                          SteadyClock::time_point deadline, bool& keepAlive);
};

namespace {

// A limit of zero or less means none. It is expressed as the largest time point, which std::min
// handles naturally and the callers compare against.
SteadyClock::time_point limitFrom(SteadyClock::time_point now, std::chrono::milliseconds limit) {
  return limit.count() > 0 ? now + limit : SteadyClock::time_point::max();
}

// Runs the connection's queued operations to completion.
void runAll(asio::io_context& ioc) {
  // A context that ran out of work stays stopped, and run() would return at once without this.
  // Since run() comes back only when no handler is pending, the handlers may refer to the caller's
  // locals.
  ioc.restart();
  ioc.run();
}

}  // namespace

// Resolves the name, connects and, for HTTPS, does the TLS handshake, all against one point in
// time. A throw at any step destroys c and with it the socket.
std::unique_ptr<Connection> Client::Impl::connect(SteadyClock::time_point deadline) {
  auto c = std::make_unique<Connection>();
  // Beast sizes each read by the spare capacity of the buffer: give it room up front so
  // large bodies arrive in 64 KiB reads rather than in hundreds of tiny ones.
  c->buffer.reserve(64 * 1024);
  // The earlier of the two limits holds: with 30 s left for the request and a connect timeout of 5
  // s, all three steps together get 5 s.
  const auto connectDeadline = std::min(deadline, limitFrom(SteadyClock::now(), options.connectTimeout));
  const bool bounded = connectDeadline != SteadyClock::time_point::max();

  // Name resolution, bounded by a timer that cancels it.
  tcp::resolver resolver(c->ioc);
  tcp::resolver::results_type endpoints;
  error_code ec;
  bool timedOut = false;
  asio::steady_timer timer(c->ioc);
  if (bounded) {
    timer.expires_at(connectDeadline);
    timer.async_wait([&](const error_code& e) {
      // A cancelled timer also calls its handler, but with an error; only real expiry may count as
      // a timeout.
      if (!e) {
        timedOut = true;
        resolver.cancel();
      }
    });
  }
  resolver.async_resolve(host, std::to_string(port), [&](const error_code& e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    // Without this the run below would go on until the timer expired, even after a quick answer.
    timer.cancel();
  });
  runAll(c->ioc);
  // Tested before ec, because the cancelled lookup reports an error too and would hide the real
  // reason.
  if (timedOut) throw ClientError("HTTP client: resolving " + host + " took too long", ClientError::Stage::Connect);
  if (ec) throw ClientError("HTTP client: cannot resolve " + host + ": " + ec.message(), ClientError::Stage::Connect);

  c->tcp.emplace(c->ioc);
  if (bounded) c->tcp->expires_at(connectDeadline);
  // The resolver may give several addresses; they are tried in turn until one accepts.
  c->tcp->async_connect(endpoints, [&](const error_code& e, const tcp::endpoint&) { ec = e; });
  runAll(c->ioc);
  if (ec) {
    throw ClientError("HTTP client: cannot connect to " + where() + ": " + describe(ec), ClientError::Stage::Connect);
  }
  // Asio opens sockets without close-on-exec.
  ::fcntl(c->tcp->socket().native_handle(), F_SETFD, FD_CLOEXEC);
  // Lets small requests go out without waiting for earlier data to be acknowledged. A failure has
  // no effect: ec is overwritten by the handshake or not read again.
  c->tcp->socket().set_option(tcp::no_delay(true), ec);

  if (scheme == Scheme::Https) {
    c->tls.emplace(std::move(*c->tcp), *tlsContext);
    c->tcp.reset();
    SSL* ssl = c->tls->native_handle();
    // Verifying the chain alone would accept a certificate issued for another host, so the
    // expected name or address is set before the handshake. SNI, which lets a server choose its
    // certificate, is defined for names only and is left out for an address.
    if (isIpLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    c->tls->set_verify_mode(ssl::verify_peer);
    if (bounded) beast::get_lowest_layer(*c->tls).expires_at(connectDeadline);
    c->tls->async_handshake(ssl::stream_base::client, [&](const error_code& e) { ec = e; });
    runAll(c->ioc);
    if (ec) {
      std::string why = describe(ec);
      // The handshake error is general; the verification result adds the cause, such as an expired
      // certificate.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      throw ClientError("HTTP client: TLS handshake with " + where() + " failed: " + why);
    }
  }
  return c;
}

// Sends one request and reads its answer, one operation at a time. StaleConnection is thrown only
// if reused is true, and keepAlive is set only once the whole answer has been read.
ClientResponse Client::Impl::exchange(Connection& c, bool reused, std::string_view method,
                                      std::string_view path, std::string_view body, const Headers& headers,
                                      std::size_t maxBodySize, SteadyClock::time_point deadline,
                                      bool& keepAlive) {
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(path.empty() ? std::string_view("/") : path).append(" HTTP/1.1\r\n");
  if (!headers.contains("Host")) head.append("Host: ").append(hostHeader).append("\r\n");
  for (const auto& [name, value] : headers) {
    // The framing is worked out from body below; a second, differing length would leave the two
    // sides disagreeing on where the request ends.
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
    for (char ch : name + value) {
      // A line break would end the field early and turn the rest into a line of its own. The check
      // comes before anything is sent.
      if (ch == '\r' || ch == '\n' || ch == '\0') throw ClientError("HTTP client: invalid header field " + name);
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // An empty POST, PUT or PATCH still states a length of 0, while an empty GET sends no such
  // field.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  head.append("\r\n");

  auto& lowest = c.lowest();
  if (deadline != SteadyClock::time_point::max()) {
    lowest.expires_at(deadline);
  } else {
    lowest.expires_never();
  }

  // Head and body go out in one gathered write without copying the body; both stay alive until
  // runAll returns.
  std::vector<asio::const_buffer> out{asio::buffer(head)};
  if (!body.empty()) out.push_back(asio::buffer(body.data(), body.size()));
  error_code ec;
  auto onWrite = [&](const error_code& e, std::size_t) { ec = e; };
  if (c.tls) {
    asio::async_write(*c.tls, out, onWrite);
  } else {
    asio::async_write(*c.tcp, out, onWrite);
  }
  runAll(c.ioc);
  if (ec) {
    // A timeout is not retried, since the deadline that a second attempt would share is already
    // used up.
    if (reused && ec != beast::error::timeout) throw StaleConnection{ec.message()};
    throw ClientError("HTTP client: sending to " + where() + " failed: " + describe(ec),
                      ec == beast::error::timeout ? ClientError::Stage::NoAnswer : ClientError::Stage::Closed);
  }

  http::response_parser<http::string_body> parser;
  parser.header_limit(1024 * 1024);
  // The cap is checked against Content-Length by hand below; chunked bodies are held to
  // it by the parser.
  const std::uint64_t cap = maxBodySize ? maxBodySize : std::numeric_limits<std::uint64_t>::max();
  parser.body_limit(cap);
  // An answer to HEAD may state the length of a body that does not follow; the parser would wait
  // for it.
  if (method == "HEAD") parser.skip(true);
  auto onRead = [&](const error_code& e, std::size_t) { ec = e; };
  auto tooLarge = [&] {
    return ClientAnswerTooLarge("HTTP client: answer from " + where() + " exceeds " + std::to_string(cap) + " bytes");
  };
  if (c.tls) {
    http::async_read_header(*c.tls, c.buffer, parser, onRead);
  } else {
    http::async_read_header(*c.tcp, c.buffer, parser, onRead);
  }
  runAll(c.ioc);
  // An answer without a body is complete after its head. Otherwise a stated length above the cap
  // is refused here, before the rest of the body is read.
  if (!ec && !parser.is_done()) {
    if (auto length = parser.content_length(); length && *length > cap) throw tooLarge();
    if (c.tls) {
      http::async_read(*c.tls, c.buffer, parser, onRead);
    } else {
      http::async_read(*c.tcp, c.buffer, parser, onRead);
    }
    runAll(c.ioc);
  }
  if (ec) {
    // Once a part of the answer has been parsed the server has acted on the request, so it is not
    // sent again.
    if (reused && !parser.got_some() && ec != beast::error::timeout) throw StaleConnection{ec.message()};
    if (ec == http::error::body_limit) throw tooLarge();
    // Before a whole head: nothing came (no answer, or closed without one), or bytes that
    // do not make an HTTP head.
    ClientError::Stage stage = ClientError::Stage::Other;
    if (!parser.is_header_done()) {
      // This holds for any error, so a head cut short by the time limit counts as NotHttp too.
      if (parser.got_some() || c.buffer.size() > 0) {
        stage = ClientError::Stage::NotHttp;
      } else {
        stage = ec == beast::error::timeout || ec == asio::error::timed_out ? ClientError::Stage::NoAnswer
                                                                             : ClientError::Stage::Closed;
      }
    }
    throw ClientError("HTTP client: reading the answer from " + where() + " failed: " + describe(ec), stage);
  }
  // Takes this request's deadline off the connection before it may go into the pool.
  lowest.expires_never();

  auto& msg = parser.get();
  ClientResponse r;
  r.statusCode = static_cast<int>(msg.result_int());
  // Gives "200 OK"; with an empty reason the space stays, as in "204 ".
  r.status = std::to_string(r.statusCode) + " " + std::string(msg.reason());
  r.headers.reserve(16);
  for (const auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  // A body that ends with the connection leaves nothing to reuse, whatever the headers say.
  keepAlive = msg.keep_alive() && !parser.need_eof();
  return r;
}

Client::Client(std::string_view hostPort, Scheme scheme, ClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  impl_->options = options;
  impl_->port = scheme == Scheme::Https ? 443 : 80;
  std::string_view hostPart = hostPort;
  std::string_view portPart;
  bool hasPort = false;
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) throw ClientError("HTTP client: bad address " + std::string(hostPort));
    // For "[::1]:8080" close is 4: the host is "::1" and the port starts at index 6. After the
    // bracket only a colon or the end is accepted.
    hostPart = hostPort.substr(1, close - 1);
    if (close + 1 < hostPort.size()) {
      if (hostPort[close + 1] != ':') throw ClientError("HTTP client: bad address " + std::string(hostPort));
      portPart = hostPort.substr(close + 2);
      hasPort = true;
    }
  } else if (auto colon = hostPort.find(':'); colon != std::string_view::npos) {
    // Split at the first colon, so an IPv6 address needs brackets: "::1" has an empty host and
    // "fe80::1" the port ":1", and both are refused below.
    hostPart = hostPort.substr(0, colon);
    portPart = hostPort.substr(colon + 1);
    hasPort = true;
  }
  if (hostPart.empty()) throw ClientError("HTTP client: no host in " + std::string(hostPort));
  if (hasPort) {
    unsigned long value = 0;
    // Five digits are enough for 65535. The loop still runs over refused input, but ok stays false
    // and the value is not used.
    bool ok = !portPart.empty() && portPart.size() <= 5;
    for (char ch : portPart) {
      if (ch < '0' || ch > '9') ok = false;
      value = value * 10 + static_cast<unsigned long>(ch - '0');
    }
    if (!ok || value == 0 || value > 65535) {
      throw ClientError("HTTP client: bad port in " + std::string(hostPort));
    }
    impl_->port = static_cast<std::uint16_t>(value);
  }
  impl_->host = std::string(hostPart);
  // The split above leaves a colon only in a host that came in brackets.
  const bool v6 = impl_->host.find(':') != std::string::npos;
  impl_->hostHeader = v6 ? "[" + impl_->host + "]" : impl_->host;
  if (impl_->port != (scheme == Scheme::Https ? 443 : 80)) impl_->hostHeader += ":" + std::to_string(impl_->port);

  if (scheme == Scheme::Https) {
    impl_->tlsContext.emplace(ssl::context::tls_client);
    // With the older versions switched off, the handshake needs TLS 1.2 or later.
    impl_->tlsContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    impl_->tlsContext->set_default_verify_paths(ec);
    if (ec) throw ClientError("HTTP client: cannot load the system trust store: " + ec.message());
    impl_->tlsContext->set_verify_mode(ssl::verify_peer);
  }
}

// Defaulted here, where Impl is a complete type, as unique_ptr needs to delete it.
Client::~Client() = default;

// The setters write options without a lock and requests read them, so they are to be called while
// no other thread is sending.
void Client::setConnectTimeout(std::chrono::milliseconds timeout) { impl_->options.connectTimeout = timeout; }
void Client::setRequestTimeout(std::chrono::milliseconds timeout) { impl_->options.requestTimeout = timeout; }
void Client::setMaxBodySize(std::size_t bytes) { impl_->options.maxBodySize = bytes; }
const std::string& Client::host() const noexcept { return impl_->host; }
std::uint16_t Client::port() const noexcept { return impl_->port; }
Client::Scheme Client::scheme() const noexcept { return impl_->scheme; }

ClientResponse Client::request(std::string_view method, std::string_view path, std::string_view body,
                               const Headers& headers) {
  return request(method, path, body, headers, impl_->options.maxBodySize);
}

ClientResponse Client::request(std::string_view method, std::string_view path, std::string_view body,
                               const Headers& headers, std::size_t maxBodySize) {
  // Fixed once, so a second attempt gets only the time the first has left.
  const auto deadline = limitFrom(SteadyClock::now(), impl_->options.requestTimeout);
  // Two passes at most: the second always connects anew, and a new connection does not throw
  // StaleConnection.
  for (int attempt = 0;; ++attempt) {
    auto c = attempt == 0 ? impl_->takeIdle() : nullptr;
    const bool reused = c != nullptr;
    if (!c) c = impl_->connect(deadline);
    bool keepAlive = false;
    try {
      auto r = impl_->exchange(*c, reused, method, path, body, headers, maxBodySize, deadline, keepAlive);
      // In other cases, exceptions included, c is destroyed, so a half-read connection does not
      // get into the pool.
      if (keepAlive) impl_->giveBack(std::move(c));
      return r;
    } catch (const StaleConnection&) {
      // The idle connection had been closed by the server: once more on a new one.
    }
  }
}

}  // namespace web
