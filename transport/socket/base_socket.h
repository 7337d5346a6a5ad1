#pragma once
// Blocking IPv4 sockets shared by the services: the common base of TCPSocket and TCPServer.
//
// Errors reach the owner through a callback taking the C library error number and a fixed
// message; the layer itself never throws for a socket failure and never logs.
//
// Descriptor lifetime: Close() only marks the socket closed and shuts it down, which wakes
// every thread blocked on it (accept, recv, send, connect). The descriptor is released
// once those threads have ended (TCPServer::Close, or the destructor), so a descriptor
// number is never reused while a thread of this socket may still use it.

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <string>

using SocketErrorCallback = std::function<void(int, std::string)>;

// The default error callback: ignores the error.
void ignoreSocketError(int, std::string);

class BaseSocket {
 public:
  // socketId < 0: a new socket(AF_INET, type, 0) is made (close-on-exec); a failure calls
  // onError with "Socket creating error." and leaves the descriptor at -1.
  // socketId >= 0: an already open descriptor that this object now owns.
  BaseSocket(const SocketErrorCallback& onError, int type, int socketId);
  virtual ~BaseSocket();

  BaseSocket(const BaseSocket&) = delete;
  BaseSocket& operator=(const BaseSocket&) = delete;

  // Only the first call has an effect: sets the closed flag and shuts the socket down in
  // both directions. Later sends return -1 without a system call.
  virtual void Close();
  bool IsClosed() const { return closed.load(); }

  // The descriptor, -1 when there is none (never made, or released).
  int Descriptor() const { return descriptor.load(); }

  // The peer (for a listening socket: the bound address) as dotted text and host-order port;
  // read from the stored address, no system call.
  std::string RemoteAddress() const;
  unsigned RemotePort() const;
  // The local port the socket is bound to (getsockname), 0 when unknown.
  unsigned short LocalPort() const;

  static std::string AddressToString(const sockaddr_in& address);

 protected:
  // Closes the descriptor once and sets it to -1. Only when no thread can still use it.
  void ReleaseDescriptor();
  void MarkClosed() { closed.store(true); }

  std::atomic<int> descriptor{-1};
  sockaddr_in peer{};
  std::atomic<bool> closed{false};
};
