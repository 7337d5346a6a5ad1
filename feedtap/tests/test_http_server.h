/*
 * The constructor binds, listens and starts an accept thread, which gives each connection its own
 * worker thread. A worker reads the head, stores it under the mutex, then runs the handler and
 * closes the socket. Handlers can therefore run at the same time, and state they share needs its
 * own locking.
 */
#pragma once
// A small scripted HTTP server on a loopback port for input tests: every connection's
// request head is recorded, and the answer is chosen by the request path.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace feedtap::testsupport {

class TestHttpServer {
 public:
  // Writes the answer for one request; the connection is closed when it returns.
  using Handler = std::function<void(int fd, const std::string& path)>;

  explicit TestHttpServer(Handler handler) : handler(std::move(handler)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The port stays 0 here, so the kernel picks a free one at bind and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(listener, 16);
    thread = std::thread([this] { loop(); });
  }

  ~TestHttpServer() {
    running = false;
    // The accept thread is joined first because it alone appends to workers. A handler that loops
    // must watch running, or the joins below never finish.
    thread.join();
    for (auto& t : workers) t.join();
    ::close(listener);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return heads;
  }

  static void sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  std::atomic<bool> running{true};
  int port = 0;

 private:
  void loop() {
    while (running) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms timeout bounds how long the loop takes to notice that running was cleared.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Stored before the handler runs, so a test that has seen an answer also finds its request
      // in requests().
      heads.push_back(head);
    }
    std::string path;
    // "GET /live.ts HTTP/1.1" has its second space at 12, so 8 characters from 4 give "/live.ts";
    // other methods leave the path empty.
    if (head.rfind("GET ", 0) == 0) path = head.substr(4, head.find(' ', 4) - 4);
    handler(fd, path);
    ::close(fd);
  }

  Handler handler;
  int listener = -1;
  std::thread thread;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::vector<std::string> heads;
};

}  // namespace feedtap::testsupport
