#pragma once
// Connecting a socket with a time limit, for every TCP client of the project.
//
//   const int err = connectWithin(fd, address, length, std::chrono::seconds(10), cancelled);
//   if (err != 0) ...;  // an error number: ETIMEDOUT, ECANCELED, ECONNREFUSED, ...
//
// The connect runs non-blocking and the wait is a poll in steps of at most 100 ms, so that
// another thread can end it early by setting `cancelled` (for example while the owner shuts
// down). The socket's blocking mode is the one it had before the call.

#include <sys/socket.h>

#include <atomic>
#include <chrono>

// 0 when fd is connected to address; otherwise the error number. Reports, never logs.
int connectWithin(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout,
                  const std::atomic<bool>& cancelled);
