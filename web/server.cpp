#include "web/server.h"


#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/concurrency/named_thread.h"
#include "common/logger.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

struct Route {
  std::string method;
  bool exact = true;
  std::string path;
  std::regex regex;
  Handler handler;
  std::size_t bodyLimit = 0;
};

// Guards posting into the I/O loop: closed when the server stops, so that responses
// held elsewhere never touch an io_context that is going away.
struct Gate {
  std::mutex mutex;
  bool open = true;
};

constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::chrono::seconds kRefusalLogPeriod{10};

// A malformed request (as opposed to a peer that went away or a time-out).
bool isParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}


}  // namespace

// ---------------------------------------------------------------------------------------
// Server internals

class Server::Impl {
 public:
  explicit Impl(ServerOptions options)
      : options_(std::move(options)),
        gate_(std::make_shared<Gate>()),
        acceptStrand_(asio::make_strand(ioc_)),
        acceptor_(acceptStrand_),
        retryTimer_(acceptStrand_) {}

  ~Impl() = default;

  const ServerOptions& options() const { return options_; }
  const std::shared_ptr<Gate>& gate() const { return gate_; }

  // Finds the handler for a request; nullptr means "no handler at all".
  const Route* lookup(std::string_view method, std::string_view path) const {
    if (const Route* r = lookupMethod(method, path)) return r;
    // HEAD is GET without the body (the response leaves the body out).
    if (method == "HEAD") {
      if (const Route* r = lookupMethod("GET", path)) return r;
    }
    return fallback_ ? &*fallback_ : nullptr;
  }

  const Route* lookupMethod(std::string_view method, std::string_view path) const {
    for (const auto& r : routes_) {
      if (r.method != method) continue;
      if (r.exact ? (r.path == path) : std::regex_match(path.begin(), path.end(), r.regex)) return &r;
    }
    for (const auto& r : methods_) {
      if (r.method == method) return &r;
    }
    return nullptr;
  }

  std::size_t limitOf(const Route* r) const {
    return (r && r->bodyLimit) ? r->bodyLimit : options_.bodyLimit;
  }

  void addRoute(Route r) { routes_.push_back(std::move(r)); }
  void addMethod(Route r) {
    for (auto& m : methods_) {
      if (m.method == r.method) {
        m = std::move(r);
        return;
      }
    }
    methods_.push_back(std::move(r));
  }
  void setFallback(Route r) { fallback_ = std::move(r); }

  void listen();
  std::uint16_t port() const { return boundPort_.load() ? boundPort_.load() : options_.port; }
  void start();
  void stop();

  std::uint64_t enroll(const std::shared_ptr<detail::ServerSession>& s);
  void withdraw(std::uint64_t id);
  std::size_t sessionCount();

 private:
  void listenLocked();
  void doAccept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void closeAll();
  void runLoop();

  ServerOptions options_;
  std::vector<Route> routes_;
  std::vector<Route> methods_;
  std::optional<Route> fallback_;

  std::shared_ptr<Gate> gate_;
  std::mutex sessionsMutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::ServerSession>> sessions_;
  std::uint64_t nextSessionId_ = 1;

  enum class State { Idle, Running, Stopped };
  std::mutex stateMutex_;
  std::condition_variable stateCv_;
  State state_ = State::Idle;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint16_t> boundPort_{0};
  std::vector<std::thread> threads_;

  // Declared last: destroyed first, together with every handler still queued in it.
  asio::io_context ioc_;
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  // On the accept strand: refusals are logged at most once per kRefusalLogPeriod.
  std::size_t refusedSinceLog_ = 0;
  std::chrono::steady_clock::time_point lastRefusalLog_{};
};

// ---------------------------------------------------------------------------------------
// One connection

namespace detail {

class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  using Executor = asio::strand<asio::io_context::executor_type>;

  ServerSession(Server::Impl& server, tcp::socket socket, Peer peer)
      : server_(server), stream_(std::move(socket)), peer_(std::move(peer)) {
    buffer_.reserve(16 * 1024);  // reads are sized by the spare capacity
  }

  ~ServerSession() {
    if (id_) server_.withdraw(id_);
  }

  void setId(std::uint64_t id) { id_ = id; }
  void setChannel(std::shared_ptr<Channel> channel) { channel_ = std::move(channel); }
  tcp::socket::executor_type executor() { return stream_.get_executor(); }

  void begin() { readHeader(); }

  // All of the following run on the connection's strand.
  void sendAnswer(std::shared_ptr<Response> response);
  void abandoned();
  void close();

 private:
  void readHeader();
  void onHeader(const error_code& ec);
  void readBody();
  void onBody(const error_code& ec);
  void dispatch();
  void respondError(int status);
  void onWritten(const error_code& ec, bool keepAlive);
  void lingerClose();
  void drain();

  Server::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Peer peer_;
  std::uint64_t id_ = 0;
  std::shared_ptr<Channel> channel_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Route* route_ = nullptr;
  std::shared_ptr<ServerSession> self_;  // kept while a handler owes the answer
  bool waiting_ = false;
  bool closed_ = false;
  bool closeAfterAnswer_ = false;
  std::string smallAnswer_;
  std::vector<asio::const_buffer> buffers_;
  std::array<char, 4096> drain_{};
};

namespace {

class SessionChannel : public Channel {
 public:
  SessionChannel(std::shared_ptr<Gate> gate, std::weak_ptr<ServerSession> session)
      : gate_(std::move(gate)), session_(std::move(session)) {}

  void deliver(std::shared_ptr<Response> response) override {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    if (!gate_->open) return;
    auto s = session_.lock();
    if (!s) return;
    auto ex = s->executor();
    asio::post(ex, [s = std::move(s), r = std::move(response)]() mutable { s->sendAnswer(std::move(r)); });
  }

  void abandon() override {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    if (!gate_->open) return;
    auto s = session_.lock();
    if (!s) return;
    auto ex = s->executor();
    asio::post(ex, [s = std::move(s)] { s->abandoned(); });
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::weak_ptr<ServerSession> session_;
};

}  // namespace

void ServerSession::readHeader() {
  if (closed_) return;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(server_.options().headerLimit, UINT32_MAX)));
  // The body limit depends on the route, known once the head is in; until then none.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  route_ = nullptr;
  stream_.expires_after(server_.options().requestTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                            self->onHeader(ec);
                          });
}

void ServerSession::onHeader(const error_code& ec) {
  if (closed_) return;
  if (ec) {
    if (ec == http::error::header_limit) {
      respondError(431);
    } else if (ec == http::error::body_limit) {
      respondError(413);
    } else if (isParseError(ec)) {
      LOG_DEBUG << "HTTP bad request from " << peer_.address << ": " << ec.message();
      respondError(400);
    } else {
      close();  // peer went away, time-out, or the server is stopping
    }
    return;
  }
  auto& msg = parser_->get();
  std::string_view method(msg.method_string().data(), msg.method_string().size());
  std::string_view target(msg.target().data(), msg.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  route_ = server_.lookup(method, path);
  std::size_t limit = server_.limitOf(route_);
  if (auto length = parser_->content_length(); length && *length > limit) {
    respondError(413);
    return;
  }
  parser_->body_limit(limit);
  if (parser_->is_done()) {
    dispatch();
    return;
  }
  auto expect = msg.find(http::field::expect);
  if (expect != msg.end() && iequals({expect->value().data(), expect->value().size()}, "100-continue")) {
    smallAnswer_ = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(server_.options().contentTimeout);
    asio::async_write(stream_, asio::buffer(smallAnswer_),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (ec) return self->close();
                        self->readBody();
                      });
    return;
  }
  readBody();
}

void ServerSession::readBody() {
  if (closed_) return;
  stream_.expires_after(server_.options().contentTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->onBody(ec); });
}

void ServerSession::onBody(const error_code& ec) {
  if (closed_) return;
  if (ec) {
    if (ec == http::error::body_limit) {
      respondError(413);
    } else if (isParseError(ec)) {
      LOG_DEBUG << "HTTP bad request from " << peer_.address << ": " << ec.message();
      respondError(400);
    } else {
      close();
    }
    return;
  }
  dispatch();
}

void ServerSession::dispatch() {
  stream_.expires_never();  // the handler may take its time; nothing is pending
  auto& msg = parser_->get();
  Headers headers;
  headers.reserve(16);
  for (const auto& f : msg) {
    headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  std::string method(msg.method_string());
  const bool keepAlive = msg.keep_alive();
  const unsigned version = msg.version();
  auto request = std::make_shared<Request>(method, std::string(msg.target()), std::move(headers),
                                           std::move(msg.body()), peer_, version);
  parser_.reset();
  auto response = std::make_shared<Response>(channel_, method == "HEAD", keepAlive, version);

  if (!route_) {
    waiting_ = true;
    self_ = shared_from_this();
    response->write(404);
    return;
  }
  waiting_ = true;
  self_ = shared_from_this();
  try {
    route_->handler(response, request);
  } catch (const std::exception& e) {
    LOG_ERROR << "HTTP handler failed for " << request->method() << " " << request->path() << ": "
              << e.what();
    if (response->cancel()) {
      close();
    } else {
      closeAfterAnswer_ = true;
    }
  } catch (...) {
    LOG_ERROR << "HTTP handler failed for " << request->method() << " " << request->path();
    if (response->cancel()) {
      close();
    } else {
      closeAfterAnswer_ = true;
    }
  }
}

void ServerSession::sendAnswer(std::shared_ptr<Response> response) {
  if (closed_ || !waiting_) return;
  waiting_ = false;
  auto keep = std::move(self_);  // the write below holds the session from here on
  buffers_.clear();
  buffers_.reserve(1 + response->pieces_.size());
  buffers_.emplace_back(response->head_.data(), response->head_.size());
  if (!response->headOnly_) {
    for (auto p : response->pieces_) buffers_.emplace_back(p.data(), p.size());
  }
  const bool keepAlive = response->keepAlive_ && !closeAfterAnswer_;
  stream_.expires_after(server_.options().contentTimeout);
  // The response rides along until the bytes left, so its release time covers the write.
  asio::async_write(stream_, buffers_,
                    [self = shared_from_this(), response = std::move(response), keepAlive](
                        const error_code& ec, std::size_t) mutable {
                      self->onWritten(ec, keepAlive);
                      response.reset();
                    });
}

void ServerSession::onWritten(const error_code& ec, bool keepAlive) {
  if (closed_) return;
  if (ec) {
    close();
    return;
  }
  if (!keepAlive) {
    lingerClose();
    return;
  }
  readHeader();
}

void ServerSession::abandoned() {
  if (closed_ || !waiting_) return;
  close();  // nobody will answer this request
}

void ServerSession::respondError(int status) {
  smallAnswer_ = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  parser_.reset();
  stream_.expires_after(server_.options().contentTimeout);
  asio::async_write(stream_, asio::buffer(smallAnswer_),
                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                      if (ec) return self->close();
                      self->lingerClose();
                    });
}

// Half-closes and reads what the peer still sends for a moment, so that unread request
// bytes do not turn the close into a reset that could destroy the answer in flight.
void ServerSession::lingerClose() {
  if (closed_) return;
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);  // one deadline for the whole drain
  drain();
}

void ServerSession::drain() {
  stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec || self->closed_) return self->close();
    self->drain();
  });
}

void ServerSession::close() {
  if (closed_) return;
  closed_ = true;
  waiting_ = false;
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  auto keep = std::move(self_);  // released when this returns
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Server::Impl

std::uint64_t Server::Impl::enroll(const std::shared_ptr<detail::ServerSession>& s) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  auto id = nextSessionId_++;
  sessions_.emplace(id, s);
  return id;
}

void Server::Impl::withdraw(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  sessions_.erase(id);
}

std::size_t Server::Impl::sessionCount() {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  return sessions_.size();
}

void Server::Impl::listen() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (state_ == State::Stopped) throw std::runtime_error("HTTP server already stopped");
  listenLocked();
}

void Server::Impl::listenLocked() {
  if (listening_) return;
  error_code ec;
  auto address = asio::ip::make_address(options_.address, ec);
  const std::string where = "[" + options_.address + "]:" + std::to_string(options_.port);
  if (ec) throw std::runtime_error("HTTP server: bad listen address " + where + ": " + ec.message());
  tcp::endpoint endpoint(address, options_.port);
  auto fail = [&](const char* what) {
    error_code ignored;
    acceptor_.close(ignored);
    throw std::runtime_error(std::string("HTTP server: cannot ") + what + " " + where + ": " + ec.message());
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) fail("open a socket for");
  if (address.is_v6()) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) fail("turn off IPV6_V6ONLY on");
  }
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) fail("set SO_REUSEADDR on");
  acceptor_.bind(endpoint, ec);
  if (ec) fail("bind to");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("listen on");
  boundPort_ = acceptor_.local_endpoint(ec).port();
  listening_ = true;
}

void Server::Impl::doAccept() {
  if (stopping_) return;
  acceptor_.async_accept(asio::make_strand(ioc_), [this](const error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket socket) {
  if (stopping_) return;
  if (ec) {
    // EMFILE, ENFILE, ECONNABORTED and the like: log, wait a moment, accept again.
    LOG_WARN << "HTTP accept failed: " << ec.message();
    retryTimer_.expires_after(kAcceptRetryDelay);
    retryTimer_.async_wait([this](const error_code& waitEc) {
      if (!waitEc) doAccept();
    });
    return;
  }
  error_code ignored;
  if (options_.maxConnections > 0 && sessionCount() >= options_.maxConnections) {
    ++refusedSinceLog_;
    const auto now = std::chrono::steady_clock::now();
    if (lastRefusalLog_ == std::chrono::steady_clock::time_point{} || now - lastRefusalLog_ >= kRefusalLogPeriod) {
      LOG_WARN << "HTTP connection limit " << options_.maxConnections << " reached: refused " << refusedSinceLog_
               << " connection(s)";
      refusedSinceLog_ = 0;
      lastRefusalLog_ = now;
    }
    socket.close(ignored);
    doAccept();
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  error_code epEc;
  auto remote = socket.remote_endpoint(epEc);
  Peer peer = epEc ? Peer::fromAddress("") : Peer::fromAddress(remote.address().to_string(), remote.port());
  auto session = std::make_shared<detail::ServerSession>(*this, std::move(socket), std::move(peer));
  session->setId(enroll(session));
  session->setChannel(std::make_shared<detail::SessionChannel>(gate_, session));
  asio::dispatch(session->executor(), [session] { session->begin(); });
  doAccept();
}

void Server::Impl::closeAll() {
  error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
  std::vector<std::shared_ptr<detail::ServerSession>> live;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    live.reserve(sessions_.size());
    for (auto& [id, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    auto ex = s->executor();
    asio::post(ex, [s] { s->close(); });
  }
}

void Server::Impl::runLoop() {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      LOG_ERROR << "HTTP I/O loop error: " << e.what();
    } catch (...) {
      LOG_ERROR << "HTTP I/O loop error";
    }
  }
}

void Server::Impl::start() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (state_ == State::Stopped) return;
    if (state_ == State::Running) throw std::logic_error("HTTP server already running");
    listenLocked();
    state_ = State::Running;
  }
  asio::post(acceptStrand_, [this] { doAccept(); });
  const unsigned threads = std::max(1u, options_.threads);
  threads_.reserve(threads - 1);
  try {
    for (unsigned i = 1; i < threads; ++i) {
      threads_.emplace_back([this] {
        concurrency::nameThisThread("http_srv_work");
        runLoop();
      });
    }
  } catch (const std::exception& e) {
    LOG_ERROR << "HTTP server: cannot start its threads: " << e.what();
    stopping_ = true;
    asio::post(acceptStrand_, [this] { closeAll(); });
  }
  runLoop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(stateMutex_);
  state_ = State::Stopped;
  stateCv_.notify_all();
}

void Server::Impl::stop() {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->open = false;
  }
  std::unique_lock<std::mutex> lock(stateMutex_);
  if (state_ == State::Idle) {
    state_ = State::Stopped;
    stopping_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  if (state_ == State::Stopped) return;
  if (!stopping_.exchange(true)) {
    asio::post(acceptStrand_, [this] { closeAll(); });
  }
  if (ioc_.get_executor().running_in_this_thread()) return;  // called from a handler
  stateCv_.wait(lock, [this] { return state_ == State::Stopped; });
}

// ---------------------------------------------------------------------------------------
// Server

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { impl_->stop(); }

void Server::route(std::string method, std::string path, Handler handler, RouteOptions options) {
  Route r;
  r.method = std::move(method);
  r.exact = true;
  r.path = std::move(path);
  r.handler = std::move(handler);
  r.bodyLimit = options.bodyLimit;
  impl_->addRoute(std::move(r));
}

void Server::routeRegex(std::string method, const std::string& pattern, Handler handler,
                        RouteOptions options) {
  Route r;
  r.method = std::move(method);
  r.exact = false;
  r.path = pattern;
  r.regex = std::regex(pattern, std::regex::ECMAScript);
  r.handler = std::move(handler);
  r.bodyLimit = options.bodyLimit;
  impl_->addRoute(std::move(r));
}

void Server::onMethod(std::string method, Handler handler, RouteOptions options) {
  Route r;
  r.method = std::move(method);
  r.handler = std::move(handler);
  r.bodyLimit = options.bodyLimit;
  impl_->addMethod(std::move(r));
}

void Server::setFallback(Handler handler, RouteOptions options) {
  Route r;
  r.handler = std::move(handler);
  r.bodyLimit = options.bodyLimit;
  impl_->setFallback(std::move(r));
}

void Server::listen() { impl_->listen(); }
std::uint16_t Server::port() const { return impl_->port(); }
void Server::start() { impl_->start(); }
void Server::stop() { impl_->stop(); }

}  // namespace web
