/*
 * Accepts non-empty names of ASCII letters, digits, dots, underscores and hyphens.
 */
#include "chunkvault/src/storage/safe_name.h"

namespace chunkvault::storage {

bool isSafeName(std::string_view name) {
  // Refusing a leading dot also rules out the path components "." and "..".
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace chunkvault::storage
