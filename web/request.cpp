/*
 * Turns an address text into a peer record and a raw request target into path and query. The
 * constructor taking a Peer by value wraps it in a shared pointer and delegates to the one that
 * splits the target. Requests without a peer share one static empty record, so peer() can
 * dereference without a check.
 */
#include "web/request.h"

#include <boost/asio/ip/address.hpp>

namespace web {

Peer Peer::fromAddress(std::string_view addressText, std::uint16_t port) {
  Peer p;
  p.port = port;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(addressText), ec);
  if (ec) {
    p.rawAddress = addressText.empty() ? std::string("unknown") : std::string(addressText);
    p.address = "unknown";
    return p;
  }
  p.rawAddress = addr.to_string();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
    p.address = v4.to_string();
    p.loopback = v4.is_loopback();
  } else {
    p.address = p.rawAddress;
    p.loopback = addr.is_loopback();
  }
  return p;
}

namespace {

// The peer of a request made without one (an empty record, address "").
const std::shared_ptr<const Peer>& noPeer() {
  static const auto peer = std::make_shared<const Peer>();
  return peer;
}

}  // namespace

Request::Request() : peer_(noPeer()) {}

Request::Request(std::string method, std::string target, Headers headers, std::string body,
                 Peer peer, unsigned version)
    : Request(std::move(method), std::move(target), std::move(headers), std::move(body),
              std::make_shared<const Peer>(std::move(peer)), version) {}

Request::Request(std::string method, std::string target, Headers headers, std::string body,
                 std::shared_ptr<const Peer> peer, unsigned version)
    : method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      headers_(std::move(headers)),
      body_(std::move(body)),
      peer_(peer ? std::move(peer) : noPeer()) {
  // Searches the member, since the parameter is already moved from. "/a?b=1?c" gives path "/a" and
  // query "b=1?c".
  auto q = target_.find('?');
  if (q == std::string::npos) {
    path_ = target_;
  } else {
    path_ = target_.substr(0, q);
    query_ = target_.substr(q + 1);
  }
}

}  // namespace web
