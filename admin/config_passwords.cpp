#include "admin/config_passwords.h"

#include <memory>
#include <utility>

#include <json/reader.h>

#include "common/settings/key_table.h"

namespace admin {

namespace {

// The kind of a value that is not a string: true, false and null as written, the rest by
// its type only.
std::string kindOf(const Json::Value& value) {
  if (value.isNull()) return "null";
  if (value.isBool()) return value.asBool() ? "true" : "false";
  if (value.isNumeric()) return "a number";
  if (value.isArray()) return "an array";
  return "an object";
}

bool readOne(const Json::Value& top, const char* key, const char* error, const std::string& source,
             std::string& password, std::string& failure) {
  password.clear();
  if (!top.isObject() || !top.isMember(key)) return true;
  const Json::Value& value = top[key];
  if (!value.isString()) {
    failure = settings::invalidValueText(error, key, kindOf(value), source);
    return false;
  }
  password = value.asString();
  return true;
}

}  // namespace

bool readPasswords(const Json::Value& top, const std::string& source, Passwords& passwords, std::string& failure) {
  Passwords read;
  if (!readOne(top, "admin_password", "can`t read admin password (a JSON string)", source, read.admin, failure) ||
      !readOne(top, "stat_password", "can`t read stat password (a JSON string)", source, read.stat, failure)) {
    return false;
  }
  passwords = std::move(read);
  return true;
}

bool readPasswords(const std::string& text, const std::string& source, Passwords& passwords, std::string& failure) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    failure = "Config parse error: " + errors + " in " + source;
    return false;
  }
  return readPasswords(root, source, passwords, failure);
}

}  // namespace admin
