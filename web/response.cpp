#include "web/response.h"

#include <boost/beast/http/status.hpp>

#include "common/logger.h"

namespace web {

namespace {

bool validFieldText(std::string_view s, bool isName) {
  if (isName && s.empty()) return false;
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
    if (isName && (c == ':' || c == ' ' || c == '\t')) return false;
  }
  return true;
}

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
  return answered_.compare_exchange_strong(expected, true);
}

bool Response::answer(int status, const Headers& headers, std::size_t bodySize) {
  status_ = status;
  head_.clear();
  head_.reserve(128 + headers.size() * 48);
  head_ += "HTTP/1.1 ";
  head_ += std::to_string(status);
  head_ += ' ';
  head_ += reasonPhrase(status);
  head_ += "\r\n";
  headers_.clear();
  headers_.reserve(headers.size() + 2);
  bool connectionSet = false;
  for (const auto& [name, value] : headers) {
    if (!validFieldText(name, true) || !validFieldText(value, false)) {
      LOG_WARN << "HTTP answer header dropped: invalid characters in field " << name.size()
               << " bytes long";
      continue;
    }
    // The layer frames the body itself.
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Connection")) {
      if (containsToken(value, "close")) keepAlive_ = false;
      connectionSet = true;
    }
    headers_.add(name, value);
  }
  headers_.add("Content-Length", std::to_string(bodySize));
  if (!connectionSet) {
    if (!keepAlive_) {
      headers_.add("Connection", "close");
    } else if (requestVersion_ < 11) {
      headers_.add("Connection", "keep-alive");
    }
  }
  for (const auto& [name, value] : headers_) {
    head_ += name;
    head_ += ": ";
    head_ += value;
    head_ += "\r\n";
  }
  head_ += "\r\n";
  bytes_ = head_.size() + (headOnly_ ? 0 : bodySize);
  return true;
}

bool Response::write(int status, std::string body, const Headers& headers) {
  if (!cancel()) return false;
  answer(status, headers, body.size());
  ownedBody_ = std::move(body);
  if (!ownedBody_.empty()) pieces_.emplace_back(ownedBody_);
  ready_.store(true);
  if (channel_) channel_->deliver(shared_from_this());
  return true;
}

bool Response::writeView(int status, const Headers& headers, std::string_view body,
                         std::shared_ptr<const void> keeper) {
  if (!cancel()) return false;
  answer(status, headers, body.size());
  if (!body.empty()) pieces_.push_back(body);
  keeper_ = std::move(keeper);
  ready_.store(true);
  if (channel_) channel_->deliver(shared_from_this());
  return true;
}

bool Response::writePieces(int status, const Headers& headers,
                           std::vector<std::string_view> pieces,
                           std::shared_ptr<const void> keeper) {
  if (!cancel()) return false;
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  answer(status, headers, total);
  pieces_.reserve(pieces.size());
  for (auto p : pieces) {
    if (!p.empty()) pieces_.push_back(p);
  }
  keeper_ = std::move(keeper);
  ready_.store(true);
  if (channel_) channel_->deliver(shared_from_this());
  return true;
}

std::string Response::body() const {
  if (!ready_.load()) return {};
  std::string out;
  for (auto p : pieces_) out.append(p);
  return out;
}

}  // namespace web
