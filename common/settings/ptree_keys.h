#pragma once
// Readers of settings::Key for a Boost property tree (JSON read with read_json, where every
// value is kept as text). Each takes the field and its default; the field is set to the
// default first, so a key that is not read leaves the default in place.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/settings/key_table.h"
#include "common/settings/values.h"

namespace settings {

// Quoted text; "(absent)" for a key the tree does not hold; "(an object or array)" for one
// with members.
template <>
inline std::string valueText(const boost::property_tree::ptree& tree, const char* name) {
  auto child = tree.get_child_optional(name);
  if (!child) return "(absent)";
  if (!child->empty()) return "an object or array";
  return "\"" + child->data() + "\"";
}

// A Warning for every member of object whose name is not in known; owner names where it
// is ("Config /etc/chunkvault.json", "Config: resource \"cam1\""). Array elements (no
// name) are not keys.
inline void warnUnknownKeys(const boost::property_tree::ptree& object, const std::set<std::string>& known,
                            const std::string& owner) {
  for (const auto& [name, child] : object) {
    if (!name.empty() && known.count(name) == 0) warnUnknownKey(owner, name);
  }
}

}  // namespace settings

namespace settings::ptree {

using Tree = boost::property_tree::ptree;

// The value of name converted to T. Absent: nullopt. A negative number for an unsigned T
// is never wrapped around: negative is set and nullopt returned. A text that does not
// convert gives nullopt with unusable set.
template <typename T>
std::optional<T> value(const Tree& tree, const char* name, bool& negative, bool& unusable) {
  negative = unusable = false;
  auto text = tree.get_optional<std::string>(name);
  if (!text) return std::nullopt;
  if (std::is_unsigned_v<T> && !std::is_same_v<T, bool> && isNegativeNumber(*text)) {
    negative = true;
    return std::nullopt;
  }
  if (auto v = tree.get_optional<T>(name)) return *v;
  unusable = true;
  return std::nullopt;
}

// Any text; absent: the default.
template <typename Record>
auto text(std::string Record::*field, std::string defaultValue) {
  return [field, defaultValue](const Tree& tree, const char* name, Record& record) {
    auto v = tree.get_optional<std::string>(name);
    record.*field = v ? *v : defaultValue;
    return v ? Outcome::Read : Outcome::Absent;
  };
}

// A log level by name ("trace" ... "error", any letter case); absent: the default; another
// text is set aside.
template <typename Record>
auto logLevel(LogLevel Record::*field, LogLevel defaultValue) {
  return [field, defaultValue](const Tree& tree, const char* name, Record& record) {
    record.*field = defaultValue;
    auto v = tree.get_optional<std::string>(name);
    if (!v) return Outcome::Absent;
    auto level = parseLogLevel(*v);
    if (!level) return Outcome::SetAside;
    record.*field = *level;
    return Outcome::Read;
  };
}

// A port from 0 to 65535, given as a number or a text of digits; required: absent,
// negative or out of range is Invalid.
template <typename Record>
auto port(uint16_t Record::*field) {
  return [field](const Tree& tree, const char* name, Record& record) {
    uint64_t v = 0;
    if (!parseUnsigned(tree.get<std::string>(name, ""), 65535, v)) return Outcome::Invalid;
    record.*field = static_cast<uint16_t>(v);
    return Outcome::Read;
  };
}

// An optional value of type T. A negative number for an unsigned type gives onNegative;
// another text that does not convert is set aside.
template <typename T, typename Record>
auto optional(T Record::*field, T defaultValue, Outcome onNegative = Outcome::Invalid) {
  return [field, defaultValue, onNegative](const Tree& tree, const char* name, Record& record) {
    record.*field = defaultValue;
    bool negative = false;
    bool unusable = false;
    auto v = value<T>(tree, name, negative, unusable);
    if (v) {
      record.*field = *v;
      return Outcome::Read;
    }
    if (negative) return onNegative;
    return unusable ? Outcome::SetAside : Outcome::Absent;
  };
}

// A value that must convert when present: absent gives the default, a text that does not
// convert to T is Invalid (a negative number for an unsigned T included).
template <typename T, typename Record>
auto strict(T Record::*field, T defaultValue) {
  return [field, defaultValue](const Tree& tree, const char* name, Record& record) {
    record.*field = defaultValue;
    bool negative = false;
    bool unusable = false;
    auto v = value<T>(tree, name, negative, unusable);
    if (v) {
      record.*field = *v;
      return Outcome::Read;
    }
    return (negative || unusable) ? Outcome::Invalid : Outcome::Absent;
  };
}

// A number converted with boost::lexical_cast (no surrounding space, whole text used): absent
// gives the default; a text that does not convert, is out of range, or is negative for an
// unsigned T is Invalid.
template <typename T, typename Record>
auto cast(T Record::*field, T defaultValue) {
  return [field, defaultValue](const Tree& tree, const char* name, Record& record) {
    record.*field = defaultValue;
    auto text = tree.get_optional<std::string>(name);
    if (!text) return Outcome::Absent;
    if (std::is_unsigned_v<T> && isNegativeNumber(*text)) return Outcome::Invalid;
    try {
      record.*field = boost::lexical_cast<T>(*text);
    } catch (const boost::bad_lexical_cast&) {
      record.*field = defaultValue;
      return Outcome::Invalid;
    }
    return Outcome::Read;
  };
}

}  // namespace settings::ptree
