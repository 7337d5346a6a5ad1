#pragma once
// The one check for names that arrive from outside (resource ids, data model names) before
// they become part of a path: exactly one path component made of letters, digits, '.', '_'
// and '-', not empty and not starting with '.' (so never "." or "..").

#include <string>
#include <string_view>

namespace chunkvault::storage {

bool isSafeName(std::string_view name);
// The name fit for a log line: control, non-ASCII and backslash bytes as \xNN.
std::string printableName(std::string_view name);

}  // namespace chunkvault::storage
