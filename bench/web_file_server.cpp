// Serves one file from memory at every GET path with the project's HTTP server, for
// load comparisons with other servers (bench/web_vs_nginx.sh).
//
//   web_file_server <file> <port> <threads>
//
// Prints "listening <port>" once the socket is open; SIGINT or SIGTERM stops it.

#include <signal.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "web/server.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: web_file_server <file> <port> <threads>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  web::ServerOptions options;
  options.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  options.address = "127.0.0.1";
  options.threads = static_cast<unsigned>(std::stoi(argv[3]));
  web::Server server(options);
  auto serve = [&data](const web::ResponsePtr& res, const web::RequestPtr&) {
    res->writeView(200, {{"Content-Type", "application/octet-stream"}}, data, nullptr);
  };
  server.onMethod("GET", serve);
  server.onMethod("HEAD", serve);
  server.listen();
  std::cout << "listening " << server.port() << std::endl;

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  server.start();
  waiter.join();
  return 0;
}
