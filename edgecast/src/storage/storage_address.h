#pragma once
// A storage server's address as the configuration gives it: "host:port" (port 1-65535,
// decimal digits only) or a bare host (port 80). Checked when the configuration loads.

#include <cstdint>
#include <optional>
#include <string>

namespace edgecast::storage {

struct StorageAddress {
  std::string host;
  uint16_t port = 80;
};

// Empty for an empty host, or a port that is not 1-65535 or has other characters than digits.
std::optional<StorageAddress> parseStorageAddress(const std::string& text);

}  // namespace edgecast::storage
