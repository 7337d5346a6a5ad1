/*
 * Checks the credential rules from the header value down to the decision. Most cases are rows of
 * one table: each row builds a fresh authenticator, runs checkAuthorization and compares the
 * decision, and for a refusal also the challenge. Separate tests cover what a row can't show:
 * replacing passwords on a living object, splitting credentials, comparing secrets and displaying
 * addresses.
 */
#include "admin/basic_authenticator.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"

namespace {

using admin::BasicAuthenticator;
using admin::checkAuthorization;

std::string basic(const std::string& userColonPassword) {
  return "Basic " + base64Encode(userColonPassword);
}

// Rows fill the fields by position, so a new field or another order affects every row. The header
// value is a std::string because many rows build it at run time.
struct AuthCase {
  const char* adminPassword;
  const char* statPassword;
  bool adminRoute;
  std::string authorization;
  const char* peer;
  bool allowed;
};

// GoogleTest finds this function through the namespace of AuthCase, so it has to stay beside the
// type; without it a failing row would be printed as raw bytes.
void PrintTo(const AuthCase& c, std::ostream* os) {
  *os << "admin='" << c.adminPassword << "' stat='" << c.statPassword << "' "
      << (c.adminRoute ? "admin-route" : "stat-route") << " auth='" << c.authorization
      << "' peer=" << c.peer;
}

class AuthorizationTable : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthorizationTable, Decides) {
  const AuthCase& c = GetParam();
  BasicAuthenticator auth(c.adminPassword, c.statPassword);
  // The last argument only changes the wording of the log line, not the decision.
  auto result = checkAuthorization(c.adminRoute, auth, c.authorization, c.peer, false);
  EXPECT_EQ(result.allowed, c.allowed);
  if (!result.allowed) {
    EXPECT_EQ(result.wwwAuthenticate,
              c.adminRoute ? R"(Basic realm="Edgecast Admin", charset="UTF-8")"
                           : R"(Basic realm="Edgecast", charset="UTF-8")");
  }
}

// The same remote host in plain and in IPv4-mapped form, to show that mapping alone does not make
// a peer loopback.
const char* kRemote = "192.0.2.10";
const char* kRemoteMapped = "::ffff:192.0.2.10";

// Test names carry the index of the row, so a row inserted in the middle renumbers those after it.
// A row reads: admin password, stat password, admin route or not, header value, peer, expected
// decision. For "pa", "ps", false, "stat:pa", the stat comparison fails, then the admin rule fails
// on the user name, so the request is refused. For an empty admin password with "admin:" from a
// remote peer, the loopback flag decides and is false.
INSTANTIATE_TEST_SUITE_P(
    Routes, AuthorizationTable,
    ::testing::Values(
        // Admin password set: only "admin" with it, from anywhere.
        AuthCase{"pa", "ps", true, basic("admin:pa"), kRemote, true},
        AuthCase{"pa", "ps", true, basic("admin:pa"), kRemoteMapped, true},
        AuthCase{"pa", "ps", true, basic("admin:px"), kRemote, false},
        AuthCase{"pa", "ps", true, basic("stat:ps"), kRemote, false},
        AuthCase{"pa", "ps", true, "", "127.0.0.1", false},
        AuthCase{"pa", "ps", false, basic("stat:ps"), kRemote, true},
        AuthCase{"pa", "ps", false, basic("admin:pa"), kRemote, true},
        AuthCase{"pa", "ps", false, basic("stat:pa"), kRemote, false},
        AuthCase{"pa", "ps", false, "", kRemote, false},
        // An empty stat password opens the statistics only.
        AuthCase{"pa", "", false, "", kRemote, true},
        AuthCase{"pa", "", true, "", kRemote, false},
        // An empty admin password opens the admin routes to loopback peers only.
        AuthCase{"", "ps", true, "", "127.0.0.1", true},
        AuthCase{"", "ps", true, "", "127.8.0.1", true},
        AuthCase{"", "ps", true, "", "::1", true},
        AuthCase{"", "ps", true, "", "::ffff:127.0.0.1", true},
        AuthCase{"", "ps", true, basic("admin:"), kRemote, false},
        AuthCase{"", "ps", true, "", kRemoteMapped, false},
        AuthCase{"", "ps", true, "", "not an address", false},
        // ...never the statistics past a set stat password, loopback or not.
        AuthCase{"", "ps", false, "", "127.0.0.1", false},
        AuthCase{"", "ps", false, "", "::1", false},
        AuthCase{"", "ps", false, basic("admin:"), "127.0.0.1", false},
        AuthCase{"", "ps", false, basic("stat:ps"), "127.0.0.1", true},
        AuthCase{"", "ps", false, "", kRemote, false},
        AuthCase{"", "ps", false, basic("stat:ps"), kRemote, true},
        AuthCase{"", "", false, "", kRemote, true},
        // Header forms: "Basic " anywhere, the URL-safe alphabet, no colon.
        AuthCase{"pa", "ps", true, "Other Basic " + base64Encode("admin:pa"), kRemote, true},
        AuthCase{"?>?", "ps", true, "Basic YWRtaW46Pz4_", kRemote, true},
        AuthCase{"pa", "ps", true, "basic " + base64Encode("admin:pa"), kRemote, false},
        AuthCase{"", "ps", false, "Basic " + base64Encode("statps"), kRemote, false}));

TEST(BasicAuthenticator, NewPasswordsApplyToLaterChecks) {
  // The same object is kept throughout, since the point is that a replaced password counts without
  // building a new authenticator.
  BasicAuthenticator auth("old", "s");
  EXPECT_TRUE(auth.checkAdmin("admin", "old", false));
  auth.setPasswords("new", "s2");
  EXPECT_FALSE(auth.checkAdmin("admin", "old", false));
  EXPECT_TRUE(auth.checkAdmin("admin", "new", false));
  EXPECT_FALSE(auth.check("stat", "s", false));
  EXPECT_TRUE(auth.check("stat", "s2", false));
  // Emptying the admin password switches the rule: the credentials accepted a moment ago now fail
  // from a remote peer, while a loopback peer passes with none.
  auth.setPasswords("", "s2");
  EXPECT_TRUE(auth.adminPasswordEmpty());
  EXPECT_FALSE(auth.checkAdmin("admin", "new", false));
  EXPECT_TRUE(auth.checkAdmin("", "", true));
}

TEST(Credentials, SplitAtTheFirstColon) {
  // The first colon is at 5, so the user is the 5 characters before it and the password is
  // everything from 6 on, later colons included.
  auto c = admin::parseBasicCredentials("Basic " + base64Encode("admin:a:b"));
  EXPECT_EQ(c.user, "admin");
  EXPECT_EQ(c.password, "a:b");
}

TEST(SecretEquals, ComparesWholeTexts) {
  EXPECT_TRUE(admin::secretEquals("", ""));
  EXPECT_TRUE(admin::secretEquals("abc", "abc"));
  EXPECT_FALSE(admin::secretEquals("abc", "abd"));
  // The explicit length keeps the zero byte in the text; built from the literal alone, it would
  // end at "abc" and be equal.
  EXPECT_FALSE(admin::secretEquals("abc", std::string("abc\0", 4)));
  // These differ only behind the zero byte, so a comparison that stops there would wrongly find
  // them equal.
  EXPECT_FALSE(admin::secretEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Addresses, MappedIpv4IsShownDotted) {
  EXPECT_EQ(admin::displayAddress("::ffff:10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(admin::displayAddress("10.1.2.3"), "10.1.2.3");
  // A genuine IPv6 address has no IPv4 form, and Boost's mapped conversion throws for it, so this
  // also checks that displayAddress tests for mapping first.
  EXPECT_EQ(admin::displayAddress("2001:db8::1"), "2001:db8::1");
}

}  // namespace
