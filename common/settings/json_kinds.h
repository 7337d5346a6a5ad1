#pragma once
// The JSON kinds each key of a configuration takes, checked on the document before its values
// are read. A reader that keeps every value as text (a Boost property tree) cannot tell 5 from
// "5", true from "true", or a list from a single value or an object: without this check a
// value of another kind would be taken as some text, or as a list of none, without a word.
// A value of a kind its key never takes fails the load; the reason names the file, the key
// and the kind, never the value (it may be a secret):
//
//   const std::vector<settings::KindRule> kKinds = {
//       {"log_folder", settings::kText, "a text (a folder)"},
//       {"push_idle_timeout", settings::kNumber | settings::kText, "a number of seconds"},
//       {"data_models", settings::kArray | settings::kObject, "a list of data model entries", settings::kObject,
//        "a data model entry (an object)", "data model entries"},
//   };
//   std::string reason;
//   if (!settings::checkKinds(document, kKinds, "Config " + path + ": ", reason)) return fail(reason);
//
// What a value of the right kind must hold beyond that (a port in range, a text of digits, a
// known name) is the business of the key's reader (key_table.h).

#include <string>
#include <vector>

#include <json/value.h>

#include "common/settings/json_keys.h"
#include "common/settings/key_table.h"

namespace settings {

// Kinds of JSON values, to be or-ed: a key may take several.
enum Kind : unsigned {
  kText = 1u << 0,
  kNumber = 1u << 1,
  kBoolean = 1u << 2,
  kArray = 1u << 3,
  kObject = 1u << 4,
};

struct KindRule {
  const char* key;
  unsigned kinds;        // what the value may be
  const char* expected;  // said after "not ": "a list of resource entries"
  // Lists (an array, or an object whose members are the entries): the kinds each element
  // or member may be (0: any), said after "not " for an element of an array ...
  unsigned elementKinds = 0;
  const char* element = nullptr;
  // ... and in the plural for the members of an object: "resource entries".
  const char* members = nullptr;
  // When set, the reason is this text followed by the key and the kind (invalidValueText),
  // for keys whose other faults are told that way: can`t read wv iv: "wv_iv" is true, ...
  const char* error = nullptr;
};

inline bool isKind(const Json::Value& value, unsigned kinds) {
  if (value.isString()) return (kinds & kText) != 0;
  if (value.isBool()) return (kinds & kBoolean) != 0;
  if (value.isNumeric()) return (kinds & kNumber) != 0;
  if (value.isArray()) return (kinds & kArray) != 0;
  if (value.isObject()) return (kinds & kObject) != 0;
  return false;  // null is no kind a key takes
}

// Why the value of rule.key in object is of the wrong kind, e.g. `"data_models" is a number,
// not a list of data model entries`, `"storages" entry 2 is a number, not a storage server`;
// empty when it is of the right kind or absent.
inline std::string wrongKind(const Json::Value& object, const KindRule& rule) {
  if (!object.isObject() || !object.isMember(rule.key)) return {};
  const Json::Value& value = object[rule.key];
  const std::string key = std::string("\"") + rule.key + "\"";
  if (!isKind(value, rule.kinds)) return key + " is " + kindOf(value) + ", not " + rule.expected;
  if (rule.elementKinds == 0 || !(value.isArray() || value.isObject())) return {};
  if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      if (isKind(value[i], rule.elementKinds)) continue;
      return key + " entry " + std::to_string(i + 1) + " is " + kindOf(value[i]) + ", not " + rule.element;
    }
    return {};
  }
  for (const auto& member : value) {
    if (isKind(member, rule.elementKinds)) continue;
    return key + " is an object with members that are no " + rule.members + ", not " + rule.expected;
  }
  return {};
}

// Checks every rule against object in table order. False at the first value of a wrong
// kind, with reason set: prefix (which names the file, and the entry where the object is
// one) followed by wrongKind's text, or for a rule with `error` that text followed by the key,
// the kind and source.
inline bool checkKinds(const Json::Value& object, const std::vector<KindRule>& rules, const std::string& prefix,
                       std::string& reason, const std::string& source = {}) {
  for (const KindRule& rule : rules) {
    const std::string wrong = wrongKind(object, rule);
    if (wrong.empty()) continue;
    if (rule.error != nullptr) {
      reason = invalidValueText(rule.error, rule.key, kindOf(object[rule.key]) + ", not " + rule.expected, source);
    } else {
      reason = prefix + wrong;
    }
    return false;
  }
  return true;
}

// The JSON entries of a list that a property tree reads from the same text, one after the
// other as the tree gives them: by position in an array, by member name in an object (the
// tree keeps the members' names as their keys). Null where the document has no such entry.
//
//   settings::JsonEntries entries(document, "resources");
//   for (const auto& [member, node] : tree.get_child("resources")) {
//     const Json::Value& entry = entries.next(member);
class JsonEntries {
 public:
  JsonEntries(const Json::Value& document, const char* name)
      : entries_(document.isObject() ? document[name] : Json::Value::nullSingleton()) {}
  const Json::Value& next(const std::string& member) {
    const Json::Value& entry = entries_.isArray() ? entries_[position_] : entries_[member];
    ++position_;
    return entry;
  }

 private:
  const Json::Value& entries_;
  Json::ArrayIndex position_ = 0;
};

}  // namespace settings
