/*
 * Checks text that comes from key servers and their settings. An answer body becomes a 16-byte
 * key, a URL is classed by its scheme, and a value is tested before it is quoted in a playlist.
 * The functions share no state and signal refusal by an empty optional or false.
 */
#include "edgecast/src/encrypt/aes128_key_store.h"

#include <cctype>

namespace edgecast::encrypting {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the text is folded, so the prefix must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Block> parseKeyBody(std::string_view body) {
  if (body.size() < 32) return std::nullopt;
  for (const char c : body.substr(32)) {
    if (!std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
  }
  Block key{};
  for (size_t i = 0; i < 16; ++i) {
    const int high = hexValue(body[2 * i]), low = hexValue(body[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit of a pair is the high half: "1f" gives 1 << 4 | 15 = 31.
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return key;
}

std::string describeKeyBody(std::string_view body) {
  return "a body of " + std::to_string(body.size()) + " bytes, not 32 hexadecimal digits";
}

std::optional<KeyServerScheme> keyServerScheme(std::string_view url) {
  if (startsWithNoCase(url, "https://")) return KeyServerScheme::Https;
  if (startsWithNoCase(url, "http://")) return KeyServerScheme::Http;
  return std::nullopt;
}

bool isPlaylistSafe(std::string_view value) {
  for (const char c : value) {
    // Where char is signed, UTF-8 bytes would be negative and fail the 0x20 test.
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace edgecast::encrypting
