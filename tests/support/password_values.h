#pragma once
// The JSON values a configuration may give "admin_password" or "stat_password", for the
// loader tests of every service: a string is the password, a number the password its
// digits spell; any other kind is refused, and the reason names the kind, never the value.
//
//   for (const char* key : testsupport::kPasswordKeys)
//     for (const auto& v : testsupport::kPasswordValues) { ... load {key: v.json} ... }
//   EXPECT_EQ(failure, testsupport::passwordRefusal(key, v, path));

#include <string>

namespace testsupport {

struct PasswordValue {
  const char* json;
  bool accepted;
  const char* outcome;  // accepted: the password; refused: how the reason names the value
};

inline constexpr const char* kPasswordKeys[] = {"admin_password", "stat_password"};

inline constexpr PasswordValue kPasswordValues[] = {
    {R"("s3cret")", true, "s3cret"},
    {R"("")", true, ""},
    {"123456", true, "123456"},
    {"-1.50", true, "-1.50"},
    {"1e3", true, "1e3"},
    {"true", false, "true"},
    {"false", false, "false"},
    {"null", false, "null"},
    {R"({"x": "918273"})", false, "an object"},
    {"{}", false, "an object"},
    {"[]", false, "an array"},
    {"[918273]", false, "an array"},
};

// The reason a refused value gives, e.g. can`t read admin password (a JSON string or number):
// "admin_password" is null in /etc/vexa/edgecast.json
inline std::string passwordRefusal(const std::string& key, const PasswordValue& value, const std::string& file) {
  const std::string user = key.substr(0, key.find('_'));
  return "can`t read " + user + " password (a JSON string or number): \"" + key + "\" is " + value.outcome + " in " +
         file;
}

}  // namespace testsupport
