#pragma once
// HTTP Basic credential check of the admin endpoints, shared by the services.
//
// Users: "admin" (admin routes and statistics) and "stat" (statistics only). An empty admin
// password does not open the admin routes to everyone: they are then served to loopback
// peers only. An empty stat password opens the statistics route; a set one is always asked
// for. Passwords are compared in
// constant time and can be replaced at run time (configuration reload).

#include <mutex>
#include <string>

namespace admin {

class BasicAuthenticator {
 public:
  BasicAuthenticator(const std::string& adminPassword, const std::string& statPassword);

  // Replaces both passwords; requests checked afterwards use the new ones.
  void setPasswords(const std::string& adminPassword, const std::string& statPassword);

  // The statistics route: true when the stat password is empty, for "stat" with the stat
  // password, and for "admin" with the (non-empty) admin password. A set stat password is
  // asked for from loopback peers too, also when the admin password is empty.
  bool check(const std::string& user, const std::string& password, bool loopbackPeer) const;

  // The admin routes: "admin" with the (non-empty) admin password; with an empty admin
  // password, any request from a loopback peer and nothing else.
  bool checkAdmin(const std::string& user, const std::string& password, bool loopbackPeer) const;

  bool adminPasswordEmpty() const;

 private:
  bool checkAdminLocked(const std::string& user, const std::string& password,
                        bool loopbackPeer) const;

  mutable std::mutex mutex;
  std::string adminPassword;
  std::string statPassword;
};

// The start-up and reload Warning of a service whose admin password is empty.
void warnWhenAdminIsLoopbackOnly(const std::string& adminPassword);

// Constant-time comparison of two secrets (the time does not depend on where they differ).
bool secretEquals(const std::string& a, const std::string& b);

// User and password of an "Authorization" value: the text after the first "Basic " is
// base64 (standard or URL-safe); the first ":" of the decoded text splits user and
// password. Both are empty when there is no "Basic " or no ":".
struct Credentials {
  std::string user;
  std::string password;
};
Credentials parseBasicCredentials(const std::string& authorizationValue);

// True for a peer on this host: 127.0.0.0/8, ::1, or ::ffff:127.x.x.x. Text that is not an
// address is not loopback.
bool isLoopbackAddress(const std::string& address);

// The peer address as logs show it: an IPv4-mapped IPv6 address in dotted IPv4 form,
// anything else unchanged.
std::string displayAddress(const std::string& address);

// Outcome of a credential test. When refused, the answer is 401 with kUnauthorizedBody
// and a "WWW-Authenticate" field whose value is wwwAuthenticate.
struct AuthorizationResult {
  bool allowed = false;
  std::string wwwAuthenticate;
};

inline constexpr const char* kUnauthorizedBody = "Unauthorized request\n";

// The same test without a log line or an answer.
bool authorized(bool adminRoute, const BasicAuthenticator& authenticator, const std::string& authorizationValue,
                const std::string& peerAddress);

// The credential test of one request. adminRoute selects the admin or the statistics
// rule. A refusal is logged as Warning "Unauthorized request", followed by " from " and
// the peer address when logPeer is set.
AuthorizationResult checkAuthorization(bool adminRoute, const BasicAuthenticator& authenticator,
                                       const std::string& authorizationValue,
                                       const std::string& peerAddress, bool logPeer);

}  // namespace admin
