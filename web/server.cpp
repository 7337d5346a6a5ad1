#include "web/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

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

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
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
// A connection's socket and timer run on the executor of their I/O loop itself (one thread
// per loop), not a type-erased one: no executor is wrapped or copied per operation.
using LoopExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, LoopExecutor>;
using SteadyClock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, LoopExecutor>;

namespace {

// Asio opens and accepts sockets without close-on-exec; a program the service runs must not
// get the listening socket or a client's connection.
void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

struct Route {
  std::string method;
  bool exact = true;
  std::string path;
  std::regex regex;
  std::string regexPrefix;  // every path the regular expression matches starts with it
  Handler handler;
  RouteOptions options;
};

// The literal text every match of an ECMAScript pattern (matched against the whole path)
// starts with, so that most paths are told apart without running the regular expression:
// the characters after a leading "^" up to the first special one, less the last one when a
// quantifier follows it; none when the pattern has an alternative ("|") anywhere.
std::string literalPrefix(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos) return {};
  if (!pattern.empty() && pattern.front() == '^') pattern.remove_prefix(1);
  static constexpr std::string_view kSpecial = "\\.[](){}*+?^$";
  const std::size_t end = std::min(pattern.find_first_of(kSpecial), pattern.size());
  std::string prefix(pattern.substr(0, end));
  if (end < pattern.size() && !prefix.empty() && std::string_view("*+?{").find(pattern[end]) != std::string_view::npos)
    prefix.pop_back();
  return prefix;
}

Route makeRoute(std::string method, Handler handler, RouteOptions options) {
  Route r;
  r.method = std::move(method);
  r.handler = std::move(handler);
  r.options = options;
  return r;
}

// Runs a handler; an exception out of it is logged and reported as false.
bool invokeHandler(const Route& route, const ResponsePtr& response, const RequestPtr& request) {
  try {
    route.handler(response, request);
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR << "HTTP handler failed for " << request->method() << " " << request->path() << ": " << e.what();
  } catch (...) {
    LOG_ERROR << "HTTP handler failed for " << request->method() << " " << request->path();
  }
  return false;
}

// Guards posting into the I/O loop: closed when the server stops, so that responses
// held elsewhere never touch an io_context that is going away.
struct Gate {
  std::mutex mutex;
  bool open = true;
};

// Whether a connection waits for its peer (for a request, or for the rest of a request's
// head or body), and since the last bytes came: the accept path reads it to find the
// connection that has waited the longest when the limit is reached.
struct IdleMark {
  std::atomic<std::int64_t> since{0};  // steady clock, nanoseconds; 0: busy (handler, answer)
  std::atomic<bool> claimed{false};    // picked to make room: closed unless busy by then
};

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::chrono::seconds kRefusalLogPeriod{10};

// A malformed request (as opposed to a peer that went away or a time-out).
bool isParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}


// sendfile has no MSG_NOSIGNAL: the server's threads keep SIGPIPE blocked, so a peer that
// went away shows as EPIPE and never ends the process.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The server whose thread this is (I/O or handler), so stop() knows not to wait for itself.
thread_local const void* serverOfThisThread = nullptr;
// The loop this thread runs, and the gate of its server (held by every response of that
// server, so no other server's gate can have its address while one is compared).
thread_local const asio::io_context* loopOfThisThread = nullptr;
thread_local const Gate* gateOfThisThread = nullptr;

// The read buffer a connection starts with, and the most one read takes.
constexpr std::size_t kReadBufferSize = 1024;
constexpr std::size_t kMaxRead = 16 * 1024;

// Most iovec entries one gathered write takes.
constexpr int kMaxGather = 64;

unsigned ioThreadCount(const ServerOptions& options) {
  if (options.ioThreads > 0) return options.ioThreads;
  const unsigned cores = concurrency::usableCores();
  return std::max(1u, std::min(cores, options.threads));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Server internals

class Server::Impl {
 public:
  explicit Impl(ServerOptions options)
      : options_(std::move(options)),
        gate_(std::make_shared<Gate>()),
        iocs_(makeLoops(ioThreadCount(options_))),
        acceptStrand_(asio::make_strand(*iocs_.front())),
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
      if (r.exact ? (r.path == path)
                  : (path.substr(0, r.regexPrefix.size()) == r.regexPrefix &&
                     std::regex_match(path.begin(), path.end(), r.regex)))
        return &r;
    }
    for (const auto& r : methods_) {
      if (r.method == method) return &r;
    }
    return nullptr;
  }

  std::size_t limitOf(const Route* r) const {
    return (r && r->options.bodyLimit) ? r->options.bodyLimit : options_.bodyLimit;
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

  std::uint64_t enroll(const std::shared_ptr<detail::ServerSession>& s, std::shared_ptr<IdleMark> idle);
  void withdraw(std::uint64_t id);
  std::size_t sessionCount();
  // Where handlers run.
  asio::io_context::executor_type handlerExecutor() { return handlers_.get_executor(); }

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(unsigned count) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
  }
  void releaseLoops();

  void listenLocked();
  void doAccept();
  void onAccept(const error_code& ec, Socket socket, const asio::io_context& loop);
  void closeAll();
  // At the connection limit: claims the connection idle the longest and has it closed.
  // False when no connection is idle.
  bool reclaimIdle();
  void logLimitReached();
  static void runLoop(asio::io_context& ioc);

  ServerOptions options_;
  std::vector<Route> routes_;
  std::vector<Route> methods_;
  std::optional<Route> fallback_;

  std::shared_ptr<Gate> gate_;
  std::mutex sessionsMutex_;
  struct Enrolled {
    std::weak_ptr<detail::ServerSession> session;
    std::shared_ptr<IdleMark> idle;
  };
  std::unordered_map<std::uint64_t, Enrolled> sessions_;
  std::uint64_t nextSessionId_ = 1;

  enum class State { Idle, Running, Stopped };
  std::mutex stateMutex_;
  std::condition_variable stateCv_;
  State state_ = State::Idle;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint16_t> boundPort_{0};
  std::vector<std::thread> ioThreads_;
  std::vector<std::thread> handlerThreads_;
  std::mutex guardsMutex_;
  std::vector<WorkGuard> guards_;
  std::size_t nextLoop_ = 0;  // on the accept strand

  // Declared last: destroyed first, together with every handler still queued in them. The
  // handler pool goes before the loops, as its queued jobs hold connections of the loops.
  std::vector<std::unique_ptr<asio::io_context>> iocs_;  // one per I/O thread
  asio::io_context handlers_;
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  // On the accept strand: refusals are logged at most once per kRefusalLogPeriod.
  std::size_t refusedSinceLog_ = 0;
  std::size_t reclaimedSinceLog_ = 0;
  std::chrono::steady_clock::time_point lastRefusalLog_{};
};

// ---------------------------------------------------------------------------------------
// One connection

namespace detail {

class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  using Executor = asio::strand<asio::io_context::executor_type>;

  ServerSession(Server::Impl& server, Socket socket, Peer peer)
      : server_(server),
        socket_(std::move(socket)),
        peer_(std::make_shared<const Peer>(std::move(peer))), timer_(socket_.get_executor()) {
    // Reads are sized by the spare capacity: a player's request head fits, and a kept-alive
    // connection waiting for its next request holds no more than that (a larger head
    // grows the buffer as it comes in).
    buffer_.reserve(kReadBufferSize);
    idle_->since.store(steadyNanos());
  }

  ~ServerSession() {
    if (id_) server_.withdraw(id_);
  }

  void setId(std::uint64_t id) { id_ = id; }
  const std::shared_ptr<IdleMark>& idleMark() const { return idle_; }
  void setChannel(std::shared_ptr<Channel> channel) { channel_ = std::move(channel); }
  LoopExecutor executor() { return socket_.get_executor(); }

  void begin() {
    error_code ignored;
    socket_.non_blocking(true, ignored);  // answers are written straight to it
    readHeader(false);
  }

  // All of the following run on the connection's strand.
  void sendAnswer(std::shared_ptr<Response> response);
  void abandoned();
  void close();
  // Closes the connection unless a request began to arrive since it was claimed.
  void reclaim();

 private:
  // Waits, at most idleTimeout (keepAliveTimeout on a kept-alive connection), for the first
  // bytes of the next request ...
  void readHeader(bool keptAlive);
  // ... then reads its head within requestTimeout ...
  void readHead();
  void onHeader(const error_code& ec);
  // ... asks the route whether the request may go on ...
  bool admitted();
  // ... and reads its body as long as it keeps coming (see ServerOptions).
  void readBody();
  void readBodyPart();
  void onBody(const error_code& ec);
  // The request as parsed so far; the body is moved out when withBody is set.
  RequestPtr makeRequest(bool withBody);
  // Marks the connection as waiting for its peer since now (see IdleMark).
  void markWaiting(SteadyClock::time_point now = SteadyClock::now());
  void dispatch();
  void handlerFailed(bool unanswered);
  void respondError(int status);
  void pump();
  void onWritten(const error_code& ec, bool keepAlive);
  void lingerClose();
  void drain();
  // The time-out of what the connection waits for now (idle, request head, body, answer,
  // linger): a deadline value that each step moves, and one timer that is armed again only
  // when it fires before the deadline, or when a deadline comes earlier than its expiry. So
  // a kept-alive connection re-arms its timer once per time-out, not once per request.
  void setDeadline(std::chrono::milliseconds timeout);
  void setDeadline(std::chrono::milliseconds timeout, SteadyClock::time_point now);
  void clearDeadline() { deadline_ = SteadyClock::time_point::max(); }
  void armTimer();
  void onTimer(const error_code& ec, SteadyClock::time_point armedFor);

  Server::Impl& server_;
  Socket socket_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Peer> peer_;  // made once, shared by every request of the connection
  std::uint64_t id_ = 0;
  std::shared_ptr<Channel> channel_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<IdleMark> idle_ = std::make_shared<IdleMark>();  // idle from its acceptance on
  const Route* route_ = nullptr;
  std::shared_ptr<ServerSession> self_;  // kept while a handler owes the answer
  bool waiting_ = false;
  bool closed_ = false;
  bool closeAfterAnswer_ = false;
  std::string smallAnswer_;
  // The answer being written: its parts (head first), the part and the offset in it
  // where the next write starts, and the response, held until the bytes have left.
  std::shared_ptr<Response> sending_;
  std::vector<BodyPart> out_;
  std::size_t outPart_ = 0;
  std::uint64_t outOffset_ = 0;
  bool outKeepAlive_ = false;
  Timer timer_;
  SteadyClock::time_point answerStart_{};
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();  // max: none
  SteadyClock::time_point timerAt_ = SteadyClock::time_point::max();   // max: no wait pending
  std::unique_ptr<std::array<char, 4096>> drain_;  // made when the connection lingers
  SteadyClock::time_point bodyStart_{};            // the body of the request being read
  std::uint64_t bodyBytes_ = 0;
};

namespace {

class SessionChannel : public Channel {
 public:
  SessionChannel(std::shared_ptr<Gate> gate, std::weak_ptr<ServerSession> session, const asio::io_context* loop)
      : gate_(std::move(gate)), session_(std::move(session)), loop_(loop) {}

  void deliver(std::shared_ptr<Response> response) override {
    // On the connection's own I/O thread the loop is running, so it cannot be going away:
    // the answer goes out right here.
    if (loopOfThisThread == loop_ && gateOfThisThread == gate_.get()) {
      if (auto s = session_.lock()) s->sendAnswer(std::move(response));
      return;
    }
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
  const asio::io_context* loop_;  // the connection's I/O loop (compared, never used)
};

}  // namespace

void ServerSession::markWaiting(SteadyClock::time_point now) {
  idle_->since.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

void ServerSession::readHeader(bool keptAlive) {
  if (closed_) return;
  if (buffer_.size() > 0) {  // the next request is here already (pipelined)
    // Read from a fresh call: this one may be deep inside the handler that answered.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->readHead(); });
    return;
  }
  const auto now = SteadyClock::now();
  idle_->claimed.store(false);
  markWaiting(now);
  setDeadline(keptAlive ? server_.options().keepAliveTimeout : server_.options().idleTimeout, now);
  socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kMaxRead)),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            if (self->closed_) return;
                            if (ec) return self->close();  // gone, or stopping
                            self->buffer_.commit(n);
                            self->readHead();
                          });
}

void ServerSession::setDeadline(std::chrono::milliseconds timeout) { setDeadline(timeout, SteadyClock::now()); }

void ServerSession::setDeadline(std::chrono::milliseconds timeout, SteadyClock::time_point now) {
  deadline_ = now + timeout;
  if (timerAt_ <= deadline_) return;  // the pending wait ends first and looks again then
  armTimer();
}

void ServerSession::armTimer() {
  timerAt_ = deadline_;
  timer_.expires_at(deadline_);  // a pending wait ends with operation_aborted
  timer_.async_wait([self = shared_from_this(), at = deadline_](const error_code& ec) { self->onTimer(ec, at); });
}

void ServerSession::onTimer(const error_code& ec, SteadyClock::time_point armedFor) {
  if (ec || closed_ || armedFor != timerAt_) return;  // replaced by another wait, or closed
  timerAt_ = SteadyClock::time_point::max();
  if (deadline_ == SteadyClock::time_point::max()) return;  // nothing waited for has a time-out now
  if (SteadyClock::now() >= deadline_) {
    close();  // idle too long, a slow sender, or a peer that does not take the answer
    return;
  }
  armTimer();
}

void ServerSession::reclaim() {
  if (closed_ || idle_->since.load() == 0) return;
  close();
}

void ServerSession::readHead() {
  if (closed_) return;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(server_.options().headerLimit, UINT32_MAX)));
  // The body limit depends on the route, known once the head is in; until then none.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  route_ = nullptr;
  const auto now = SteadyClock::now();
  markWaiting(now);  // the head has begun to come
  setDeadline(server_.options().requestTimeout, now);
  // The whole head is mostly in the buffer already: parsed here, without another read.
  error_code ec;
  while (buffer_.size() > 0 && !parser_->is_header_done()) {
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (ec || parser_->is_header_done()) {
    onHeader(ec);
    return;
  }
  http::async_read_header(socket_, buffer_, *parser_,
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
      LOG_DEBUG << "HTTP bad request from " << peer_->address << ": " << ec.message();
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
  // The route may refuse on the head alone (credentials), before any body byte is read.
  if (route_ && route_->options.admit && !admitted()) return;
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
    setDeadline(server_.options().contentTimeout);
    asio::async_write(socket_, asio::buffer(smallAnswer_),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (ec) return self->close();
                        self->readBody();
                      });
    return;
  }
  readBody();
}

bool ServerSession::admitted() {
  auto request = makeRequest(false);
  auto& msg = parser_->get();
  auto response = std::make_shared<Response>(channel_, request->method() == "HEAD", false, msg.version());
  // A refusal is answered at once and the connection closes after it: the body is not read.
  waiting_ = true;
  self_ = shared_from_this();
  closeAfterAnswer_ = true;
  bool admit = false;
  try {
    admit = route_->options.admit(response, request);
  } catch (const std::exception& e) {
    LOG_ERROR << "HTTP admission failed for " << request->method() << " " << request->path() << ": " << e.what();
  } catch (...) {
    LOG_ERROR << "HTTP admission failed for " << request->method() << " " << request->path();
  }
  if (!response->cancel()) return false;  // answered (on this thread: the answer is on its way)
  // Not answered: nothing of it goes out.
  waiting_ = false;
  self_.reset();
  if (!admit) {
    close();
    return false;
  }
  closeAfterAnswer_ = false;
  return true;
}

void ServerSession::readBody() {
  if (closed_) return;
  bodyStart_ = SteadyClock::now();
  bodyBytes_ = 0;
  readBodyPart();
}

void ServerSession::readBodyPart() {
  if (closed_) return;
  if (parser_->is_done()) {
    onBody({});
    return;
  }
  // Each read has its own time-out, and the whole body a bound that grows with what came.
  const auto& options = server_.options();
  const auto now = SteadyClock::now();
  markWaiting(now);
  const auto earned = std::chrono::milliseconds(options.bodyMinRate > 0 ? bodyBytes_ * 1000 / options.bodyMinRate : 0);
  setDeadline(std::min(options.bodyReadTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    bodyStart_ + options.bodyTimeout + earned - now)),
              now);
  http::async_read_some(socket_, buffer_, *parser_,
                        [self = shared_from_this()](const error_code& ec, std::size_t n) {
                          if (self->closed_) return;
                          if (ec) return self->onBody(ec);
                          self->bodyBytes_ += n;
                          self->readBodyPart();
                        });
}

void ServerSession::onBody(const error_code& ec) {
  if (closed_) return;
  if (ec) {
    if (ec == http::error::body_limit) {
      respondError(413);
    } else if (isParseError(ec)) {
      LOG_DEBUG << "HTTP bad request from " << peer_->address << ": " << ec.message();
      respondError(400);
    } else {
      close();
    }
    return;
  }
  dispatch();
}

RequestPtr ServerSession::makeRequest(bool withBody) {
  auto& msg = parser_->get();
  Headers headers;
  headers.reserve(16);
  for (const auto& f : msg) {
    headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  return std::make_shared<Request>(std::string(msg.method_string()), std::string(msg.target()), std::move(headers),
                                   withBody ? std::move(msg.body()) : std::string(), peer_, msg.version());
}

void ServerSession::dispatch() {
  clearDeadline();  // the handler may take its time; nothing is pending
  idle_->since.store(0);
  auto& msg = parser_->get();
  const bool keepAlive = msg.keep_alive();
  const unsigned version = msg.version();
  auto request = makeRequest(true);
  parser_.reset();
  auto response = std::make_shared<Response>(channel_, request->method() == "HEAD", keepAlive, version);

  if (!route_) {
    waiting_ = true;
    self_ = shared_from_this();
    response->write(404);
    return;
  }
  waiting_ = true;
  self_ = shared_from_this();
  if (route_->options.onIoThread || (route_->options.onIoThreadWhen && route_->options.onIoThreadWhen(*request))) {
    // An answer written in there may already be out (and the next request being read)
    // when the handler returns.
    if (!invokeHandler(*route_, response, request)) handlerFailed(response->cancel());
    return;
  }
  // Handlers that may block run on the handler pool, never on this I/O thread.
  asio::post(server_.handlerExecutor(), [self = shared_from_this(), route = route_, response = std::move(response),
                                         request = std::move(request)]() mutable {
    if (invokeHandler(*route, response, request)) return;
    const bool unanswered = response->cancel();
    auto ex = self->executor();
    asio::post(ex, [self = std::move(self), unanswered] { self->handlerFailed(unanswered); });
  });
}

// After an exception out of the handler: an unanswered request closes the connection at
// once, an answered one after its answer went out.
void ServerSession::handlerFailed(bool unanswered) {
  if (closed_) return;
  if (unanswered) {
    close();
    return;
  }
  closeAfterAnswer_ = true;
  if (!waiting_ && !sending_) close();  // the answer is out already
}

void ServerSession::sendAnswer(std::shared_ptr<Response> response) {
  if (closed_ || !waiting_) return;
  waiting_ = false;
  auto keep = std::move(self_);  // the write below holds the session from here on
  out_.clear();
  out_.reserve(1 + response->parts_.size());
  out_.push_back(BodyPart::memory(response->head_));
  if (!response->headOnly_) out_.insert(out_.end(), response->parts_.begin(), response->parts_.end());
  outPart_ = 0;
  outOffset_ = 0;
  outKeepAlive_ = response->keepAlive_ && !closeAfterAnswer_;
  // The response rides along until the bytes left, so its release time covers the write.
  sending_ = std::move(response);
  answerStart_ = SteadyClock::now();
  pump();
}

// Writes the answer straight to the non-blocking socket, as much per call as it takes:
// runs of memory parts with one gathered sendmsg, file stretches with sendfile. When the
// socket is full it waits until it is writable again.
void ServerSession::pump() {
  if (closed_ || !sending_) return;
  const int fd = socket_.native_handle();
  while (outPart_ < out_.size()) {
    const BodyPart& part = out_[outPart_];
    ssize_t n = 0;
    if (part.isFile()) {
      off_t at = static_cast<off_t>(part.offset + outOffset_);
      n = ::sendfile(fd, part.fd, &at, static_cast<std::size_t>(part.size - outOffset_));
      if (n == 0) {  // the file is shorter than the answer promised
        LOG_ERROR << "HTTP answer to " << peer_->address << " cut short: its file ended early";
        close();
        return;
      }
    } else {
      std::array<iovec, kMaxGather> iov{};
      int count = 0;
      std::size_t i = outPart_;
      for (; i < out_.size() && !out_[i].isFile() && count < kMaxGather; ++i, ++count) {
        const std::size_t skip = i == outPart_ ? static_cast<std::size_t>(outOffset_) : 0;
        iov[count].iov_base = const_cast<char*>(out_[i].bytes.data() + skip);
        iov[count].iov_len = out_[i].bytes.size() - skip;
      }
      msghdr message{};
      message.msg_iov = iov.data();
      message.msg_iovlen = static_cast<std::size_t>(count);
      // A file stretch follows: let the head share its first packet.
      const int more = i < out_.size() ? MSG_MORE : 0;
      n = ::sendmsg(fd, &message, MSG_NOSIGNAL | more);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The peer has contentTimeout from the start of the answer to take it all.
        if (deadline_ == SteadyClock::time_point::max()) {
          setDeadline(std::chrono::duration_cast<std::chrono::milliseconds>(server_.options().contentTimeout -
                                                                            (SteadyClock::now() - answerStart_)));
        }
        socket_.async_wait(Socket::wait_write, [self = shared_from_this()](const error_code& ec) {
          if (ec) return self->close();
          self->pump();
        });
        return;
      }
      close();  // the peer went away
      return;
    }
    // Advance over the parts the bytes covered.
    auto left = static_cast<std::uint64_t>(n);
    while (left > 0 && outPart_ < out_.size()) {
      const std::uint64_t rest = out_[outPart_].size - outOffset_;
      if (left < rest) {
        outOffset_ += left;
        left = 0;
      } else {
        left -= rest;
        ++outPart_;
        outOffset_ = 0;
      }
    }
  }
  clearDeadline();
  out_.clear();
  auto sent = std::move(sending_);
  onWritten({}, outKeepAlive_);
  sent.reset();  // release time: the bytes have left
}

void ServerSession::onWritten(const error_code& ec, bool keepAlive) {
  if (closed_) return;
  if (ec) {
    close();
    return;
  }
  if (!keepAlive || closeAfterAnswer_) {
    lingerClose();
    return;
  }
  // The next request is read once the loop has run what else is ready: the read tries the
  // socket at once, and right after the answer went out the peer can hardly have sent its
  // next request yet, so a read started here would nearly always come back empty and cost
  // a system call more per request. A moment later the request is mostly there.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->readHeader(true); });
}

void ServerSession::abandoned() {
  if (closed_ || !waiting_) return;
  close();  // nobody will answer this request
}

void ServerSession::respondError(int status) {
  smallAnswer_ = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  parser_.reset();
  idle_->since.store(0);
  setDeadline(server_.options().contentTimeout);
  asio::async_write(socket_, asio::buffer(smallAnswer_),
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
  socket_.shutdown(Socket::shutdown_send, ignored);
  setDeadline(kLingerTime);  // one deadline for the whole drain
  if (!drain_) drain_ = std::make_unique<std::array<char, 4096>>();
  drain();
}

void ServerSession::drain() {
  socket_.async_read_some(asio::buffer(*drain_), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec || self->closed_) return self->close();
    self->drain();
  });
}

void ServerSession::close() {
  if (closed_) return;
  closed_ = true;
  waiting_ = false;
  error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  clearDeadline();
  timer_.cancel();
  out_.clear();
  auto sent = std::move(sending_);
  auto keep = std::move(self_);  // released when this returns
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Server::Impl

std::uint64_t Server::Impl::enroll(const std::shared_ptr<detail::ServerSession>& s, std::shared_ptr<IdleMark> idle) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  auto id = nextSessionId_++;
  sessions_.emplace(id, Enrolled{s, std::move(idle)});
  return id;
}

bool Server::Impl::reclaimIdle() {
  std::weak_ptr<detail::ServerSession> oldest;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    const Enrolled* best = nullptr;
    std::int64_t bestSince = 0;
    for (const auto& [id, entry] : sessions_) {
      const std::int64_t since = entry.idle->since.load();
      if (since == 0 || entry.idle->claimed.load()) continue;
      if (!best || since < bestSince) {
        best = &entry;
        bestSince = since;
      }
    }
    if (!best || best->idle->claimed.exchange(true)) return false;
    oldest = best->session;  // locked outside: its release may end the session, which withdraws
  }
  auto session = oldest.lock();
  if (!session) return true;  // going away by itself
  auto ex = session->executor();
  asio::post(ex, [session = std::move(session)] { session->reclaim(); });
  return true;
}

void Server::Impl::logLimitReached() {
  const auto now = std::chrono::steady_clock::now();
  if (lastRefusalLog_ != std::chrono::steady_clock::time_point{} && now - lastRefusalLog_ < kRefusalLogPeriod) return;
  LOG_WARN << "HTTP connection limit " << options_.maxConnections << " reached: refused " << refusedSinceLog_
           << " connection(s), closed " << reclaimedSinceLog_ << " idle connection(s)";
  refusedSinceLog_ = 0;
  reclaimedSinceLog_ = 0;
  lastRefusalLog_ = now;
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
  closeOnExec(acceptor_.native_handle());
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
  // Connections take the I/O loops in turn.
  auto& loop = *iocs_[nextLoop_++ % iocs_.size()];
  acceptor_.async_accept(loop, [this, &loop](const error_code& ec, Socket socket) {
    onAccept(ec, std::move(socket), loop);
  });
}

void Server::Impl::onAccept(const error_code& ec, Socket socket, const asio::io_context& loop) {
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
    // An idle connection makes room for this one; without one, this one is refused.
    if (reclaimIdle()) {
      ++reclaimedSinceLog_;
      logLimitReached();
    } else {
      ++refusedSinceLog_;
      logLimitReached();
      socket.close(ignored);
      doAccept();
      return;
    }
  }
  closeOnExec(socket.native_handle());
  socket.set_option(tcp::no_delay(true), ignored);
  error_code epEc;
  auto remote = socket.remote_endpoint(epEc);
  Peer peer = epEc ? Peer::fromAddress("") : Peer::fromAddress(remote.address().to_string(), remote.port());
  auto session = std::make_shared<detail::ServerSession>(*this, std::move(socket), std::move(peer));
  session->setId(enroll(session, session->idleMark()));
  session->setChannel(std::make_shared<detail::SessionChannel>(gate_, session, &loop));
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
    for (auto& [id, entry] : sessions_) {
      if (auto s = entry.session.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    auto ex = s->executor();
    asio::post(ex, [s] { s->close(); });
  }
  releaseLoops();
}

// Lets the loops and the handler pool end once their queued work is done.
void Server::Impl::releaseLoops() {
  std::lock_guard<std::mutex> lock(guardsMutex_);
  for (auto& guard : guards_) guard.reset();
  guards_.clear();
}

void Server::Impl::runLoop(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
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
  {
    std::lock_guard<std::mutex> lock(guardsMutex_);
    for (auto& loop : iocs_) guards_.push_back(asio::make_work_guard(*loop));
    guards_.push_back(asio::make_work_guard(handlers_));
  }
  asio::post(acceptStrand_, [this] { doAccept(); });
  auto thread = [this](const char* name, asio::io_context& ioc) {
    return std::thread([this, name, &ioc] {
      concurrency::nameThisThread(name);
      blockSigpipe();
      serverOfThisThread = this;
      loopOfThisThread = &ioc;
      gateOfThisThread = gate_.get();
      runLoop(ioc);
    });
  };
  try {
    for (auto& loop : iocs_) ioThreads_.push_back(thread("http_srv_io", *loop));
    const unsigned handlers = std::max(1u, options_.threads);
    for (unsigned i = 0; i < handlers; ++i) handlerThreads_.push_back(thread("http_srv_work", handlers_));
  } catch (const std::exception& e) {
    LOG_ERROR << "HTTP server: cannot start its threads: " << e.what();
    stopping_ = true;
    asio::post(acceptStrand_, [this] { closeAll(); });
    if (ioThreads_.empty()) {  // nobody would run the close: end the loops right here
      releaseLoops();
      for (auto& loop : iocs_) loop->stop();
      handlers_.stop();
    }
  }
  // The I/O loops end first (every connection closed); handlers still running may then
  // finish, their answers going nowhere.
  for (auto& t : ioThreads_) t.join();
  if (handlerThreads_.empty()) handlers_.stop();
  for (auto& t : handlerThreads_) t.join();
  ioThreads_.clear();
  handlerThreads_.clear();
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
  if (serverOfThisThread == this) return;  // called from a handler or an I/O thread
  stateCv_.wait(lock, [this] { return state_ == State::Stopped; });
}

// ---------------------------------------------------------------------------------------
// Server

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { impl_->stop(); }

void Server::route(std::string method, std::string path, Handler handler, RouteOptions options) {
  Route r = makeRoute(std::move(method), std::move(handler), options);
  r.exact = true;
  r.path = std::move(path);
  impl_->addRoute(std::move(r));
}

void Server::routeRegex(std::string method, const std::string& pattern, Handler handler,
                        RouteOptions options) {
  Route r = makeRoute(std::move(method), std::move(handler), options);
  r.exact = false;
  r.path = pattern;
  r.regex = std::regex(pattern, std::regex::ECMAScript);
  r.regexPrefix = literalPrefix(pattern);
  impl_->addRoute(std::move(r));
}

void Server::onMethod(std::string method, Handler handler, RouteOptions options) {
  impl_->addMethod(makeRoute(std::move(method), std::move(handler), options));
}

void Server::setFallback(Handler handler, RouteOptions options) {
  impl_->setFallback(makeRoute({}, std::move(handler), options));
}

void Server::listen() { impl_->listen(); }
std::uint16_t Server::port() const { return impl_->port(); }
void Server::start() { impl_->start(); }
void Server::stop() { impl_->stop(); }

}  // namespace web
