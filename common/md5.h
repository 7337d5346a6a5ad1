#pragma once
#include <string>

namespace common {
// Lower-case hexadecimal MD5 of the bytes of text (configuration digests).
std::string md5Hex(const std::string& text);
}  // namespace common
