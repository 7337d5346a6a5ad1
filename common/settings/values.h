#pragma once
// Conversions every service's configuration loader uses, written once: reading the file,
// the MD5 digest that tells whether a reloaded file changed, and unsigned numbers that are
// refused rather than wrapped around when they are negative.

#include <array>
#include <cstdint>
#include <string>

namespace settings {

// The whole file, byte for byte. False when it cannot be opened or read.
bool readFile(const std::string& path, std::string& text);

// The 16 bytes of the MD5 of text.
std::array<uint8_t, 16> md5Digest(const std::string& text);

// Decimal digits with at most one leading '+', no larger than max. Nothing else is
// accepted (no sign '-', no space, no empty text).
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& value);

// True for a text that, after leading white space, is a '-' followed by a digit: a
// negative number that a conversion to an unsigned type would wrap around.
bool isNegativeNumber(const std::string& text);

}  // namespace settings
