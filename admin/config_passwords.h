#pragma once
// The two passwords of the admin routes as every service's configuration gives them:
// "admin_password" and "stat_password" at the top level of the file, each a JSON string or
// a JSON number. They are read from the JSON document itself, for every service: a Boost
// property tree keeps true or null as the text it spells and an object or array as an empty
// text, so a password of another type would quietly become that text, or empty, which opens
// a route. A number is the password its digits spell, as written in the file (123456 is
// "123456", 007.50 would be refused by the JSON reader, 1e3 is "1e3"); true, false, null,
// an object or an array fails the load.
//
//   admin::Passwords passwords;
//   std::string failure;
//   if (!admin::readPasswords(text, path, passwords, failure)) return fail(failure);

#include <string>
#include <string_view>

#include <json/value.h>

namespace admin {

struct Passwords {
  std::string admin;  // "admin_password"
  std::string stat;   // "stat_password"
};

// Reads both keys of the top-level object `top` (a value that is not an object has neither),
// parsed from `text` (a number is taken as `text` spells it, from the value's offsets).
// An absent key gives "", a JSON string its text, a JSON number its digits. Any other value
// (true, false, null, an object, an array) gives false, with failure set to the Error line
// that names the key, the kind of value (never its content, which may be the password meant)
// and source:
//   can`t read admin password (a JSON string or number): "admin_password" is an object in /etc/vexa/edgecast.json
bool readPasswords(const Json::Value& top, std::string_view text, const std::string& source, Passwords& passwords,
                   std::string& failure);

// The same from a configuration's text; a text that does not parse as JSON fails with the
// parser's reason.
bool readPasswords(const std::string& text, const std::string& source, Passwords& passwords, std::string& failure);

}  // namespace admin
