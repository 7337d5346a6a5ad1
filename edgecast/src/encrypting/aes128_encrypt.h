#pragma once
// The building blocks every encrypted output shares: whole-segment AES-128-CBC with PKCS#7
// padding, the method words of file names, the two IVs in use, and the key id and key URL
// made from a resource's encryption settings (EncryptConfig::makeKeyId/makeKeyUrl, defined
// here).
//
//   encrypting::AES128Encryptor encryptor(key, encrypting::makeSequenceIV(sequence));
//   if (!encryptor.encrypt(segment, 0)) ...   // padded but clear: serve or store nothing
//
// Pure code on OpenSSL EVP: no logging, no shared state; any thread at any time.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "edgecast/src/encrypting/encrypt_config.h"

namespace edgecast::encrypting {

using Block = std::array<uint8_t, 16>;

// Method numbers, as in segment requests and playlists.
constexpr int kMethodNone = 0;
constexpr int kMethodAes128 = 1;
constexpr int kMethodCenc = 2;
constexpr int kMethodCbcs = 3;

struct AES128Encryptor {
  AES128Encryptor(const Block& key, const Block& iv) : key(key), iv(iv) {}

  // Appends PKCS#7 padding to the region from `offset` (at most the size) to the end, 1 to 16
  // bytes of the pad length, then encrypts the region in place with AES-128-CBC; the bytes
  // before `offset` stay as they are. False when no cipher could be made: the buffer is then
  // padded but clear and must be neither served nor stored as encrypted.
  bool encrypt(std::vector<char>& buffer, size_t offset) const;
  bool encrypt(std::vector<uint8_t>& buffer, size_t offset) const;

  Block key;
  Block iv;
};

// "" (0), "aes" (1), "cenc" (2), "cbcs" (3); "" for any other number.
std::string getMethodName(int method);

// The RFC 8216 IV of a media sequence: 8 zero bytes, then the sequence as a big-endian u64.
Block makeSequenceIV(uint32_t sequence);

// The one constant IV of SAMPLE-AES: the 'cbcs' encryption of fMP4 and the SAMPLE-AES key
// lines of playlists use it; neither argument changes it.
Block getSampleAESIV(const EncryptConfig& config, uint32_t trackId);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (RFC 3986 unreserved) as %XX.
std::string percentEncode(const std::string& text);

// A query value as a player sent it, made safe to append to a URL in a quoted playlist
// attribute: escapes already in it stay as they are (a key server decodes the value once);
// only bytes that cannot stand in a query value (controls, space, '"', '#', '&', '<', '>',
// '\\', '^', '`', '{', '|', '}', DEL and non-ASCII) are percent-encoded.
std::string encodeQueryValue(const std::string& text);

}  // namespace edgecast::encrypting
