/*
 * Takes the two admin passwords out of a configuration's JSON. The text overload parses and hands
 * the document on together with its text; the other overload reads each key through readOne, which
 * accepts strings and numbers. Results gather in a local pair and reach the caller only when both
 * keys are good, so a failed load leaves the caller's passwords as they were.
 */
#include "admin/config_passwords.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <json/reader.h>

#include "common/settings/json_keys.h"

namespace admin {

namespace {

// Checks the characters, not the grammar: "1-2" would pass. It serves to notice offsets that do
// not point at a number in this text.
bool isNumberText(std::string_view spelled) {
  return !spelled.empty() && std::all_of(spelled.begin(), spelled.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  });
}

// A number as the file writes it: the reader keeps where each value stands in the text.
std::string numberText(const Json::Value& value, std::string_view text) {
  const ptrdiff_t start = value.getOffsetStart();
  const ptrdiff_t limit = value.getOffsetLimit();
  // The offsets form a half-open range. In {"admin_password": 1e3} the number spans 19 to 22, so
  // the three characters "1e3" are taken; asString would respell the value.
  if (start >= 0 && start < limit && static_cast<size_t>(limit) <= text.size()) {
    const std::string_view spelled = text.substr(static_cast<size_t>(start), static_cast<size_t>(limit - start));
    if (isNumberText(spelled)) return std::string(spelled);
  }
  return value.asString();  // the reader's own digits (a document made without offsets)
}

bool readOne(const Json::Value& top, std::string_view text, const char* key, const char* error,
             const std::string& source, std::string& password, std::string& failure) {
  password.clear();
  // An absent key succeeds with an empty password, while a key that is present with null goes on
  // to the failure below.
  if (!top.isObject() || !top.isMember(key)) return true;
  const Json::Value& value = top[key];
  if (value.isString()) {
    password = value.asString();
    return true;
  }
  // The second test keeps true and false out whether or not isNumeric counts them as numbers.
  if (value.isNumeric() && !value.isBool()) {
    password = numberText(value, text);
    return true;
  }
  failure = settings::invalidValueText(error, key, settings::kindOf(value), source);
  return false;
}

}  // namespace

bool readPasswords(const Json::Value& top, std::string_view text, const std::string& source, Passwords& passwords,
                   std::string& failure) {
  Passwords read;
  if (!readOne(top, text, "admin_password", "can`t read admin password (a JSON string or number)", source,
               read.admin, failure) ||
      !readOne(top, text, "stat_password", "can`t read stat password (a JSON string or number)", source, read.stat,
               failure)) {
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
  // The text must be the very one just parsed, because the offsets index into it.
  return readPasswords(root, text, source, passwords, failure);
}

}  // namespace admin
