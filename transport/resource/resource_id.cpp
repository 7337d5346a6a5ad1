/*
 * Checks names byte by byte against a fixed set of characters and rewrites arbitrary bytes as
 * printable ASCII.
 */
#include "transport/resource/resource_id.h"

#include <cstdio>

namespace resource {

bool isSafeName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isSafeResourceId(std::string_view id) { return id.size() <= kMaxResourceIdSize && isSafeName(id); }

std::string printableName(std::string_view name) {
  std::string out;
  // Unsigned, so that byte 0xe9 prints as \xe9; a signed char would widen to a negative int and
  // print eight digits.
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace resource
