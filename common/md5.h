#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace common {
// MD5 (RFC 1321) of the bytes of text, in the standard digest byte order.
std::array<uint8_t, 16> md5Digest(const std::string& text);
// Lower-case hexadecimal MD5 of the bytes of text (configuration digests).
std::string md5Hex(const std::string& text);
}  // namespace common
