/*
 * Decides whether a request may use an admin or a statistics route. The header value is split into
 * user and password, the peer address is reduced to a loopback flag, and the authenticator applies
 * the rule of the route to the three. authorized makes the bare decision; checkAuthorization adds
 * the log line and the challenge for a refusal. Checks and password changes take the same mutex,
 * so a reload may run beside requests.
 */
#include "admin/basic_authenticator.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/ip/address.hpp>

#include "common/base64.h"
#include "common/logger.h"

namespace admin {

namespace {

constexpr char kAdminUser[] = "admin";
constexpr char kStatUser[] = "stat";

}  // namespace

void warnWhenAdminIsLoopbackOnly(const std::string& adminPassword) {
  if (adminPassword.empty()) LOG_WARN << "admin_password is empty: the admin routes answer loopback clients only";
}

bool secretEquals(const std::string& a, const std::string& b) {
  // Compare fixed-size digests so neither the length nor the contents leak through timing.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  // Sizes are passed explicitly, so a zero byte is part of the secret: "abc" and "abc" followed by
  // a zero byte give different digests.
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof(da)) == 0;
}

BasicAuthenticator::BasicAuthenticator(const std::string& adminPassword,
                                       const std::string& statPassword)
    : adminPassword(adminPassword), statPassword(statPassword) {}

// Both change under one lock, so no check sees the new admin password beside the old stat
// password.
void BasicAuthenticator::setPasswords(const std::string& admin, const std::string& stat) {
  std::lock_guard<std::mutex> lock(mutex);
  adminPassword = admin;
  statPassword = stat;
}

bool BasicAuthenticator::adminPasswordEmpty() const {
  std::lock_guard<std::mutex> lock(mutex);
  return adminPassword.empty();
}

// The caller must hold the mutex. It is not recursive, so calling a locking method such as
// adminPasswordEmpty from here would lock it twice.
bool BasicAuthenticator::checkAdminLocked(const std::string& user, const std::string& password,
                                          bool loopbackPeer) const {
  // This has to come before the comparison: a remote peer sending "admin:" has an empty password,
  // which would equal the empty stored one.
  if (adminPassword.empty()) return loopbackPeer;
  // Evaluate both parts so the time does not tell whether the user name was right.
  const bool userOk = user == kAdminUser;
  const bool passwordOk = secretEquals(password, adminPassword);
  return userOk && passwordOk;
}

bool BasicAuthenticator::checkAdmin(const std::string& user, const std::string& password,
                                    bool loopbackPeer) const {
  std::lock_guard<std::mutex> lock(mutex);
  return checkAdminLocked(user, password, loopbackPeer);
}

bool BasicAuthenticator::check(const std::string& user, const std::string& password,
                               bool loopbackPeer) const {
  std::lock_guard<std::mutex> lock(mutex);
  (void)loopbackPeer;
  if (statPassword.empty()) return true;
  if (user == kStatUser && secretEquals(password, statPassword)) return true;
  // A set stat password is always asked for: an empty admin password opens the admin
  // routes to loopback peers, never the statistics past their own password.
  if (adminPassword.empty()) return false;
  // The admin password is not empty at this point, so the flag is not consulted; a loopback peer
  // gains nothing on this route.
  return checkAdminLocked(user, password, false);
}

Credentials parseBasicCredentials(const std::string& value) {
  Credentials out;
  // The search is case-sensitive and not tied to the start. In "Other Basic " plus the encoded
  // text it finds 6, so decoding starts at 12; "basic " is not found and leaves both fields empty.
  const auto basic = value.find("Basic ");
  if (basic == std::string::npos) return out;
  const std::string decoded = base64UrlDecode(value.substr(basic + 6));
  const auto colon = decoded.find(':');
  // Empty credentials are no error of their own; the rule of the route still decides whether they
  // are enough.
  if (colon == std::string::npos) return out;
  out.user = decoded.substr(0, colon);
  out.password = decoded.substr(colon + 1);
  return out;
}

bool isLoopbackAddress(const std::string& address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return false;
  if (parsed.is_v6()) {
    const auto v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    }
  }
  return parsed.is_loopback();
}

std::string displayAddress(const std::string& address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(address, ec);
  // The conversion below accepts mapped addresses only, so everything else, unparsable text
  // included, leaves here as it came.
  if (ec || !parsed.is_v6() || !parsed.to_v6().is_v4_mapped()) return address;
  return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6()).to_string();
}

bool authorized(bool adminRoute, const BasicAuthenticator& authenticator, const std::string& authorizationValue,
                const std::string& peerAddress) {
  const Credentials credentials = parseBasicCredentials(authorizationValue);
  const bool loopback = isLoopbackAddress(peerAddress);
  return adminRoute ? authenticator.checkAdmin(credentials.user, credentials.password, loopback)
                    : authenticator.check(credentials.user, credentials.password, loopback);
}

AuthorizationResult checkAuthorization(bool adminRoute, const BasicAuthenticator& authenticator,
                                       const std::string& authorizationValue,
                                       const std::string& peerAddress, bool logPeer) {
  AuthorizationResult result;
  result.allowed = authorized(adminRoute, authenticator, authorizationValue, peerAddress);
  if (!result.allowed) {
    if (logPeer) {
      LOG_WARN << "Unauthorized request from " << peerAddress;
    } else {
      LOG_WARN << "Unauthorized request";
    }
    // The challenge is filled in only for a refusal. Clients keep credentials per realm, so the
    // two route kinds use different names; changing either text also breaks the table test, which
    // compares it whole.
    result.wwwAuthenticate = std::string("Basic realm=\"") +
                             (adminRoute ? "Edgecast Admin" : "Edgecast") +
                             "\", charset=\"UTF-8\"";
  }
  return result;
}

}  // namespace admin
