#pragma once
// The error callback the storage server gives its listening sockets: accept failures and
// refused connections (connection limit, no thread for a connection) go to the main log.

#include <cstring>
#include <string>

#include "common/logger.h"
#include "transport/socket/base_socket.h"

namespace chunkvault::storage {

inline SocketErrorCallback logSocketErrors(std::string port) {
  return [port = std::move(port)](int error, const std::string& message) {
    LOG_WARN << port << ": " << message << " (" << std::strerror(error) << ")";
  };
}

}  // namespace chunkvault::storage
