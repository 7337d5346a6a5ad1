#include "transport/socket/tcp_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "common/concurrency/named_thread.h"

TCPServer::TCPServer(const SocketErrorCallback& onError) : BaseSocket(onError, SOCK_STREAM, -1) {
  const int fd = descriptor.load();
  if (fd < 0) return;
  const int on = 1;
  // Address reuse only: with SO_REUSEPORT a second server on the same port would bind as
  // well and take part of the connections.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

TCPServer::~TCPServer() { Close(); }

bool TCPServer::Bind(int port, const SocketErrorCallback& onError) { return Bind("0.0.0.0", port, onError); }

bool TCPServer::Bind(const char* address, int port, const SocketErrorCallback& onError) {
  sockaddr_in local{};
  errno = 0;
  if (address == nullptr || ::inet_pton(AF_INET, address, &local.sin_addr) != 1) {
    const int err = errno != 0 ? errno : EINVAL;
    if (onError) onError(err, "Invalid address. Address type not supported.");
    return false;
  }
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  peer = local;
  if (port < 0 || port > 65535 ||
      ::bind(descriptor.load(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    const int err = port < 0 || port > 65535 ? EINVAL : errno;
    if (onError) onError(err, "Cannot bind the socket.");
    return false;
  }
  return true;
}

bool TCPServer::Listen(const SocketErrorCallback& onError) {
  std::lock_guard<std::mutex> lock(closeMutex);
  if (closed.load() || acceptThread || ::listen(descriptor.load(), kBacklog) != 0) {
    const int err = closed.load() ? EBADF : (acceptThread ? EALREADY : errno);
    if (onError) onError(err, "Error: Server can't listen the socket.");
    return false;
  }
  acceptThread = std::make_unique<std::thread>(&TCPServer::Accept, this, onError);
  return true;
}

void TCPServer::Close() {
  std::lock_guard<std::mutex> lock(closeMutex);
  if (!closed.exchange(true)) {
    const int fd = descriptor.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> pause(pauseMutex);
    }
    pauseEnded.notify_all();  // ends a pause after an accept failure at once
  }
  if (acceptThread && acceptThread->joinable()) {
    if (acceptThread->get_id() == std::this_thread::get_id()) return;  // the loop ends by itself
    acceptThread->join();
  }
  acceptThread.reset();
  ReleaseDescriptor();
}

void TCPServer::Accept(TCPServer* server, SocketErrorCallback onError) {
  concurrency::nameThisThread("tcpaccept");
  const int listening = server->descriptor.load();
  int lastReported = 0;
  while (!server->closed.load()) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (server->closed.load()) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != lastReported && onError) onError(err, "Error while accepting a new connection.");
      lastReported = err;
      // Out of descriptors or memory, a network error on a pending connection, or a socket
      // that can't accept: none of them ends the listener; wait a little and try again.
      std::unique_lock<std::mutex> pause(server->pauseMutex);
      server->pauseEnded.wait_for(pause, kAcceptRetryPause, [server] { return server->closed.load(); });
      continue;
    }
    if (server->closed.load()) {
      ::close(fd);
      break;
    }
    const auto refuse = [&](int err, const char* message) {
      if (err != lastReported && onError) onError(err, message);
      lastReported = err;
    };
    const size_t limit = server->connectionLimit.load();
    const auto full = [&] { return limit > 0 && server->openConnections->load() >= limit; };
    if (full() && (!server->onConnectionLimit || !server->onConnectionLimit() || full())) {
      ::close(fd);
      refuse(ECONNREFUSED, "Connection limit reached; refusing new connections.");
      continue;
    }
    // The receive thread starts now but waits until the owner has the socket and has set its
    // callbacks; after the hand-over this thread no longer touches the socket, which the
    // owner may delete at any time from then on.
    std::unique_ptr<TCPSocket> socket;
    std::shared_ptr<TCPSocket::StartGate> gate;
    try {
      socket = std::make_unique<TCPSocket>(ignoreSocketError, fd);
      socket->SetPeerAddress(address);
      socket->HoldSlot(server->openConnections);
      if (!server->deferReceiving) {
        gate = std::make_shared<TCPSocket::StartGate>();
        socket->StartReceivingAfter(gate);
      }
    } catch (const std::system_error& e) {  // no thread could be made
      if (!socket) ::close(fd);
      socket.reset();
      refuse(e.code().value() != 0 ? e.code().value() : EAGAIN, "Can't serve a new connection.");
      continue;
    } catch (const std::bad_alloc&) {
      if (!socket) ::close(fd);
      socket.reset();
      refuse(ENOMEM, "Can't serve a new connection.");
      continue;
    }
    lastReported = 0;
    if (!server->onNewConnection) continue;  // the socket is deleted here
    server->onNewConnection(std::move(socket));
    if (gate) gate->Open();
  }
}
