#pragma once
// One TCP connection with its receive thread "tcpsocket".
//
// Client use: construct, set onSocketClosed (and onMessageReceived), Connect, Send from any
// thread, stop by deleting the socket. An accepted socket gets its callbacks inside
// TCPServer::onNewConnection, before its receive thread starts.
//
// The callbacks run on the receive thread; a socket must never be deleted from inside them
// (its destructor waits for that thread). The layer adds no framing: one message may come
// in several chunks and one chunk may hold several messages.

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/socket/base_socket.h"

class TCPSocket : public BaseSocket {
 public:
  static constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};
  // Receive chunks start at this size and grow, while reads fill them, up to the maximum.
  static constexpr size_t kFirstReceiveChunk = 64 * 1024;
  static constexpr size_t kMaxReceiveChunk = 1024 * 1024;

  explicit TCPSocket(const SocketErrorCallback& onError = ignoreSocketError, int socketId = -1);
  ~TCPSocket() override;

  // Connects to a numeric IPv4 address or a host name (getaddrinfo, first IPv4 address).
  // A name that can't be resolved calls onError with "Can't resolve hostname: <host>".
  void Connect(const std::string& host, unsigned short port, std::function<void()> onConnected,
               const SocketErrorCallback& onError = ignoreSocketError);
  // Accepts only a numeric IPv4 address; anything else calls onError with
  // "Invalid address. Address type not supported." and does not connect.
  void ConnectNumeric(const std::string& host, unsigned short port, std::function<void()> onConnected,
                      const SocketErrorCallback& onError = ignoreSocketError);
  // address in network byte order. Waits at most the connect time-out (and ends early when
  // the socket is closed from another thread); a failure calls onError with
  // "Connection failed to the host." and starts nothing. On success calls onConnected on
  // this thread, then starts the receive thread.
  void Connect(uint32_t address, unsigned short port, std::function<void()> onConnected,
               const SocketErrorCallback& onError = ignoreSocketError);
  void SetConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout = timeout; }

  // Writes the whole buffer: loops over partial writes and EINTR, never raises SIGPIPE.
  // Returns the length, or -1: without a system call when the socket is closed, with errno
  // set when the connection fails. Logs nothing. Sends from several threads do not interleave.
  ssize_t Send(const char* data, size_t length);

  // SO_KEEPALIVE; the probe timings (seconds, 0 keeps the system's) apply when enabling.
  bool SetKeepAlive(bool enable, int idleSeconds = 0, int intervalSeconds = 0, int probes = 0);

  // The count of bytes of this connection that the peer's TCP has acknowledged (the
  // difference between two readings is what it acknowledged in between, a FIN of ours
  // counting one); nothing when the system can't tell. Still answers once the connection
  // is closed or reset, until the socket is deleted.
  std::optional<uint64_t> BytesAcknowledged() const;

  // Closes as BaseSocket::Close does and gives the connection's slot back to its server.
  void Close() override;

  // Starts the receive thread (once; later calls do nothing). Throws std::system_error when
  // no thread can be made.
  void StartReceiving();
  void SetPeerAddress(const sockaddr_in& address) { peer = address; }
  void SetId(long value) { id = value; }
  long GetId() const { return id; }

  // recv() into data, retried on EINTR: the byte count, 0 at the end of the stream, -1 on
  // an error. For receiveLoop.
  ssize_t Read(void* data, size_t size);
  // The same with a scattered read: the ranges are filled in order (readv).
  ssize_t Read(const iovec* parts, size_t count);

  std::function<void(TCPSocket*, std::vector<unsigned char>&&)> onMessageReceived = [](TCPSocket*, std::vector<unsigned char>&&) {};
  // When set before the receive thread starts, that thread runs it instead of handing out
  // chunks to onMessageReceived: it reads with Read() into buffers of its own and returns
  // when the stream ends. The socket is then closed and onSocketClosed runs as usual.
  std::function<void(TCPSocket*)> receiveLoop;
  std::function<void(TCPSocket*)> onSocketClosed = [](TCPSocket*) {};

  // The receive thread's body.
  static void Receive(TCPSocket* socket);

 private:
  friend class TCPServer;

  // Holds a receive thread until its socket has been handed over (see TCPServer::Accept).
  struct StartGate {
    void Open();
    void Wait();
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  // Starts the receive thread now, to run once the gate opens.
  void StartReceivingAfter(std::shared_ptr<StartGate> gate);
  // Counts this connection in its server's open connections until it is closed or deleted.
  void HoldSlot(std::shared_ptr<std::atomic<size_t>> counter);
  void ReleaseSlot();

  std::shared_ptr<StartGate> startGate;
  std::unique_ptr<std::thread> receiveThread;
  std::mutex sendMutex;
  std::atomic<long> id{-1};
  std::shared_ptr<std::atomic<size_t>> slotCounter;
  std::atomic<bool> slotHeld{false};
  std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout;
};
