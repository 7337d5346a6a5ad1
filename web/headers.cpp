/*
 * Stores header fields in a vector and searches it linearly, folding ASCII letter case when names
 * are compared. The constructor fills the list through set(), and set(), erase() and find() share
 * iequals() to decide which fields have the same name.
 */
#include "web/headers.h"

#include <algorithm>

namespace web {

namespace {
// Shifts A-Z by 32 ('A' 65 becomes 'a' 97); other bytes, non-ASCII ones included, stay as they
// are.
inline char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Headers::Headers(std::initializer_list<Field> fields) {
  fields_.reserve(fields.size());
  for (const auto& f : fields) set(f.first, f.second);
}

void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return iequals(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  // The parameter has been moved from by now, so later duplicates are compared with the stored
  // name. Removal starts after it, which keeps this reference valid. Example: A:1, B:2, a:3 with
  // set("a", "9") becomes a:9, B:2.
  const std::string& kept = first->first;
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const Field& f) { return iequals(f.first, kept); }),
                fields_.end());
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::size_t Headers::erase(std::string_view name) {
  auto before = fields_.size();
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
  return before - fields_.size();
}

const std::string* Headers::find(std::string_view name) const noexcept {
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::string Headers::get(std::string_view name, std::string_view fallback) const {
  const std::string* v = find(name);
  return v ? *v : std::string(fallback);
}

}  // namespace web
