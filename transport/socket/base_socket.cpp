/*
 * Owns one IPv4 descriptor and ends it in two steps: Close shuts the connection down but keeps the
 * number, and ReleaseDescriptor gives it back to the system. Both use atomic exchanges, so
 * repeated or concurrent calls act once. The stored peer address answers the remote queries, while
 * the local port is asked of the system.
 */
#include "transport/socket/base_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

void ignoreSocketError(int, std::string) {}

BaseSocket::BaseSocket(const SocketErrorCallback& onError, int type, int socketId) {
  peer.sin_family = AF_INET;
  if (socketId >= 0) {
    descriptor = socketId;
    return;
  }
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved first, because building the message string may change errno.
    const int err = errno;
    if (onError) onError(err, "Socket creating error.");
    return;
  }
  descriptor = fd;
}

BaseSocket::~BaseSocket() {
  closed = true;
  ReleaseDescriptor();
}

void BaseSocket::Close() {
  if (closed.exchange(true)) return;
  const int fd = descriptor.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void BaseSocket::ReleaseDescriptor() {
  const int fd = descriptor.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::string BaseSocket::AddressToString(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {0};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return std::string();
  return text;
}

std::string BaseSocket::RemoteAddress() const { return AddressToString(peer); }

unsigned BaseSocket::RemotePort() const { return ntohs(peer.sin_port); }

unsigned short BaseSocket::LocalPort() const {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  const int fd = descriptor.load();
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}
