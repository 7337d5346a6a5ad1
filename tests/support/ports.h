#pragma once
// Loopback ports for process tests. A port found free here can still be taken by another
// test before a service binds it: start services with startService() (process.h), which
// starts again on fresh ports when that happens.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// Binds the socket `fd` to a port of the loopback address that the system picks; that port,
// 0 when it could not be bound.
inline int bindLoopback(int fd) {
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 0;
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

namespace detail {
inline int boundPort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int port = bindLoopback(fd);
  if (fd >= 0) ::close(fd);
  return port;
}
}  // namespace detail

// A TCP port nobody listens on right now (bound to port 0 and released).
inline int freeTcpPort() { return detail::boundPort(SOCK_STREAM); }
inline int freeUdpPort() { return detail::boundPort(SOCK_DGRAM); }

namespace detail {
inline bool portFree(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}
}  // namespace detail

// Whether a TCP (UDP) port can be bound on every address now.
inline bool tcpPortFree(int port) { return detail::portFree(SOCK_STREAM, port); }
inline bool udpPortFree(int port) { return detail::portFree(SOCK_DGRAM, port); }

// Listens on a TCP port of every address for as long as it lives, so that a service
// started on that port finds it taken. Unlistened, it only keeps the port bound: connects are
// refused as by a server that is down, and no test running beside finds the port free (the
// port of a server a test has stopped for a while and starts again on it). It binds over the
// stopped server's connections still closing (SO_REUSEADDR).
class PortHolder {
 public:
  enum class Kind { Listening, Unlistened };
  explicit PortHolder(int port, Kind kind = Kind::Listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (kind == Kind::Unlistened) {
      const int on = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    const bool bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    listening_ = bound && (kind == Kind::Unlistened || ::listen(fd_, 1) == 0);
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// A port p such that p and p + 1 are both free (an HTTP port and the port after it).
inline int freeTcpPortPair() {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int i = 0; i < 200; ++i) {
    const int p = pick(rng);
    if (tcpPortFree(p) && tcpPortFree(p + 1)) return p;
  }
  return 0;
}

// Connects to a loopback TCP port; -1 when nobody listens.
inline int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace detail {
// One socket of a /proc/net/tcp{,6} table: its local port, its state in the kernel's hex
// ("01" established, "08" CLOSE_WAIT, "0A" listening) and its inode ("0" while nobody has
// accepted it).
struct TcpRow {
  int localPort = 0;
  std::string state;
  std::string inode;
};

// The rows of `<proc>/net/tcp` and `<proc>/net/tcp6` (proc: "/proc" for this network
// namespace, "/proc/<pid>" for a process's), IPv4 first; rows without a local port are left out.
inline std::vector<TcpRow> tcpRows(const std::string& proc) {
  std::vector<TcpRow> rows;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      rows.push_back({std::stoi(local.substr(colon + 1), nullptr, 16), state, inode});
    }
  }
  return rows;
}
}  // namespace detail

// Connections to the local `port` that the kernel has completed and nobody has accepted yet
// (their sockets have no inode until then), from /proc/net/tcp{,6}.
inline size_t unacceptedOnPort(int port) {
  size_t count = 0;
  for (const detail::TcpRow& row : detail::tcpRows("/proc")) {
    if (row.state == "01" && row.localPort == port && row.inode == "0") ++count;  // 01: established
  }
  return count;
}

// How many descriptors of process `pid` are TCP connections (not listeners) whose local port
// is `port`, from /proc/<pid>/net/tcp{,6} and /proc/<pid>/fd.
inline size_t socketsOnPort(int pid, int port) {
  std::set<std::string> inodes;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const detail::TcpRow& row : detail::tcpRows(proc)) {
    if (row.state != "0A" && row.localPort == port && row.inode != "0") inodes.insert(row.inode);  // 0A: listening
  }
  size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9))) ++count;
  }
  return count;
}

// Whether this host's TCP connection from local port `port` has been closed by its peer
// (the local end waits in CLOSE_WAIT, or has gone): a barrier for a test that waits for a
// server to drop an idle connection.
inline bool tcpClosedByPeer(int port) {
  bool seen = false;
  for (const detail::TcpRow& row : detail::tcpRows("/proc")) {
    if (row.localPort != port) continue;
    seen = true;
    if (row.state == "08") return true;  // CLOSE_WAIT
  }
  return !seen;
}

}  // namespace testsupport
