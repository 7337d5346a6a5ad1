/*
 * Runs one TCP connection: a connect with a time limit, sends of whole buffers, and a receive
 * thread that passes bytes to the owner's callbacks. Connecting by name or by numeric text ends in
 * the Connect that takes an address, which starts the receive thread after onConnected. Close only
 * shuts the connection down; the destructor wakes and joins the thread before it releases the
 * descriptor.
 */
#include "transport/socket/tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/concurrency/named_thread.h"
#include "transport/socket/connect.h"

TCPSocket::TCPSocket(const SocketErrorCallback& onError, int socketId) : BaseSocket(onError, SOCK_STREAM, socketId) {}

TCPSocket::~TCPSocket() {
  // A thread still waiting at the gate must be let through, or the join below would never return.
  if (startGate) startGate->Open();
  const int fd = descriptor.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (receiveThread && receiveThread->joinable()) {
    if (receiveThread->get_id() == std::this_thread::get_id()) {
      // Deleted from its own callback, which owners must not do; at least don't deadlock.
      receiveThread->detach();
    } else {
      receiveThread->join();
    }
  }
  receiveThread.reset();
  // Cleared only after the join, since the ending receive thread still calls onSocketClosed.
  onMessageReceived = nullptr;
  onSocketClosed = nullptr;
  closed = true;
  ReleaseSlot();
  ReleaseDescriptor();
}

void TCPSocket::Close() {
  BaseSocket::Close();
  ReleaseSlot();
}

void TCPSocket::HoldSlot(std::shared_ptr<std::atomic<size_t>> counter) {
  slotCounter = std::move(counter);
  slotCounter->fetch_add(1);
  slotHeld = true;
}

void TCPSocket::ReleaseSlot() {
  // Close and the destructor both come here; the exchange keeps one connection from lowering the
  // shared count twice.
  if (slotHeld.exchange(false)) slotCounter->fetch_sub(1);
}

void TCPSocket::Connect(const std::string& host, unsigned short port, std::function<void()> onConnected,
                        const SocketErrorCallback& onError) {
  in_addr numeric{};
  if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
    Connect(numeric.s_addr, port, std::move(onConnected), onError);
    return;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    // Resolver codes are not errno values: only EAI_SYSTEM leaves its reason in errno, and other
    // failures are reported as EHOSTUNREACH.
    const int err = rc == EAI_SYSTEM && errno != 0 ? errno : EHOSTUNREACH;
    if (found) ::freeaddrinfo(found);
    if (onError) onError(err, "Can't resolve hostname: " + host);
    return;
  }
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  Connect(address, port, std::move(onConnected), onError);
}

void TCPSocket::ConnectNumeric(const std::string& host, unsigned short port, std::function<void()> onConnected,
                               const SocketErrorCallback& onError) {
  in_addr numeric{};
  errno = 0;
  if (::inet_pton(AF_INET, host.c_str(), &numeric) != 1) {
    const int err = errno != 0 ? errno : EINVAL;
    if (onError) onError(err, "Invalid address. Address type not supported.");
    return;
  }
  Connect(numeric.s_addr, port, std::move(onConnected), onError);
}

void TCPSocket::Connect(uint32_t address, unsigned short port, std::function<void()> onConnected,
                        const SocketErrorCallback& onError) {
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;

  const int fd = descriptor.load();
  int err = 0;
  if (fd < 0) {
    err = EBADF;
  } else if (closed.load()) {
    err = ECANCELED;
  } else {
    // The closed flag doubles as the cancel flag, so Close on another thread ends the wait early.
    err = connectWithin(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer), connectTimeout, closed);
  }
  if (err != 0) {
    if (onError) onError(err, "Connection failed to the host.");
    return;
  }
  if (onConnected) onConnected();
  // Started after onConnected, so callbacks it sets are in place before the first byte is read.
  StartReceiving();
}

ssize_t TCPSocket::Send(const char* data, size_t length) {
  if (closed.load()) return -1;
  // Held for the whole buffer so that messages from two threads do not mix. Close does not take it
  // and can therefore wake a blocked sender.
  std::lock_guard<std::mutex> lock(sendMutex);
  const int fd = descriptor.load();
  if (fd < 0) return -1;
  size_t sent = 0;
  while (sent < length) {
    // May take only part: if 4000 of 10000 bytes go, the next round sends 6000 from offset 4000.
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE.
    const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;  // errno tells why; the owner decides what to log
    }
    sent += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

bool TCPSocket::SetKeepAlive(bool enable, int idleSeconds, int intervalSeconds, int probes) {
  const int fd = descriptor.load();
  if (fd < 0) return false;
  const int on = enable ? 1 : 0;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
  // Values of 0 or less keep the system's setting. With 60, 10 and 3, an idle peer that stops
  // answering is given up after about 60 + 3 * 10 = 90 seconds.
  if (enable) {
    if (idleSeconds > 0) ok &= ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(int)) == 0;
    if (intervalSeconds > 0) ok &= ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof(int)) == 0;
    if (probes > 0) ok &= ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(int)) == 0;
  }
  return ok;
}

void TCPSocket::StartReceiving() {
  if (receiveThread) return;
  receiveThread = std::make_unique<std::thread>(&TCPSocket::Receive, this);
}

void TCPSocket::StartGate::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
  }
  opened.notify_all();
}

void TCPSocket::StartGate::Wait() {
  std::unique_lock<std::mutex> lock(mutex);
  opened.wait(lock, [this] { return open; });
}

void TCPSocket::StartReceivingAfter(std::shared_ptr<StartGate> gate) {
  if (receiveThread) return;
  startGate = gate;
  receiveThread = std::make_unique<std::thread>([this, gate] {
    gate->Wait();
    Receive(this);
  });
}

ssize_t TCPSocket::Read(void* data, size_t size) {
  const int fd = descriptor.load();
  if (fd < 0) return -1;
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t TCPSocket::Read(const iovec* parts, size_t count) {
  const int fd = descriptor.load();
  if (fd < 0) return -1;
  for (;;) {
    const ssize_t n = ::readv(fd, parts, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void TCPSocket::Receive(TCPSocket* socket) {
  concurrency::nameThisThread("tcpsocket");
  // An owner's receiveLoop replaces the reading below, so onMessageReceived is not called from
  // here; closing and onSocketClosed still follow.
  if (socket->receiveLoop) {
    socket->receiveLoop(socket);
    socket->Close();
    socket->onSocketClosed(socket);
    return;
  }
  const int fd = socket->descriptor.load();
  size_t capacity = kFirstReceiveChunk;
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(capacity);
  while (fd >= 0) {
    const ssize_t n = ::recv(fd, buffer.get(), capacity, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::vector<unsigned char> chunk(buffer.get(), buffer.get() + n);
    socket->onMessageReceived(socket, std::move(chunk));
    // A read that fills the buffer hints at more waiting, so the next one may take twice as much,
    // up to kMaxReceiveChunk. The old bytes are already copied into the chunk.
    if (static_cast<size_t>(n) == capacity && capacity < kMaxReceiveChunk) {
      capacity = std::min(capacity * 2, kMaxReceiveChunk);
      buffer = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    }
  }
  buffer.reset();
  // Closed first, so the connection's slot is free by the time the owner hears of it.
  socket->Close();
  socket->onSocketClosed(socket);
}
