#include "admin/config_passwords.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kSource = "/etc/vexa/service.json";

struct Case {
  const char* text;
  bool loads;
  const char* admin;    // when it loads
  const char* stat;     // when it loads
  const char* failure;  // when it does not
};

TEST(ReadPasswords, JsonStringsAndNumbersArePasswords) {
  const Case cases[] = {
      {R"({})", true, "", "", ""},
      {R"({"admin_password": "a", "stat_password": "s"})", true, "a", "s", ""},
      {R"({"admin_password": ""})", true, "", "", ""},
      {R"({"stat_password": "p\u00e4ss \"w\" \\"})", true, "", "p\xc3\xa4ss \"w\" \\", ""},
      // A number is the password its digits spell, as the file writes them.
      {R"({"admin_password": 123456})", true, "123456", "", ""},
      {R"({"admin_password": 0, "stat_password": 7})", true, "0", "7", ""},
      {R"({"admin_password":-1.50,"stat_password":1e3})", true, "-1.50", "1e3", ""},
      {R"({"admin_password": 12345678901234567890123456789})", true, "12345678901234567890123456789", "", ""},
      {"{\"admin_password\"\n  :\t 42 , \"stat_password\": 5E-2}", true, "42", "5E-2", ""},
      // The later of two members wins, as for every other key the JSON reader gives.
      {R"({"admin_password": {}, "admin_password": "a"})", true, "a", "", ""},
      {R"({"admin_password": "a", "admin_password": 99})", true, "99", "", ""},
      // A top level that is no object holds no password (the service's loader judges it).
      {R"([{"admin_password": 5}])", true, "", "", ""},
      {R"({"admin_password": {"x": "y"}})", false, "", "",
       R"(can`t read admin password (a JSON string or number): "admin_password" is an object in )"},
      {R"({"admin_password": {}})", false, "", "", R"("admin_password" is an object in )"},
      {R"({"admin_password": ["a"]})", false, "", "", R"("admin_password" is an array in )"},
      {R"({"admin_password": [123456]})", false, "", "", R"("admin_password" is an array in )"},
      {R"({"admin_password": true})", false, "", "", R"("admin_password" is true in )"},
      {R"({"admin_password": false})", false, "", "", R"("admin_password" is false in )"},
      {R"({"admin_password": null})", false, "", "", R"("admin_password" is null in )"},
      {R"({"admin_password": "a", "stat_password": {"x": "y"}})", false, "", "",
       R"(can`t read stat password (a JSON string or number): "stat_password" is an object in )"},
      {R"({"stat_password": []})", false, "", "", R"("stat_password" is an array in )"},
      {R"({"stat_password": true})", false, "", "", R"("stat_password" is true in )"},
      {R"({"stat_password": null})", false, "", "", R"("stat_password" is null in )"},
      {R"({"admin_password": "a",)", false, "", "", "Config parse error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    admin::Passwords passwords{"before", "before"};
    std::string failure;
    EXPECT_EQ(admin::readPasswords(std::string(c.text), kSource, passwords, failure), c.loads);
    if (c.loads) {
      EXPECT_EQ(passwords.admin, c.admin);
      EXPECT_EQ(passwords.stat, c.stat);
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
      EXPECT_EQ(failure.compare(failure.size() - kSource.size(), kSource.size(), kSource), 0) << failure;
      // A refused text leaves the passwords alone.
      EXPECT_EQ(passwords.admin, "before");
      EXPECT_EQ(passwords.stat, "before");
    }
  }
}

// The value of a refused password is the password meant, or holds it: the reason, which goes
// to the log and to the client, names its kind only.
TEST(ReadPasswords, TheReasonNeverHoldsTheValue) {
  for (const char* text : {R"({"admin_password": [918273645]})", R"({"admin_password": ["918273645"]})",
                           R"({"stat_password": {"pw": "918273645"}})", R"({"stat_password": {"918273645": 1}})"}) {
    admin::Passwords passwords;
    std::string failure;
    EXPECT_FALSE(admin::readPasswords(std::string(text), kSource, passwords, failure)) << text;
    EXPECT_EQ(failure.find("918273645"), std::string::npos) << failure;
  }
}

}  // namespace
