#pragma once
// The error callback the storage server gives its listening sockets: accept failures and
// refused connections (connection limit, no thread for a connection) go to the main log.

#include <cstring>
#include <string>

#include "common/logger.h"
#include "transport/socket/base_socket.h"

namespace chunkvault::storage {

// asError: at Error level (a port that can't be bound ends the start-up).
inline SocketErrorCallback logSocketErrors(std::string port, bool asError = false) {
  return [port = std::move(port), asError](int error, const std::string& message) {
    if (asError) {
      LOG_ERROR << port << ": " << message << " (" << std::strerror(error) << ")";
    } else {
      LOG_WARN << port << ": " << message << " (" << std::strerror(error) << ")";
    }
  };
}

}  // namespace chunkvault::storage
