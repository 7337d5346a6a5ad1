// TCPSocket::BytesAcknowledged, apart from tcp_socket.cpp: the kernel's struct tcp_info
// (linux/tcp.h) carries the acknowledged byte count that the C library's copy lacks, and
// the two headers can't be included together.
#include <linux/tcp.h>
#include <sys/socket.h>

#include <cstddef>

#include "transport/socket/tcp_socket.h"

std::optional<uint64_t> TCPSocket::BytesAcknowledged() const {
  const int fd = descriptor.load();
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // An older kernel fills a shorter structure, without the count.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return std::nullopt;
  return info.tcpi_bytes_acked;
}
