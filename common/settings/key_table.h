#pragma once
// A configuration loader as a table: one row per key, saying how the key is read (which
// also names the field and its default) and what an invalid value does. The rows of a
// service can be read in one place and tested as one table.
//
//   const std::vector<settings::Key<boost::property_tree::ptree, StorageConfig>> kKeys = {
//       {"http_port", settings::ptree::port(&StorageConfig::httpPort),
//        settings::OnInvalid::FailLoad, "can`t read API http port"},
//       {"log_folder", settings::ptree::text(&StorageConfig::logFolder, "")},
//   };
//   if (!settings::readKeys(tree, *this, kKeys)) return false;
//
// The readers for each document type are in ptree_keys.h (Boost property tree) and
// json_keys.h (JsonCpp).

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "common/logger.h"

namespace settings {

// How reading one key went. Every outcome but Read leaves the field at its default.
enum class Outcome {
  Read,      // the field took the value of the file
  Absent,    // the file has no such key
  SetAside,  // the file has a value the service does not use (for example of the wrong
             // type): a Warning names the key, and the load goes on
  Invalid,   // the file has a value the key cannot accept: the row's OnInvalid decides
};

enum class OnInvalid {
  KeepDefault,  // the row's error text is logged and the load goes on
  FailLoad,     // the row's error text is logged and the load fails
};

template <typename Tree, typename Record>
struct Key {
  using Reader = std::function<Outcome(const Tree& tree, const char* name, Record& record)>;

  const char* name;
  Reader read;
  OnInvalid onInvalid = OnInvalid::KeepDefault;
  const char* error = nullptr;  // the Error text of an invalid value; nullptr: none (unless it fails the load)
  bool secret = false;          // the value is never written to the log
};

// The value of a key as the file writes it, for a log line (specialised for each document
// type in ptree_keys.h and json_keys.h).
template <typename Tree>
std::string valueText(const Tree& tree, const char* name);

// The Warning of a value set aside, naming the file, e.g. Config /etc/feedtap.json: the value
// of "http_port" is not usable, the default is kept.
inline void warnSetAside(const char* name, const std::string& source) {
  LOG_WARN << "Config" << (source.empty() ? "" : " " + source) << ": the value of \"" << name
           << "\" is not usable, the default is kept";
}

// The row's error text (a final line feed dropped) followed by the key, its value and the
// file: can`t read API http port: "http_port" is "8o" in /etc/chunkvault.json
inline std::string invalidValueText(const char* error, const char* name, const std::string& value,
                                    const std::string& source) {
  std::string text = error;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += std::string(": \"") + name + "\" is " + value;
  if (!source.empty()) text += " in " + source;
  return text;
}

// Reads the keys in table order. False as soon as a FailLoad key is invalid; the keys
// before it have been read, the ones after it have not. source (the file) goes into every
// line about a value; failure, when given, receives the Error line that failed the load.
template <typename Tree, typename Record>
bool readKeys(const Tree& tree, Record& record, const std::vector<Key<Tree, Record>>& keys,
              const std::string& source = {}, std::string* failure = nullptr) {
  for (const auto& key : keys) {
    switch (key.read(tree, key.name, record)) {
      case Outcome::Read:
      case Outcome::Absent:
        break;
      case Outcome::SetAside:
        warnSetAside(key.name, source);
        break;
      case Outcome::Invalid: {
        const std::string text =
            invalidValueText(key.error != nullptr ? key.error : "the value is not usable", key.name,
                             key.secret ? std::string("(not shown)") : valueText(tree, key.name), source);
        const bool fails = key.onInvalid == OnInvalid::FailLoad;
        if (key.error != nullptr || fails) LOG_ERROR << text;
        if (fails) {
          if (failure != nullptr) *failure = text;
          return false;
        }
        break;
      }
    }
  }
  return true;
}

// The names of a table's keys, for warnUnknownKeys.
template <typename Tree, typename Record>
std::set<std::string> keyNames(const std::vector<Key<Tree, Record>>& keys, std::initializer_list<const char*> more) {
  std::set<std::string> names(more.begin(), more.end());
  for (const auto& key : keys) names.insert(key.name);
  return names;
}

// The Warning of a key that no table knows (a typo is otherwise dropped without a word):
// <owner>: unknown key "segment_cont" is ignored
inline void warnUnknownKey(const std::string& owner, const std::string& name) {
  LOG_WARN << owner << ": unknown key \"" << name << "\" is ignored";
}

}  // namespace settings
