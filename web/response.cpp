/*
 * Builds one HTTP answer in memory and hands it to its channel. The write methods first claim the
 * answer through cancel(), then compose the head, record the body as a list of memory or file
 * parts, set ready_ and deliver. A lost claim returns false and changes nothing. The destructor
 * abandons the channel if nobody claimed the answer, then frees the body's owner and runs the
 * release hook.
 */
#include "web/response.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/beast/http/status.hpp>

#include "common/logger.h"

namespace web {

namespace {

// An empty value passes, an empty name does not. CR or LF inside a field would end its line early
// and start another one. The explicit lengths 3 and 6 keep the NUL byte in the sets, where a plain
// C string would stop at it.
bool validFieldText(std::string_view s, bool isName) {
  if (isName && s.empty()) return false;
  static constexpr std::string_view kNeverInValue("\r\n\0", 3);
  static constexpr std::string_view kNeverInName("\r\n\0: \t", 6);
  for (char c : isName ? kNeverInName : kNeverInValue) {
    if (std::memchr(s.data(), c, s.size()) != nullptr) return false;
  }
  return true;
}

// Compares whole comma-separated items, trimmed of blanks and tabs and without regard to case:
// "keep-alive, Close" contains "close", "closed" does not.
bool containsToken(std::string_view value, std::string_view token) {
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view part = value.substr(i, j - i);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequals(part, token)) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

std::string_view reasonPhrase(int status) noexcept {
  if (status < 100 || status > 999) return "Unknown";
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text.empty() || text == "<unknown-status>") return "Unknown";
  return {text.data(), text.size()};
}

// Without a channel the write methods skip delivery, so the answer just stays in the object for
// headers() and body() to read.
std::shared_ptr<Response> Response::detached(bool headOnly) {
  return std::make_shared<Response>(nullptr, headOnly, true, 11);
}

Response::Response(std::shared_ptr<detail::Channel> channel, bool headOnly, bool keepAlive,
                   unsigned requestVersion)
    : channel_(std::move(channel)),
      start_(Clock::now()),
      headOnly_(headOnly),
      keepAlive_(keepAlive),
      requestVersion_(requestVersion) {}

Response::~Response() {
  // A successful write or cancel() has set answered_, so the channel is abandoned only when
  // neither happened. Exceptions are caught here because one leaving a destructor would terminate
  // the program.
  if (!answered_.load() && channel_) {
    try {
      channel_->abandon();
    } catch (const std::exception& e) {
      LOG_ERROR << "HTTP response release failed: " << e.what();
    } catch (...) {
    }
  }
  // The body's owner goes before the hook runs.
  keeper_.reset();
  ReleaseHook hook;
  {
    // The hook is swapped out under the lock and called after the lock is released, so its code
    // never runs while hookMutex_ is held.
    std::lock_guard<std::mutex> lock(hookMutex_);
    hook.swap(hook_);
  }
  if (hook) {
    try {
      hook(start_, Clock::now());
    } catch (const std::exception& e) {
      LOG_ERROR << "HTTP release hook failed: " << e.what();
    } catch (...) {
      LOG_ERROR << "HTTP release hook failed";
    }
  }
}

void Response::setReleaseHook(ReleaseHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex_);
  hook_ = std::move(hook);
}

bool Response::cancel() noexcept {
  bool expected = false;
  // The atomic exchange lets exactly one caller win, even between threads. Called from outside, it
  // makes later writes return false and keeps the destructor from abandoning the channel.
  return answered_.compare_exchange_strong(expected, true);
}

namespace {

// What the fields of an answer said about its connection.
struct ConnectionField {
  bool set = false;     // a Connection field is among them
  bool closes = false;  // and it names "close"
};

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// Appends the fields that may go out as given: a field with a forbidden byte is dropped
// (logged), and the framing fields are the layer's own.
ConnectionField appendFields(std::string& out, const Headers& headers) {
  ConnectionField connection;
  for (const auto& [name, value] : headers) {
    if (!validFieldText(name, true) || !validFieldText(value, false)) {
      LOG_WARN << "HTTP answer header dropped: invalid characters in field " << name.size()
               << " bytes long";
      continue;
    }
    // The layer frames the body itself.
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Connection")) {
      // Several Connection fields add up: one naming "close" is enough, and a later one does not
      // reset it. The field itself still goes out as given.
      if (containsToken(value, "close")) connection.closes = true;
      connection.set = true;
    }
    appendField(out, name, value);
  }
  return connection;
}

std::size_t fieldsSize(const Headers& headers) {
  std::size_t size = 0;
  // The 4 covers ": " and the line end: "Age" with "10" takes 3 + 2 + 4 = 9 bytes. Fields dropped
  // later are counted too, so this is an upper bound used for reserving.
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  return size;
}

}  // namespace

// Formats and checks the fields once, so that answers using the block copy its text instead of
// repeating the work. The two flags carry what finishHead() needs to know about Connection.
HeaderBlock::HeaderBlock(const Headers& headers) {
  text_.reserve(fieldsSize(headers));
  const ConnectionField connection = appendFields(text_, headers);
  connectionSet_ = connection.set;
  closes_ = connection.closes;
}

void Response::startHead(int status, std::size_t fieldsSize) {
  status_ = status;
  head_.clear();
  head_.reserve(fieldsSize + 128);  // with the status line, Content-Length, Connection and the blank line
  head_ += "HTTP/1.1 ";
  head_ += std::to_string(status);
  head_ += ' ';
  head_ += reasonPhrase(status);
  head_ += "\r\n";
}

void Response::finishHead(bool connectionSet, bool closes, std::size_t bodySize) {
  // Runs before the Connection choice below. HTTP/1.1 connections persist by default, so keeping
  // one alive is spelled out only for older requests, and closing is spelled out for both.
  if (closes) keepAlive_ = false;
  appendField(head_, "Content-Length", std::to_string(bodySize));
  if (!connectionSet) {
    if (!keepAlive_) {
      appendField(head_, "Connection", "close");
    } else if (requestVersion_ < 11) {
      appendField(head_, "Connection", "keep-alive");
    }
  }
  head_ += "\r\n";
  // An answer to a HEAD request still states the full Content-Length, but its body is not counted
  // as sent bytes.
  bytes_ = head_.size() + (headOnly_ ? 0 : bodySize);
}

void Response::answer(int status, const Headers& headers, std::size_t bodySize) {
  startHead(status, fieldsSize(headers));
  const ConnectionField connection = appendFields(head_, headers);
  finishHead(connection.set, connection.closes, bodySize);
}

void Response::answer(int status, const HeaderBlock& headers, std::size_t bodySize) {
  startHead(status, headers.text().size());
  head_ += headers.text();
  finishHead(headers.connectionSet(), headers.closes(), bodySize);
}

template <typename Fields>
bool Response::writeOwned(int status, std::string body, const Fields& headers) {
  if (!cancel()) return false;
  answer(status, headers, body.size());
  ownedBody_ = std::move(body);
  // The view must be taken from the member after the move: a short string keeps its characters
  // inside the object, so a view of the parameter would dangle.
  if (!ownedBody_.empty()) parts_.push_back(BodyPart::memory(ownedBody_));
  // Set after the head and parts are complete, since body() reads parts_ once it sees this flag,
  // and before the channel receives the object.
  ready_.store(true);
  if (channel_) channel_->deliver(shared_from_this());
  return true;
}

template <typename Fields>
bool Response::writeInParts(int status, const Fields& headers, std::vector<BodyPart> parts,
                            std::shared_ptr<const void> keeper) {
  if (!cancel()) return false;
  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.size;
  answer(status, headers, static_cast<std::size_t>(total));
  parts_.reserve(parts.size());
  for (const auto& p : parts) {
    // Empty parts add nothing to the total and are left out, so parts_ holds only entries with
    // bytes to send.
    if (p.size > 0) parts_.push_back(p);
  }
  keeper_ = std::move(keeper);
  ready_.store(true);
  if (channel_) channel_->deliver(shared_from_this());
  return true;
}

bool Response::write(int status, std::string body, const Headers& headers) {
  return writeOwned(status, std::move(body), headers);
}

bool Response::write(int status, std::string body, const HeaderBlock& headers) {
  return writeOwned(status, std::move(body), headers);
}

bool Response::writeView(int status, const Headers& headers, std::string_view body,
                         std::shared_ptr<const void> keeper) {
  if (!cancel()) return false;
  answer(status, headers, body.size());
  if (!body.empty()) parts_.push_back(BodyPart::memory(body));
  // The body bytes stay with the caller's owner; holding it here keeps them alive until this
  // object is destroyed.
  keeper_ = std::move(keeper);
  ready_.store(true);
  if (channel_) channel_->deliver(shared_from_this());
  return true;
}

bool Response::writePieces(int status, const Headers& headers,
                           std::vector<std::string_view> pieces,
                           std::shared_ptr<const void> keeper) {
  std::vector<BodyPart> parts;
  parts.reserve(pieces.size());
  for (auto p : pieces) parts.push_back(BodyPart::memory(p));
  return writeParts(status, headers, std::move(parts), std::move(keeper));
}

bool Response::writeParts(int status, const Headers& headers, std::vector<BodyPart> parts,
                          std::shared_ptr<const void> keeper) {
  return writeInParts(status, headers, std::move(parts), std::move(keeper));
}

bool Response::writeParts(int status, const HeaderBlock& headers, std::vector<BodyPart> parts,
                          std::shared_ptr<const void> keeper) {
  return writeInParts(status, headers, std::move(parts), std::move(keeper));
}

// Parses the composed head back into fields, so the result includes the Content-Length and
// Connection lines added by finishHead() and lacks the dropped ones. Before a write the head is
// empty and so is the list.
Headers Response::headers() const {
  Headers fields;
  std::string_view head(head_);
  std::size_t at = head.find("\r\n");  // past the status line
  while (at != std::string_view::npos) {
    at += 2;
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    const std::string_view line = head.substr(at, end - at);
    const std::size_t colon = line.find(':');  // a name holds none
    // Skips the colon and the blank that appendField() wrote: in "Age: 10" the colon is at 3 and
    // the value starts at 5.
    fields.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    at = end;
  }
  return fields;
}

std::string Response::body() const {
  if (!ready_.load()) return {};
  std::string out;
  for (const auto& p : parts_) {
    if (!p.isFile()) {
      out.append(p.bytes);
      continue;
    }
    const std::size_t at = out.size();
    out.resize(at + p.size);
    std::size_t got = 0;
    while (got < p.size) {
      // Reads at an explicit offset, so the descriptor's own file position is neither used nor
      // moved. An interrupted call is retried; a short read continues from where it stopped.
      const ssize_t n = ::pread(p.fd, out.data() + at + got, p.size - got, static_cast<off_t>(p.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // If the file ends early or a read fails, the unread tail is cut off and the next parts follow
    // directly, so the result can be shorter than Content-Length.
    out.resize(at + got);
  }
  return out;
}

}  // namespace web
