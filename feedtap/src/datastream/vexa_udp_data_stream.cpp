/*
 * Parses a stream URL once, at construction, into a socket address and an interface address, then
 * runs a datagram socket on them. The same address is what open() binds, what the group calls join
 * and leave, and where write() sends. open() works on a local descriptor and publishes it in the
 * shared atomic only when the socket is set up, so read(), write(), shutdown() and close() find
 * either a configured socket or -1. shutdown() wakes a blocked reader but keeps the descriptor;
 * close() gives it up.
 */
#include "feedtap/src/datastream/vexa_udp_data_stream.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace feedtap::datastream {

namespace {
const std::regex& udpUrlPattern() {
  static const std::regex pattern(
      "^(udp|rtp)://(@|[A-Za-z0-9.]+@)?([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)(:([0-9]+))?",
      std::regex::ECMAScript);
  return pattern;
}

// The first IPv4 address of the named interface, or nothing.
bool interfaceIpv4(const std::string& name, in_addr& result) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, so that test has to come
    // before the family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (name != it->ifa_name) continue;
    char host[NI_MAXHOST];
    // NI_NUMERICHOST keeps this a plain conversion to text, with no name lookup.
    if (::getnameinfo(it->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    found = ::inet_pton(AF_INET, host, &result) == 1;
  }
  ::freeifaddrs(list);
  return found;
}
}  // namespace

// These defaults must be set before parseUrl(), which replaces the port and the interface only
// when the URL names them.
VexaUdpDataStream::VexaUdpDataStream(int mode, const std::string& url)
    : VexaDataStream(mode, url), bufferSize(mode == ReadMode ? kReadBufferSize : kWriteBufferSize) {
  address.sin_family = AF_INET;
  address.sin_port = htons(kDefaultPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  interfaceAddress.s_addr = htonl(INADDR_ANY);
  parseUrl();
}

VexaUdpDataStream::~VexaUdpDataStream() { close(); }

void VexaUdpDataStream::parseUrl() {
  std::smatch match;
  // regex_match: nothing may follow the port (no path, no query).
  if (!std::regex_match(url, match, udpUrlPattern())) {
    throw VexaMediaInvalidParameterException("Invalid URL: %s", url.c_str());
  }
  const std::string ip = match[3].str();
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    throw VexaMediaInvalidParameterException("Invalid IP: %s", ip.c_str());
  }
  multicast = (ntohl(address.sin_addr.s_addr) & 0xF0000000u) == 0xE0000000u;
  const std::string port = match[5].str();
  if (!port.empty()) {
    // The low 16 bits of the decimal number, however long it is.
    uint32_t value = 0;
    // Masking at every digit keeps the value from overflowing: 70000 goes 7, 70, 700, 7000, then
    // 70000 - 65536 = 4464.
    for (char c : port) value = (value * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFFu;
    address.sin_port = htons(static_cast<uint16_t>(value));
  }
  std::string iface = match[2].str();
  // A missing interface (size 0) and a lone "@" (size 1) both leave the choice to the system.
  if (iface.size() > 1) {
    iface.pop_back();  // the "@"
    in_addr found{};
    // A name that matches no interface with an IPv4 address raises no error: INADDR_ANY stays.
    if (interfaceIpv4(iface, found)) interfaceAddress = found;
  }
}

void VexaUdpDataStream::failOpen(int fd, const char* format) {
  // Saved first, because close() may overwrite errno. The format must take the error text and then
  // the URL, both as %s.
  int error = errno;
  ::close(fd);
  throw VexaDataStreamErrorException(format, std::strerror(error), url.c_str());
}

void VexaUdpDataStream::open() {
  if (descriptor.load() >= 0) {
    throw VexaDataStreamAlreadyOpenedException("Datastream already opened (%s)", url.c_str());
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw VexaDataStreamErrorException("Open socket error: %s (URL: %s)", std::strerror(errno),
                                       url.c_str());
  }
  // The receivers of a multicast group share its port. A unicast port has one receiver:
  // a second one would take part of the datagrams, so it is refused.
  int one = 1;
  // Has to precede bind(), which is where the port conflict is decided.
  if (multicast && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    failOpen(fd, "SO_REUSEADDR error: %s (URL: %s)");
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EADDRINUSE && !multicast) {
      ::close(fd);
      throw VexaDataStreamPortTakenException("UDP port %u is taken by another receiver (URL: %s)",
                                             static_cast<unsigned>(ntohs(address.sin_port)), url.c_str());
    }
    failOpen(fd, "Bind error: %s (URL: %s)");
  }
  // Datagrams sent to the group are not looped back to receivers on this host.
  unsigned char loop = 0;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
    failOpen(fd, "IP_MULTICAST_LOOP error: %s (URL: %s)");
  }
  if (mode == WriteMode) {
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize)) != 0) {
      failOpen(fd, "SO_SNDBUF error: %s (URL: %s)");
    }
  } else {
    int actual = 0;
    socklen_t length = sizeof(actual);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize)) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &actual, &length) != 0) {
      failOpen(fd, "SO_RCVBUF error: %s (URL: %s)");
    }
  }
  if (multicast && mode == WriteMode &&
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
    failOpen(fd, "IP_MULTICAST_TTL error: %s (URL: %s)");
  }
  // Stored before joining because joinGroup() takes the socket from the member.
  descriptor.store(fd);
  if (multicast) {
    try {
      joinGroup();
    } catch (...) {
      // Cleared before the close, so the member never holds a number the kernel may already have
      // given to another file.
      descriptor.store(-1);
      ::close(fd);
      throw;
    }
  }
}

void VexaUdpDataStream::joinGroup() {
  checkUsable("joinGroup");
  if (joined) throw VexaDataStreamErrorException("Socket already joined (URL: %s)", url.c_str());
  // leaveGroup() must build the same group and interface pair, since that pair identifies the
  // membership.
  ip_mreq request{};
  request.imr_multiaddr = address.sin_addr;
  request.imr_interface = interfaceAddress;
  if (::setsockopt(descriptor.load(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) !=
      0) {
    throw VexaDataStreamErrorException("IP_ADD_MEMBERSHIP error: %s (URL: %s)",
                                       std::strerror(errno), url.c_str());
  }
  joined = true;
}

void VexaUdpDataStream::leaveGroup() {
  // Leaving on a closed stream does nothing, while leaving an open one that never joined throws;
  // close() therefore tests joined first.
  if (descriptor.load() < 0) return;
  if (!joined) throw VexaDataStreamErrorException("Socket is not joined (URL: %s)", url.c_str());
  ip_mreq request{};
  request.imr_multiaddr = address.sin_addr;
  request.imr_interface = interfaceAddress;
  if (::setsockopt(descriptor.load(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request)) !=
      0) {
    throw VexaDataStreamErrorException("IP_DROP_MEMBERSHIP error: %s (URL: %s)",
                                       std::strerror(errno), url.c_str());
  }
  joined = false;
}

int64_t VexaUdpDataStream::read(uint8_t* buffer, size_t capacity) {
  checkUsable("read");
  // One call takes one datagram, and the kernel discards what exceeds capacity.
  ssize_t n = ::recvfrom(descriptor.load(), buffer, capacity, 0, nullptr, nullptr);
  return checkedRead(n);
}

int64_t VexaUdpDataStream::write(const uint8_t* data, size_t size) {
  checkUsable("write");
  // One call sends at most one datagram: of 70000 bytes the first 65507 go out, and the other 4493
  // are not sent.
  ssize_t n = ::sendto(descriptor.load(), data, std::min(size, kMaxDatagram), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  return checkedWrite(n);
}

int64_t VexaUdpDataStream::seek(int, int64_t) {
  throw VexaMediaUnsupportedException("Seek not supported for UDP (URL: %s)", url.c_str());
}

void VexaUdpDataStream::shutdown() {
  // The descriptor stays open here, so a reader on another thread is not left using a number that
  // was closed and reused.
  int fd = descriptor.load();
  if (fd < 0) return;
  // The flag first: a read woken by the shutdown tells an interruption from an error by it.
  // On an unbound-peer datagram socket the call reports ENOTCONN but still wakes readers.
  shut.store(true);
  ::shutdown(fd, SHUT_RDWR);
}

void VexaUdpDataStream::close() {
  if (descriptor.load() < 0) return;
  // Readers are woken before the descriptor goes away, unless an earlier shutdown() did it.
  if (!shut.load()) shutdown();
  if (joined) {
    try {
      leaveGroup();
    } catch (const VexaMediaException&) {
      // the socket is closed regardless
    }
  }
  // The exchange gives the descriptor to one caller, so two overlapping calls cannot both close
  // it.
  int fd = descriptor.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace feedtap::datastream
