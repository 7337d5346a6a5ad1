#pragma once
// Readers of settings::Key for a JsonCpp document, where a value has a JSON type: a value of
// another type than the key's is set aside (the default stays and a Warning names the key).
// Each reader takes the field and its default and sets the default first.

#include <cstdint>
#include <string>

#include <set>

#include <json/value.h>
#include <json/writer.h>

#include "common/settings/key_table.h"

namespace settings {

// The value as JSON text on one line; "(absent)" for a key the object does not hold.
template <>
inline std::string valueText(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name)) return "(absent)";
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, object[name]);
}

// The kind of a JSON value, for a line that must not show the value itself (a secret, or
// text of any size): "a string", "a number", true, false and null as written, "an object",
// "an array".
inline std::string kindOf(const Json::Value& value) {
  if (value.isNull()) return "null";
  if (value.isBool()) return value.asBool() ? "true" : "false";
  if (value.isString()) return "a string";
  if (value.isNumeric()) return "a number";
  if (value.isArray()) return "an array";
  return "an object";
}

// A Warning for every member of object whose name is not in known (see key_table.h).
inline void warnUnknownKeys(const Json::Value& object, const std::set<std::string>& known, const std::string& owner) {
  if (!object.isObject()) return;
  for (const auto& name : object.getMemberNames()) {
    if (known.count(name) == 0) warnUnknownKey(owner, name);
  }
}

}  // namespace settings

namespace settings::json {

using Tree = Json::Value;

// A JSON string; absent: the default.
template <typename Record>
auto text(std::string Record::*field, std::string defaultValue) {
  return [field, defaultValue](const Tree& object, const char* name, Record& record) {
    record.*field = defaultValue;
    const Json::Value& v = object[name];
    if (v.isNull()) return Outcome::Absent;
    if (!v.isString()) return Outcome::SetAside;
    record.*field = v.asString();
    return Outcome::Read;
  };
}

// A log level by name ("trace" ... "error", any letter case); absent: the default; another
// text or type is set aside.
template <typename Record>
auto logLevel(LogLevel Record::*field, LogLevel defaultValue) {
  return [field, defaultValue](const Tree& object, const char* name, Record& record) {
    record.*field = defaultValue;
    const Json::Value& v = object[name];
    if (v.isNull()) return Outcome::Absent;
    if (!v.isString()) return Outcome::SetAside;
    auto level = parseLogLevel(v.asString());
    if (!level) return Outcome::SetAside;
    record.*field = *level;
    return Outcome::Read;
  };
}

// A whole number from 0 to 2^32-1 (an integer, or a number without fraction); a larger one
// than max is Invalid.
template <typename T, typename Record>
auto whole(T Record::*field, T defaultValue, uint32_t max = UINT32_MAX) {
  return [field, defaultValue, max](const Tree& object, const char* name, Record& record) {
    record.*field = defaultValue;
    const Json::Value& v = object[name];
    if (v.isNull()) return Outcome::Absent;
    if (!v.isUInt()) return Outcome::SetAside;
    if (v.asUInt() > max) return Outcome::Invalid;
    record.*field = static_cast<T>(v.asUInt());
    return Outcome::Read;
  };
}

// A whole number from 0 to max as a JSON number (an integer, or a number without fraction);
// absent: the default. Any other value (a text, even of digits, true, null, an object, an
// array, a negative number, a fraction, a number above max) is Invalid.
template <typename T, typename Record>
auto strictWhole(T Record::*field, T defaultValue, uint32_t max = UINT32_MAX) {
  return [field, defaultValue, max](const Tree& object, const char* name, Record& record) {
    record.*field = defaultValue;
    if (!object.isObject() || !object.isMember(name)) return Outcome::Absent;
    const Json::Value& v = object[name];
    if (!v.isUInt() || v.asUInt() > max) return Outcome::Invalid;
    record.*field = static_cast<T>(v.asUInt());
    return Outcome::Read;
  };
}

}  // namespace settings::json
