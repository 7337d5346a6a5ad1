#include "common/md5.h"

#include <boost/uuid/detail/md5.hpp>

#include <cstdio>

namespace common {

std::string md5Hex(const std::string& text) {
  boost::uuids::detail::md5 hash;
  hash.process_bytes(text.data(), text.size());
  boost::uuids::detail::md5::digest_type digest;
  hash.get_digest(digest);
  // Boost keeps the digest as four 32-bit words in host order; print them as bytes
  // in the standard big-endian digest order.
  std::string out;
  char buf[3];
  for (unsigned word : digest) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      std::snprintf(buf, sizeof(buf), "%02x", (word >> shift) & 0xff);
      out += buf;
    }
  }
  return out;
}

}  // namespace common
