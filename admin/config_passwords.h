#pragma once
// The two passwords of the admin routes as every service's configuration gives them:
// "admin_password" and "stat_password" at the top level of the file, each a JSON string.
// They are read from the JSON document itself, for every service: a Boost property tree
// keeps a number, true or null as the text it spells and an object or array as an empty
// text, so a password of another type would quietly become that text, or empty, which opens
// a route. Here any value but a string fails the load.
//
//   admin::Passwords passwords;
//   std::string failure;
//   if (!admin::readPasswords(text, path, passwords, failure)) return fail(failure);

#include <string>

#include <json/value.h>

namespace admin {

struct Passwords {
  std::string admin;  // "admin_password"
  std::string stat;   // "stat_password"
};

// Reads both keys of the top-level object `top` (a value that is not an object has neither).
// An absent key gives "", a JSON string its text. Any other value (a number, true, false,
// null, an object, an array) gives false, with failure set to the Error line that names the
// key, the kind of value (never its content, which may be the password meant) and source:
//   can`t read admin password (a JSON string): "admin_password" is a number in /etc/vexa/edgecast.json
bool readPasswords(const Json::Value& top, const std::string& source, Passwords& passwords, std::string& failure);

// The same from a configuration's text; a text that does not parse as JSON fails with the
// parser's reason.
bool readPasswords(const std::string& text, const std::string& source, Passwords& passwords, std::string& failure);

}  // namespace admin
