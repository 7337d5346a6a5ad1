#pragma once
// The rule for resource ids and other names that arrive from outside before they become
// part of a path: exactly one path component made of letters, digits, '.', '_' and '-',
// not empty and not starting with '.' (so never "." or ".."). Storage servers refuse a
// pushed id that breaks it or is longer than kMaxResourceIdSize; the ingest program refuses
// such an id when it loads its configuration, so it never pushes what every storage refuses.

#include <cstddef>
#include <string>
#include <string_view>

namespace resource {

// Bytes of a resource id that storage servers file.
inline constexpr size_t kMaxResourceIdSize = 30;

bool isSafeName(std::string_view name);
// A safe name of at most kMaxResourceIdSize bytes.
bool isSafeResourceId(std::string_view id);
// The name fit for a log line: control, non-ASCII and backslash bytes as \xNN.
std::string printableName(std::string_view name);

}  // namespace resource
