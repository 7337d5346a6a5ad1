/*
 * Converts bytes to padded base64 text and back, and decodes the URL-safe alphabet by mapping it
 * onto the standard one first. Decoding signals no error: it returns the bytes gathered before the
 * first character outside the alphabet.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace {

// Compile-time tables: callable from other translation units' static initialisers.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, -1 for bytes outside it.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (size_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

}  // namespace

std::string base64Encode(const std::string& data) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t group = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                     static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(group >> 18) & 0x3f];
    out += kAlphabet[(group >> 12) & 0x3f];
    out += kAlphabet[(group >> 6) & 0x3f];
    out += kAlphabet[group & 0x3f];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte fills two characters, two fill three; the unused low bits stay zero.
    uint32_t group = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) group |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[(group >> 18) & 0x3f];
    out += kAlphabet[(group >> 12) & 0x3f];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

std::string base64Decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    int value = kValues[static_cast<unsigned char>(c)];
    if (value < 0) break;  // "=" and every byte outside the alphabet end the text
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>((group >> 16) & 0xff);
      out += static_cast<char>((group >> 8) & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
      count = 0;
    }
  }
  // Two leftover characters carry 12 bits, of which the low 4 are dropped; three carry 18 and lose
  // 2. A single one has only 6 bits and yields no byte.
  if (count == 2) {
    out += static_cast<char>((group >> 4) & 0xff);
  } else if (count == 3) {
    out += static_cast<char>((group >> 10) & 0xff);
    out += static_cast<char>((group >> 2) & 0xff);
  }
  return out;
}

// Text with '+' and '/' decodes too, since only '-' and '_' are replaced.
std::string base64UrlDecode(const std::string& text) {
  std::string standard = text;
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard += '=';
  return base64Decode(standard);
}
