#include "common/md5.h"

#include <boost/uuid/detail/md5.hpp>

namespace common {

std::array<uint8_t, 16> md5Digest(const std::string& text) {
  boost::uuids::detail::md5 hash;
  hash.process_bytes(text.data(), text.size());
  boost::uuids::detail::md5::digest_type digest;
  hash.get_digest(digest);
  // Boost keeps the digest as four 32-bit words in host order; the standard order is
  // each word's bytes most significant first.
  std::array<uint8_t, 16> out{};
  size_t at = 0;
  for (unsigned word : digest) {
    for (int shift = 24; shift >= 0; shift -= 8) out[at++] = static_cast<uint8_t>((word >> shift) & 0xff);
  }
  return out;
}

std::string md5Hex(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : md5Digest(text)) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace common
