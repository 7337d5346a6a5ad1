#pragma once
// A guard in front of the recursive JSON readers (Boost.PropertyTree, JsonCpp): they
// recurse once per nested array or object, so text from outside nested deeply enough
// overflows the reading thread's stack. Check the nesting first; refuse the text when it
// goes too deep.

#include <cstddef>
#include <string_view>

namespace common {

// Deeper than any document the services exchange or are configured with.
inline constexpr std::size_t kMaxJsonDepth = 32;

// True when no array or object in text is nested deeper than maxDepth (the top-level
// value counts as depth 1). Brackets inside strings do not count. Reads the text once,
// without recursion, and does not check that it is otherwise valid JSON.
bool jsonDepthWithin(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace common
