/*
 * Splits the text at its first colon into a host and a port, keeping the struct's default port
 * when there is no colon.
 */
#include "edgecast/src/storage/storage_address.h"

#include <charconv>

namespace edgecast::storage {

std::optional<StorageAddress> parseStorageAddress(const std::string& text) {
  const size_t colon = text.find(':');
  StorageAddress address;
  address.host = text.substr(0, colon);
  if (address.host.empty()) return std::nullopt;
  if (colon == std::string::npos) return address;
  const std::string port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit without an error, so "80x" or "80:90" yields 80 and
  // only the end check refuses it.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  address.port = static_cast<uint16_t>(value);
  return address;
}

}  // namespace edgecast::storage
