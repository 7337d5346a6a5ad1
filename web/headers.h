#pragma once
// An ordered list of HTTP header fields with case-insensitive lookup.
//
// Request headers keep the order and the spelling in which they were received
// (several fields of one name are all kept). Answer headers use set() so that a
// name appears once; add() appends another field of the same name.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// ASCII case-insensitive comparison of two header names or tokens.
bool iequals(std::string_view a, std::string_view b) noexcept;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  // Each field is set(): a later name replaces an earlier equal one.
  Headers(std::initializer_list<Field> fields);

  // Replaces the value of the first field with this name (any letter case) and drops
  // the others, or appends the field when there is none.
  void set(std::string name, std::string value);
  // Appends a field, even when the name is already present.
  void add(std::string name, std::string value);
  // Removes every field with this name; returns how many went.
  std::size_t erase(std::string_view name);

  // The value of the first field with this name, or nullptr.
  const std::string* find(std::string_view name) const noexcept;
  // The value of the first field with this name, or `fallback`.
  std::string get(std::string_view name, std::string_view fallback = {}) const;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

  const std::vector<Field>& fields() const noexcept { return fields_; }
  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.end(); }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  void clear() noexcept { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

}  // namespace web
