/*
 * Loads configuration files and turns their text into digests and bounded numbers; the functions
 * share no state.
 */
#include "common/settings/values.h"

#include <fstream>
#include <iterator>

#include "common/md5.h"

namespace settings {

bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::array<uint8_t, 16> md5Digest(const std::string& text) {
  const std::string hex = common::md5Hex(text);
  std::array<uint8_t, 16> digest{};
  // Two hex digits make one byte; a hex text shorter than 32 digits leaves the remaining bytes 0.
  for (size_t i = 0; i < digest.size() && 2 * i + 1 < hex.size(); ++i) {
    digest[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return digest;
}

bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& value) {
  size_t i = (!text.empty() && text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Compared before multiplying, so v never passes max: for 65535 and v = 6553, digit 5 passes
    // (65530 / 10 = 6553) and 6 fails (65529 / 10 = 6552).
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // Written only on success; a refused text leaves value untouched.
  value = v;
  return true;
}

bool isNegativeNumber(const std::string& text) {
  const size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string::npos && text[i] == '-' && i + 1 < text.size() && text[i + 1] >= '0' &&
         text[i + 1] <= '9';
}

}  // namespace settings
